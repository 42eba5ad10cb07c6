/*
 * Wraps one non-blocking socket, optionally with an OpenSSL server session on it, behind
 * single-step reads and writes that never block and looping transfers that do. readSome and
 * writeSome record in readWants_ and writeWants_ which poll() events would let a stalled step go
 * on. readExact, writeAll and acceptTls pass those events to wait(), which polls in slices of at
 * most 250 ms so that a deadline or g_stop ends the wait. closed_ marks a session that failed, and
 * together with rawAfterTls_ it decides in the destructor whether a close-notify is still sent.
 */
#include "Endpoint.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace relay {

std::atomic<bool> g_stop{false};

Endpoint::Endpoint(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
    // If F_GETFL fails, the socket is left in whatever blocking mode it came in.
    const int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Endpoint::~Endpoint() {
    if (ssl_) {
        // A session that went raw, or one whose peer vanished, gets no close-notify.
        if (!rawAfterTls_ && !closed_) {
            // Quiet shutdown off makes SSL_shutdown really send the close-notify instead of only
            // marking the session as shut down.
            SSL_set_quiet_shutdown(ssl_, 0);
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
    }
    // The socket BIO that SSL_set_fd creates does not close the descriptor, so it is closed here,
    // after the session is freed.
    if (fd_ >= 0) ::close(fd_);
}

void Endpoint::shutdownSocket() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Endpoint::wait(short events, Deadline until) {
    for (;;) {
        if (g_stop.load()) return false;
        // The milliseconds left are recomputed on every pass, so EINTR and the 250 ms slices never
        // stretch the deadline: with about 1.6 s left, the passes poll 250 ms six times and then
        // about 100 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) return true;  // errors and hang-ups show up in the next step
    }
}

bool Endpoint::acceptTls(SSL_CTX* ctx, Deadline until) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
        // SSL_get_error consults this thread's OpenSSL error queue, so stale entries are cleared
        // before each call it will judge.
        ERR_clear_error();
        const int r = SSL_accept(ssl_);
        if (r == 1) return true;
        const int e = SSL_get_error(ssl_, r);
        short ev = 0;
        if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
        else {
            // A fatal handshake error marks the session dead, so the destructor sends no
            // close-notify; a timeout in wait() leaves closed_ unset.
            closed_ = true;
            return false;
        }
        if (!wait(ev, until)) return false;
    }
}

bool Endpoint::tlsHasBuffered() const {
    // SSL_pending counts decrypted bytes ready to read; SSL_has_pending also counts record bytes
    // already taken from the socket but not yet processed.
    return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_));
}

int Endpoint::readSome(void* buf, int n) {
    if (n <= 0) return 0;
    if (usesTls()) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, buf, n);
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        // A read can want POLLOUT when the session must write first, so callers poll for
        // readWants_ rather than always for POLLIN.
        if (e == SSL_ERROR_WANT_READ) { readWants_ = POLLIN; return 0; }
        if (e == SSL_ERROR_WANT_WRITE) { readWants_ = POLLOUT; return 0; }
        // A close-notify from the peer (ZERO_RETURN) leaves closed_ unset, so the destructor still
        // answers it with one; any other failure suppresses it.
        if (e != SSL_ERROR_ZERO_RETURN) closed_ = true;
        return -1;
    }
    for (;;) {
        const ssize_t r = ::recv(fd_, buf, static_cast<size_t>(n), 0);
        if (r > 0) return static_cast<int>(r);
        // recv returning 0 is an orderly close by the peer, and it is reported as -1 like an
        // error.
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) { readWants_ = POLLIN; return 0; }
        return -1;
    }
}

int Endpoint::writeSome(const void* buf, int n) {
    if (n <= 0) return 0;
    if (usesTls()) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, buf, n);
        // With the partial-write mode that the server's context sets, a success can cover fewer
        // than n bytes; callers add the count and retry the rest.
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE) { writeWants_ = POLLOUT; return 0; }
        if (e == SSL_ERROR_WANT_READ) { writeWants_ = POLLIN; return 0; }
        closed_ = true;
        return -1;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error here instead of a
        // SIGPIPE that would end the process.
        const ssize_t r = ::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (r > 0) return static_cast<int>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) { writeWants_ = POLLOUT; return 0; }
        return -1;
    }
}

bool Endpoint::readExact(void* buf, int n, Deadline until) {
    char* p = static_cast<char*>(buf);
    int got = 0;
    while (got < n) {
        const int r = readSome(p + got, n - got);
        if (r < 0) return false;
        // On 0 the loop waits for whatever event the stalled step asked for and then retries; r is
        // 0 there, so got stays unchanged. For n of 0 or less it returns true at once.
        if (r == 0 && !wait(readWants_, until)) return false;
        got += r;
    }
    return true;
}

bool Endpoint::writeAll(const void* buf, int n, Deadline until) {
    const char* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < n) {
        const int r = writeSome(p + sent, n - sent);
        if (r < 0) return false;
        if (r == 0 && !wait(writeWants_, until)) return false;
        sent += r;
    }
    return true;
}

bool Endpoint::readHead(std::string& out, size_t cap, Deadline until) {
    // One byte at a time: whatever follows the head belongs to the next stage.
    while (out.size() < cap) {
        char c;
        // Each byte gets its own readExact with the same deadline, so until bounds the whole head,
        // not each byte. Bytes already in out, such as a LAN first message, count towards cap.
        if (!readExact(&c, 1, until)) return false;
        out.push_back(c);
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    // Example: with cap 4096, a 4096-byte head without the blank line fails here even if the
    // terminator would come next.
    return false;
}

} // namespace relay
