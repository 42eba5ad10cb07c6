/*
 * Runs TLS over a non-blocking socket: accept and connect perform the outer handshake, acceptInner
 * optionally stacks a second server session whose records travel inside the outer one, and
 * readExact and writeAll move data through whichever session top_ points at. Every OpenSSL call
 * goes through drive, which holds mutex_ only for the call itself and waits on the socket outside
 * the lock in slices of at most 200 ms, rechecking closed_ and the stop flag between tries. close
 * shuts the socket down so waits end; the destructor frees the sessions and closes the descriptor.
 */
#include "TlsStream.h"

#include "SocketStream.h"
#include "StreamerLog.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace streamer {

namespace {

bool makeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

std::string TlsStream::lastError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "no detail";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

TlsStream::TlsStream(int fd, SSL* outer) : fd_(fd), outer_(outer), top_(outer) {}

TlsStream::~TlsStream() {
    if (inner_) SSL_free(inner_);  // frees the filter, which leaves the outer session alone
    // Freed after inner_, whose filter still points at this session.
    if (outer_) SSL_free(outer_);
    if (fd_ >= 0) ::close(fd_);
}

template <typename Op> int TlsStream::drive(Op op, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The time-out restarts with every step that makes progress, like a socket's.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // closed_ can be set by close from any thread; stop_ is set only during accept and
        // connect.
        if (closed_ || (stop_ && stop_->load())) return -1;
        int r, err;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ERR_clear_error();
            r = op(top_);
            // SSL_get_error reads the session's state, so it runs under the same lock before
            // another thread's call can change it.
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(top_, r);
        }
        if (r > 0) return r;
        short events;
        // Any other result, such as a closed connection or a protocol error, ends the loop with
        // -1.
        if (err == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return -1;
        // Another thread may take the bytes this call waits for, and a stop
        // must be seen: short waits, then try again.
        int slice = 200;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return -1;
            // Example: timeoutMs 1000 with 150 ms left waits 150 ms; a negative timeoutMs has no
            // deadline and waits 200 ms at a time until progress, close or stop.
            slice = int(std::min<long long>(slice, left));
        }
        // A ready socket counts as progress and restarts the full time-out.
        if (waitFd(fd_, events, slice, &closed_) && timeoutMs >= 0)
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
}

std::unique_ptr<TlsStream> TlsStream::accept(int fd, SSL_CTX* ctx, int timeoutMs, const std::atomic<bool>* stop) {
    SSL* ssl = makeNonBlocking(fd) ? SSL_new(ctx) : nullptr;
    // Until the TlsStream exists the descriptor is closed here; after that, returning nullptr
    // destroys s, whose destructor frees the session and closes fd.
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl) SSL_free(ssl);
        ::close(fd);
        logf("TLS: no session object: %s", lastError().c_str());
        return nullptr;
    }
    std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl));
    s->stop_ = stop;
    SSL_set_accept_state(ssl);
    // A stop seen right after a successful handshake still counts as failure.
    if (s->drive([](SSL* t) { return SSL_do_handshake(t); }, timeoutMs) <= 0 || (stop && stop->load())) {
        logf("TLS: server handshake failed: %s", lastError().c_str());
        return nullptr;
    }
    // Past the set-up the session belongs to its owner, who closes it.
    s->stop_ = nullptr;
    return s;
}

std::unique_ptr<TlsStream> TlsStream::connect(int fd, SSL_CTX* ctx, const std::string& host, int timeoutMs,
                                              const std::atomic<bool>* stop) {
    SSL* ssl = makeNonBlocking(fd) ? SSL_new(ctx) : nullptr;
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl) SSL_free(ssl);
        ::close(fd);
        logf("TLS: no session object: %s", lastError().c_str());
        return nullptr;
    }
    if (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) {
        // An address is checked against the certificate's IP entries, a name against its DNS entries.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // The IP setter succeeds only when host parses as an address; otherwise host is a name,
        // set as the name to verify and sent as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            SSL_set1_host(ssl, host.c_str());
            SSL_set_tlsext_host_name(ssl, host.c_str());
        }
    }
    std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl));
    s->stop_ = stop;
    SSL_set_connect_state(ssl);
    if (s->drive([](SSL* t) { return SSL_do_handshake(t); }, timeoutMs) <= 0 || (stop && stop->load())) {
        logf("TLS: client handshake failed: %s", lastError().c_str());
        return nullptr;
    }
    // Past the set-up the session belongs to its owner, who closes it.
    s->stop_ = nullptr;
    return s;
}

bool TlsStream::acceptInner(SSL_CTX* ctx, int timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inner_) return false;
        SSL* inner = SSL_new(ctx);
        BIO* filter = BIO_new(BIO_f_ssl());
        if (!inner || !filter) {
            if (inner) SSL_free(inner);
            if (filter) BIO_free(filter);
            logf("TLS: no end-to-end session object: %s", lastError().c_str());
            return false;
        }
        // BIO_NOCLOSE keeps the filter from freeing outer_, which the destructor frees itself.
        BIO_set_ssl(filter, outer_, BIO_NOCLOSE);
        // One BIO serves as both read and write side; the inner session takes it over.
        SSL_set_bio(inner, filter, filter);
        SSL_set_accept_state(inner);
        inner_ = inner;
        // From here drive runs every call, including the handshake below, on the inner session.
        top_ = inner;
    }
    // stop_ is null by now, so only close or the time-out cut this handshake short.
    if (drive([](SSL* t) { return SSL_do_handshake(t); }, timeoutMs) <= 0) {
        logf("TLS: end-to-end handshake failed: %s", lastError().c_str());
        return false;
    }
    return true;
}

bool TlsStream::readExact(void* buf, size_t n, int timeoutMs) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        // SSL_read takes an int length, so each call asks for at most 1 GiB; a shorter read just
        // loops for the rest.
        const size_t want = n - got > 1 << 30 ? 1 << 30 : n - got;
        const int r = drive([&](SSL* t) { return SSL_read(t, p + got, int(want)); }, timeoutMs);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool TlsStream::writeAll(const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < n) {
        const size_t chunk = n - sent > 1 << 30 ? 1 << 30 : n - sent;
        const int r = drive([&](SSL* t) { return SSL_write(t, p + sent, int(chunk)); },
                            SocketStream::kWriteTimeoutMs);
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

void TlsStream::close() {
    // exchange makes the shutdown happen once, however many threads call close.
    if (closed_.exchange(true)) return;
    // shutdown rather than close keeps the descriptor number owned until the destructor, so it
    // cannot be reused while other threads still wait on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string TlsStream::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports the inner session's version once acceptInner has run.
    return SSL_get_version(top_);
}

} // namespace streamer
