/*
 * Builds OpenSSL client contexts and the per-connection pieces a session set-up uses.
 * newClientContext sets the protocol floor and the certificate checking for each kind of peer.
 * setExpectedHost adds host or IP checks for relays, and newSocketBio wraps a socket descriptor in
 * a custom BIO whose callbacks call recv and send directly. handshake drives SSL_connect on a
 * non-blocking socket, using poll until one overall deadline. peerCertificateSha256 yields the
 * fingerprint that StreamerPins compares. The BIO method is built once and shared, while each BIO
 * owns a heap SocketBioState that its destroy callback frees.
 */
#include "transport/TlsContext.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace transport {

namespace {

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

// ---- Socket endpoint without SIGPIPE -----------------------------------------

struct SocketBioState {
    int fd = -1;
    // Set when recv returns 0 and reported through BIO_CTRL_EOF.
    bool eof = false;
};

SocketBioState* stateOf(BIO* b) { return static_cast<SocketBioState*>(BIO_get_data(b)); }

// Returns the bytes send accepted, which may be fewer than n, and OpenSSL calls again for the
// rest. On EAGAIN the retry flag makes SSL_get_error report SSL_ERROR_WANT_WRITE, which handshake
// waits on with POLLOUT.
int socketBioWrite(BIO* b, const char* in, int n) {
    BIO_clear_retry_flags(b);
    SocketBioState* s = stateOf(b);
    if (!s || n <= 0) return 0;
    for (;;) {
        const ssize_t r = ::send(s->fd, in, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

// An orderly close returns 0 without the retry flag, which OpenSSL takes as end of stream. EAGAIN
// sets the read-retry flag, so SSL_get_error gives SSL_ERROR_WANT_READ.
int socketBioRead(BIO* b, char* out, int n) {
    BIO_clear_retry_flags(b);
    SocketBioState* s = stateOf(b);
    if (!s || n <= 0) return 0;
    for (;;) {
        const ssize_t r = ::recv(s->fd, out, static_cast<size_t>(n), 0);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            s->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

int socketBioPuts(BIO* b, const char* text) { return socketBioWrite(b, text, static_cast<int>(strlen(text))); }

// Writes go straight to send with nothing buffered, so a flush has nothing to do and succeeds.
// Commands not listed return 0, meaning unsupported.
long socketBioCtrl(BIO* b, int cmd, long num, void* ptr) {
    SocketBioState* s = stateOf(b);
    switch (cmd) {
    case BIO_C_GET_FD:
        if (!s) return -1;
        if (ptr) *static_cast<int*>(ptr) = s->fd;
        return s->fd;
    case BIO_CTRL_EOF:
        return s && s->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    default:
        return 0;
    }
}

// A new BIO has no state and stays uninitialised until newSocketBio attaches the descriptor.
int socketBioCreate(BIO* b) {
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

int socketBioDestroy(BIO* b) {
    // The socket belongs to its SecureSocket, which closes it.
    delete stateOf(b);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

// Built once under the thread-safe static initialisation. If BIO_meth_new fails, the cached
// nullptr makes every later newSocketBio call return nullptr.
BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "fielddesk socket");
        if (!m) return m;
        BIO_meth_set_write(m, socketBioWrite);
        BIO_meth_set_read(m, socketBioRead);
        BIO_meth_set_puts(m, socketBioPuts);
        BIO_meth_set_ctrl(m, socketBioCtrl);
        BIO_meth_set_create(m, socketBioCreate);
        BIO_meth_set_destroy(m, socketBioDestroy);
        return m;
    }();
    return method;
}

} // namespace

// The mutex and flag let OPENSSL_init_ssl run at most once, however many threads call this.
void TlsContext::SSLInit() {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard<std::mutex> guard(lock);
    if (done) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    done = true;
}

// Returns a new context on each call, which the caller must free.
SSL_CTX* TlsContext::newClientContext(Peer peer, bool noSslV3) {
    (void)noSslV3;  // SSLv3 and TLS 1.0/1.1 are off either way
    SSLInit();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // TLS 1.2 is the lowest version for every kind of peer.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Every set-up makes its own context: nothing to resume from anyway.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    switch (peer) {
    case Peer::Relay: {
        // SSL_VERIFY_PEER makes the handshake fail when the chain check fails. A trust store that
        // fails to load is only logged, so later handshakes fail that check.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            logLine("TLS: the system trust store could not be loaded: " + drainErrors());
        const QString caFile = platform::Preferences::shared().stringValue(kRelayCAFilePreference);
        // The CA file is added on top of the system store, not in place of it.
        if (!caFile.isEmpty() && SSL_CTX_load_verify_locations(ctx, caFile.toLocal8Bit().constData(), nullptr) != 1)
            logLine(QString("TLS: the CA file of \"%1\" (%2) could not be loaded: %3")
                        .arg(kRelayCAFilePreference, caFile, drainErrors()));
        break;
    }
    // Caps the tunnel at TLS 1.2 and turns off session tickets, then falls through to take the
    // Streamer settings.
    case Peer::TunnelStreamer:
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        [[fallthrough]];
    case Peer::Streamer:
        // Streamers show self-signed certificates; the pin decides after the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        break;
    }
    return ctx;
}

bool TlsContext::setExpectedHost(SSL* ssl, const QString& host) {
    QString bare = host.trimmed();
    // "[::1]" becomes "::1", so a bracketed IPv6 literal parses as an address.
    if (bare.startsWith('[') && bare.endsWith(']')) bare = bare.mid(1, bare.size() - 2);
    const QByteArray text = bare.toUtf8();
    if (text.isEmpty()) return false;
    // 16 bytes holds an IPv6 address, the larger of the two forms.
    unsigned char addr[16];
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (inet_pton(AF_INET, text.constData(), addr) == 1 || inet_pton(AF_INET6, text.constData(), addr) == 1) {
        // An address is checked against the certificate's IP entries; SNI carries names only.
        return X509_VERIFY_PARAM_set1_ip_asc(param, text.constData()) == 1;
    }
    // Rejects wildcards that cover only part of a label in the certificate.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // One name serves both the certificate check and SNI. Failure of either call yields false.
    return SSL_set1_host(ssl, text.constData()) == 1 && SSL_set_tlsext_host_name(ssl, text.constData()) == 1;
}

BIO* TlsContext::newSocketBio(int fd) {
    BIO_METHOD* method = socketBioMethod();
    if (!method || fd < 0) return nullptr;
    BIO* b = BIO_new(method);
    if (!b) return nullptr;
    BIO_set_data(b, new SocketBioState{fd, false});
    BIO_set_init(b, 1);
    return b;
}

// The deadline is computed once, so every poll together stays within timeoutSeconds. For example,
// with 15 seconds and 14.2 already spent, the next poll waits at most 800 ms.
int TlsContext::handshake(SSL* ssl, int fd, int timeoutSeconds, int* sslError) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Clears the error queue so that SSL_get_error judges only this SSL_connect.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) {
            if (sslError) *sslError = 0;
            return 1;
        }
        const int e = SSL_get_error(ssl, r);
        if (sslError) *sslError = e;
        short events = 0;
        if (e == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return r;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // A time-out returns 0 and leaves *sslError at the SSL_ERROR_WANT_* that was being
            // waited for.
            if (left <= 0) return 0;
            pollfd p{fd, events, 0};
            const int ready = poll(&p, 1, static_cast<int>(left));
            if (ready > 0) break;
            // After EINTR the loop recomputes the time left and polls again. Any other poll
            // failure ends the handshake with 0.
            if (ready < 0 && errno != EINTR) return 0;
        }
    }
}

QByteArray TlsContext::peerCertificateSha256(SSL* ssl) {
    if (!ssl) return {};
    // The get1 call takes a reference, which X509_free releases once the digest is made.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest covers the DER encoding, and SHA-256 gives len 32.
    const bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
    X509_free(cert);
    return ok ? QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(len)) : QByteArray();
}

QString TlsContext::verifyResultText(SSL* ssl) {
    if (!ssl) return QStringLiteral("no session");
    return QString::fromLatin1(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
}

QString TlsContext::drainErrors() {
    QStringList parts;
    // Each error is popped off the queue, so the queue is empty afterwards. "no detail" is
    // returned when the queue was already empty.
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        parts << QString::fromLatin1(text);
    }
    return parts.isEmpty() ? QStringLiteral("no detail") : parts.join("; ");
}

} // namespace transport
