#pragma once
// TLS peers for transport tests and benchmarks: a throw-away self-signed
// certificate made in memory, and a connected pair of SecureSockets (client
// and server end) over a loopback TCP connection or a socketpair.

#include "transport/SecureSocket.h"

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

// A server context with a fresh P-256 key and a self-signed certificate for
// "localhost"; nullptr on failure.
SSL_CTX* makeSelfSignedServerContext();
// A client context that accepts the test certificate (no verification: the
// peer is our own server end in the same process).
SSL_CTX* makeTestClientContext();

// Two connected TCP sockets on 127.0.0.1 (TCP_NODELAY on both); false on failure.
bool loopbackPair(int fds[2]);

struct SocketPair {
    std::unique_ptr<transport::SecureSocket> client;
    std::unique_ptr<transport::SecureSocket> server;
};

// A connected pair; with tls both ends have run their handshake and own
// their sessions. Empty pointers on failure.
SocketPair makeSocketPair(bool tls, bool useTcp = true);

} // namespace testsupport
