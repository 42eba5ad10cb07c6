#pragma once
// The fielddesk-relay program of tools/relay on 127.0.0.1.

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"

namespace testpeers {

struct RelayPeerOptions {
    CertFiles cert;          // not ok(): --no-tls
    QStringList keys;        // --key for each
    QStringList extraArgs;   // --tunnel, --heartbeats N, --status C, --lan K, ...
};

// The relay program's path (built with the tests).
QString relayProgram();
std::unique_ptr<PeerProcess> startRelay(const RelayPeerOptions& options, QString* error);

} // namespace testpeers
