#pragma once
// `openssl s_server` on 127.0.0.1 as a TLS peer.

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"

namespace testpeers {

struct OpenSslServerOptions {
    CertFiles cert;
    bool reverseEcho = true;  // -rev: answers each line reversed
    bool tls10Only = false;   // -tls1 with the old ciphers allowed
    int port = 0;             // 0: a free port
};

std::unique_ptr<PeerProcess> startOpenSslServer(const OpenSslServerOptions& options, QString* error);

} // namespace testpeers
