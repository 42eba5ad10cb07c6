#pragma once
// TLS client contexts and the steps every session set-up shares: library
// initialisation, contexts per kind of peer, a socket endpoint that never
// raises SIGPIPE, a handshake bounded in time, and certificate fingerprints.
//
// Peers are checked:
//  - Relay servers (also through a proxy tunnel): the system trust store plus
//    the CA file named by the preference "RelayCAFile", and the host name.
//  - Streamers (self-signed certificates): no chain check here; the caller
//    compares the certificate's SHA-256 with the pin kept by StreamerPins.
// TLS 1.2 is the oldest version spoken with anyone. The end-to-end session of
// tunnel mode is held at TLS 1.2: TLS 1.3 sends post-handshake records where
// the protocol expects its ready text, and the relay switches to raw bytes
// right after the TLS 1.2 Finished.

#include <QByteArray>
#include <QString>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace transport {

class TlsContext {
public:
    static constexpr const char* kRelayCAFilePreference = "RelayCAFile";
    static constexpr int kHandshakeSeconds = 15;

    enum class Peer {
        Relay,           // verified chain and host name
        Streamer,        // pinned certificate (LAN TLS)
        TunnelStreamer,  // pinned certificate, at most TLS 1.2 (inside the relay session)
    };

    // Initialises the TLS library once per process; safe from any thread.
    static void SSLInit();

    // A fresh client context, or nullptr. noSslV3 is the caller's "safe TLS"
    // choice; both answers give TLS 1.2 or later here, the flag is only logged.
    static SSL_CTX* newClientContext(Peer peer, bool noSslV3);

    // Sets the name (or address) the relay's certificate must carry, and SNI
    // for a name. False when OpenSSL refuses it.
    static bool setExpectedHost(SSL* ssl, const QString& host);

    // A socket endpoint for a session on fd (not owned): reads with recv(),
    // writes with send(MSG_NOSIGNAL), so a peer that closes mid-write gives
    // an error instead of killing the process.
    static BIO* newSocketBio(int fd);

    // Client handshake on the non-blocking socket fd, waiting with poll() for
    // at most timeoutSeconds in all. Returns 1 on success; otherwise the
    // failing SSL_connect result (0 or less, or 0 after the time-out) with the
    // SSL error code in *sslError (SSL_ERROR_WANT_* after a time-out).
    static int handshake(SSL* ssl, int fd, int timeoutSeconds, int* sslError);

    // SHA-256 of the peer's DER certificate (32 bytes), empty without one.
    static QByteArray peerCertificateSha256(SSL* ssl);
    // The chain check's verdict in words, for log lines ("ok" when it passed).
    static QString verifyResultText(SSL* ssl);
    // OpenSSL's queued errors in one line (and clears them).
    static QString drainErrors();
};

} // namespace transport
