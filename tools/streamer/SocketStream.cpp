/*
 * Wraps a socket descriptor as a stream whose reads and writes are non-blocking recv and send
 * calls, each preceded by waitFd. waitFd polls in slices, so the closed_ flag set by close() ends
 * any wait within about 100 ms.
 */
#include "SocketStream.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace streamer {

bool waitFd(int fd, short events, int timeoutMs, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop && stop->load()) return false;
        // The slice bounds how long a set stop flag goes unnoticed; a 250 ms timeout polls for
        // 100, then 100, then 50 ms.
        int slice = 100;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            if (left < slice) slice = int(left);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, slice);
        if (r > 0) return true;  // errors and hang-ups show up in the next call
        if (r < 0 && errno != EINTR) return false;
    }
}

SocketStream::SocketStream(int fd) : fd_(fd) {}

SocketStream::~SocketStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool SocketStream::readExact(void* buf, size_t n, int timeoutMs) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        // The timeout restarts for each wait, so it limits the gap between arriving bytes, not the
        // whole read.
        if (!waitFd(fd_, POLLIN, timeoutMs, &closed_)) return false;
        const ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += size_t(r);
        } else if (r == 0) {
            // A zero return means the peer shut down its side, so no more bytes can come.
            return false;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool SocketStream::writeAll(const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < n) {
        if (!waitFd(fd_, POLLOUT, kWriteTimeoutMs, &closed_)) return false;
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += size_t(r);
        } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void SocketStream::close() {
    // shutdown wakes blocked polls while the descriptor stays open until the destructor; exchange
    // lets only the first call do it.
    if (!closed_.exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

} // namespace streamer
