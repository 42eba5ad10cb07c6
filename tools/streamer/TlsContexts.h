#pragma once
// The TLS contexts of the streamer: the server side of LAN TLS and of the
// relay's tunnel mode (one certificate, from files or made at start), and
// the client side towards the relay.

#include <openssl/ssl.h>

#include <string>

namespace streamer {

class TlsContexts {
public:
    TlsContexts() = default;
    ~TlsContexts();
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;

    // certFile/keyFile empty: a self-signed EC P-256 certificate is made.
    bool loadServer(const std::string& certFile, const std::string& keyFile);
    // caFile empty: the relay's certificate is not verified (logged).
    bool loadRelayClient(const std::string& caFile);

    SSL_CTX* lanServer() const { return lan_; }
    // TLS 1.2 at most: the relay follows the end-to-end handshake record by record.
    SSL_CTX* tunnelServer() const { return tunnel_; }
    SSL_CTX* relayClient() const { return relay_; }

private:
    SSL_CTX* lan_ = nullptr;
    SSL_CTX* tunnel_ = nullptr;
    SSL_CTX* relay_ = nullptr;
};

} // namespace streamer
