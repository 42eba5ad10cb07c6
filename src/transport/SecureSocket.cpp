#include "transport/SecureSocket.h"

#include "diagnostics/ConnectionLog.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace transport {

namespace {

constexpr uint32_t kWaitSelectFailed = 0x84000006;
constexpr uint32_t kReadFailed = 0x84000100;
constexpr uint32_t kReadTimedOut = 0x84000101;
constexpr uint32_t kWriteFailed = 0x84000120;
constexpr uint32_t kWriteTimedOut = 0x84000121;

// A wait is cut into slices so that a shutdown() that could not wake poll()
// (a socket that is not connected) and bytes that another thread's TLS call
// pulled into the session are both noticed without a long stall.
constexpr int kWaitSliceMs = 200;

// How long a teardown waits for transfers in flight to fail out after the
// socket was shut down; they normally leave within a wait slice.
constexpr auto kDrainLimit = std::chrono::seconds(15);

// Room for the next frame header and a burst of small frames (about a
// hundred control packets). Kept small: what lands here is copied once more,
// while a large read goes straight into the caller's buffer.
constexpr size_t kReadAheadSize = 2 * 1024;

// OpenSSL writes to the socket with plain write(): a peer that went away
// would raise SIGPIPE (alerts are written even from SSL_read). Each thread
// that enters a session blocks the signal for itself once, so the write
// fails with EPIPE instead; a pending SIGPIPE of a blocked thread is inert.
void blockSigpipeInThisThread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
}

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

void logStatus(const char* what, uint32_t code) {
    logLine(QString::asprintf("%s ErrorCode:0x%08X", what, code));
}

// Quiet teardown of one session: at most two shutdown rounds, then free it.
void teardownOne(SSL*& ssl, SSL_CTX*& ctx) {
    if (ssl) {
        SSL_set_quiet_shutdown(ssl, 1);
        bool freeIt = true;
        for (int round = 0; round < 2; ++round) {
            const int state = SSL_get_shutdown(ssl);
            if (state < 0) {
                logLine(QString::asprintf("[veskSingleStream] ssl shutdown status error(%d,%d)",
                                          SSL_get_error(ssl, state), errno));
                freeIt = false;
                break;
            }
            if ((state & (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN)) ==
                (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN))
                break;
            ERR_clear_error();
            const int r = SSL_shutdown(ssl);
            if (r < 0) {
                const int err = SSL_get_error(ssl, r);
                logLine(QString::asprintf("[veskSingleStream] ssl_shutdown error:%d", err));
                if (err == SSL_ERROR_SYSCALL)
                    logLine(QString::asprintf("[veskSingleStream] ssl_shutdown system error:%d", errno));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        ERR_clear_error();
        // A session whose state cannot be read is left alone rather than
        // freed in an unknown state; it is forgotten either way.
        if (freeIt) SSL_free(ssl);
        ssl = nullptr;
    }
    if (ctx) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

} // namespace

// Counts a transfer in flight; refused once a teardown has started.
class SecureSocket::TransferScope {
public:
    explicit TransferScope(SecureSocket& s) : s_(s) {
        s_.activeTransfers_.fetch_add(1);
        if (s_.closing_.load()) {
            s_.activeTransfers_.fetch_sub(1);
            entered_ = false;
        }
    }
    ~TransferScope() {
        if (entered_) s_.activeTransfers_.fetch_sub(1);
    }
    bool entered() const { return entered_; }

private:
    SecureSocket& s_;
    bool entered_ = true;
};

SecureSocket::SecureSocket(int fd) : fd_(fd) {
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

SecureSocket::~SecureSocket() { close(); }

void SecureSocket::attachTls(SSL* ssl, SSL_CTX* ctx) {
    std::lock_guard lock(sslMutex_);
    if (ssl) SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ = ssl;
    ctx_ = ctx;
}

void SecureSocket::attachTunnelTls(SSL* ssl, SSL_CTX* ctx) {
    std::lock_guard lock(sslMutex_);
    if (ssl) SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    tunnelSsl_ = ssl;
    tunnelCtx_ = ctx;
}

void SecureSocket::setReadAhead(bool on) {
    if (SSL* ssl = currentSsl()) {
        std::lock_guard lock(sslMutex_);
        SSL_set_read_ahead(ssl, on ? 1 : 0);
        return;
    }
    if (on && rxBuffer_.empty()) rxBuffer_.resize(kReadAheadSize);
    readAhead_ = on;
}

uint32_t SecureSocket::waitFor(short events, int timeoutSeconds, SSL* pendingCheck) {
    using clock = std::chrono::steady_clock;
    const bool forRead = (events & POLLIN) != 0;
    const auto deadline = clock::now() + std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
    for (;;) {
        if (shutDown_) return forRead ? kReadFailed : kWriteFailed;
        if (pendingCheck) {
            std::lock_guard lock(sslMutex_);
            if (SSL_pending(pendingCheck) > 0) return 0;
        }
        int sliceMs = kWaitSliceMs;
        if (timeoutSeconds >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0 && timeoutSeconds > 0) return forRead ? kReadTimedOut : kWriteTimedOut;
            sliceMs = int(std::min<long long>(std::max<long long>(left, 0), kWaitSliceMs));
        }
        pollfd pfd{fd_.load(), events, 0};
        const int r = ::poll(&pfd, 1, sliceMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kWaitSelectFailed;
        }
        if (r == 0) {
            if (timeoutSeconds == 0) return forRead ? kReadTimedOut : kWriteTimedOut;
            continue;
        }
        if (pfd.revents & POLLNVAL) return forRead ? kReadFailed : kWriteFailed;
        // Readiness, a hang-up or a pending error: the transfer call that
        // follows tells which.
        return 0;
    }
}

int SecureSocket::handshake(SSL* ssl, int timeoutSeconds) {
    if (!ssl) return 0;
    TransferScope scope(*this);
    if (!scope.entered()) return 0;
    blockSigpipeInThisThread();
    for (;;) {
        int r, err;
        {
            std::lock_guard lock(sslMutex_);
            ERR_clear_error();
            r = SSL_do_handshake(ssl);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r == 1) return 1;
        uint32_t code = kReadFailed;
        if (err == SSL_ERROR_WANT_READ) code = waitFor(POLLIN, timeoutSeconds, nullptr);
        else if (err == SSL_ERROR_WANT_WRITE) code = waitFor(POLLOUT, timeoutSeconds, nullptr);
        if (code != 0) {
            lastResult_ = r;
            lastSslError_ = err;
            return r;
        }
    }
}

int SecureSocket::receive(void* buf, int size, int timeoutSeconds) {
    if (size < 1) return size;
    if (!buf) return 0;
    TransferScope scope(*this);
    if (!scope.entered()) return 0;
    if (currentSsl()) return tlsTransfer(Direction::Read, static_cast<uint8_t*>(buf), size, timeoutSeconds);
    return plainReceive(static_cast<uint8_t*>(buf), size, timeoutSeconds);
}

int SecureSocket::send(const void* buf, int size, int timeoutSeconds) {
    if (size < 1) return size;
    if (!buf) return 0;
    TransferScope scope(*this);
    if (!scope.entered()) return 0;
    // Reads and writes share one loop; a write never stores through p.
    auto* p = const_cast<uint8_t*>(static_cast<const uint8_t*>(buf));
    if (currentSsl()) return tlsTransfer(Direction::Write, p, size, timeoutSeconds);
    return plainSend(p, size, timeoutSeconds);
}

int SecureSocket::plainReceive(uint8_t* p, int size, int timeoutSeconds) {
    const int fd = fd_;
    uint32_t code = 0;
    int got = 0;
    if (fd < 0) {
        code = kReadFailed;
    } else {
        const bool ahead = readAhead_ && !rxBuffer_.empty();
        while (got < size) {
            if (rxBegin_ < rxEnd_) {
                const size_t n = std::min<size_t>(size_t(size - got), rxEnd_ - rxBegin_);
                std::memcpy(p + got, rxBuffer_.data() + rxBegin_, n);
                rxBegin_ += n;
                got += int(n);
                continue;
            }
            if (shutDown_) { code = kReadFailed; break; }
            // One system call fills the caller's buffer first and the
            // read-ahead buffer with whatever follows (the next header, a
            // burst of small frames), so neither a large read nor a run of
            // small ones costs a copy or a call more than it must.
            iovec iov[2] = {{p + got, size_t(size - got)}, {rxBuffer_.data(), rxBuffer_.size()}};
            const ssize_t r = ::readv(fd, iov, ahead ? 2 : 1);
            if (r > 0) {
                const size_t direct = std::min<size_t>(size_t(r), size_t(size - got));
                got += int(direct);
                rxBegin_ = 0;
                rxEnd_ = size_t(r) - direct;
                continue;
            }
            if (r == 0) { code = kReadFailed; break; }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) { code = kReadFailed; break; }
            code = waitFor(POLLIN, timeoutSeconds, nullptr);
            if (code != 0) break;
        }
    }
    if (code == 0) return size;
    lastResult_ = 0;
    lastSslError_ = 0;
    logStatus("_StreamRead", code);
    return 0;
}

int SecureSocket::plainSend(const uint8_t* p, int size, int timeoutSeconds) {
    const int fd = fd_;
    uint32_t code = 0;
    int sent = 0;
    if (fd < 0) code = kWriteFailed;
    while (code == 0 && sent < size) {
        if (shutDown_) { code = kWriteFailed; break; }
        const ssize_t r = ::send(fd, p + sent, size_t(size - sent), MSG_NOSIGNAL);
        if (r > 0) { sent += int(r); continue; }
        if (r == 0) { code = kWriteFailed; break; }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) { code = kWriteFailed; break; }
        code = waitFor(POLLOUT, timeoutSeconds, nullptr);
    }
    if (code == 0) return size;
    lastResult_ = 0;
    lastSslError_ = 0;
    logStatus("_StreamWrite", code);
    return 0;
}

int SecureSocket::tlsTransfer(Direction dir, uint8_t* p, int size, int timeoutSeconds) {
    blockSigpipeInThisThread();
    int done = 0;
    while (done < size) {
        if (shutDown_) {
            lastResult_ = 0;
            lastSslError_ = SSL_ERROR_SYSCALL;
            return 0;
        }
        SSL* ssl;
        int r, err;
        {
            std::lock_guard lock(sslMutex_);
            ssl = currentSsl();
            if (!ssl) return 0;
            ERR_clear_error();
            r = dir == Direction::Read ? SSL_read(ssl, p + done, size - done)
                                       : SSL_write(ssl, p + done, size - done);
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r > 0) {
            done += r;
            continue;
        }
        uint32_t code;
        // Either direction of the session may need the socket the other way
        // (a key update while writing, a pending record flush while reading).
        if (err == SSL_ERROR_WANT_READ) code = waitFor(POLLIN, timeoutSeconds, ssl);
        else if (err == SSL_ERROR_WANT_WRITE) code = waitFor(POLLOUT, timeoutSeconds, nullptr);
        else code = dir == Direction::Read ? kReadFailed : kWriteFailed;
        if (code != 0) {
            lastResult_ = r;
            lastSslError_ = err;
            return 0;
        }
    }
    return size;
}

void SecureSocket::shutdown() {
    std::lock_guard lock(fdMutex_);
    shutDown_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SecureSocket::drainTransfers() {
    closing_ = true;
    if (activeTransfers_.load() == 0) return true;
    // Blocked transfers only wake when the socket goes down.
    shutdown();
    const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
    while (activeTransfers_.load() > 0) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void SecureSocket::teardownSessions() {
    blockSigpipeInThisThread();
    std::lock_guard lock(sslMutex_);
    teardownOne(tunnelSsl_, tunnelCtx_);
    teardownOne(ssl_, ctx_);
}

void SecureSocket::destroyTls() {
    if (!drainTransfers()) {
        // Something still runs inside a session: leave it allocated.
        logLine("[veskSingleStream] ssl teardown skipped, transfers still running");
        return;
    }
    teardownSessions();
    closing_ = false;
}

void SecureSocket::close() {
    if (!drainTransfers()) {
        logLine("[veskSingleStream] ssl teardown skipped, transfers still running");
        std::lock_guard lock(fdMutex_);
        shutDown_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        return;
    }
    teardownSessions();
    std::lock_guard lock(fdMutex_);
    shutDown_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace transport
