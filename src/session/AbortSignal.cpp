#include "session/AbortSignal.h"

#include "transport/StreamSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace session {

namespace {
// Without an eventfd the waits fall back to slices of this length.
constexpr int kSliceMs = 50;

// Polls fd for events together with the abort descriptor. Returns >0 when fd
// is ready, 0 on time-out, -1 when aborted or the poll failed.
int pollWithAbort(const AbortSignal& signal, int fd, short events, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (signal.raised()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (timeoutMs >= 0 && left <= 0) return 0;
        int wait = timeoutMs < 0 ? -1 : int(left);
        if (signal.fd() < 0 && (wait < 0 || wait > kSliceMs)) wait = kSliceMs;
        pollfd fds[2] = {{fd, events, 0}, {signal.fd(), POLLIN, 0}};
        const int nfds = signal.fd() >= 0 ? 2 : 1;
        const int rc = ::poll(fds, nfds, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) return -1;
        if (fd >= 0 && fds[0].revents) return 1;
        if (fd < 0 && rc == 0 && timeoutMs >= 0 && clock::now() >= deadline) return 0;
    }
}
} // namespace

AbortSignal::AbortSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AbortSignal::~AbortSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void AbortSignal::raise() {
    raised_ = true;
    if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
}

void AbortSignal::reset() {
    raised_ = false;
    if (fd_ >= 0) {
        uint64_t value = 0;
        while (::read(fd_, &value, sizeof value) > 0) {
        }
    }
}

bool AbortSignal::waitFor(int ms) const { return pollWithAbort(*this, -1, 0, ms) < 0; }

int AbortSignal::connect(const QString& host, int port, int timeoutSeconds) const {
    if (raised()) return -1;
    // The look-up of a name is bounded by the same time-out and ends the
    // wait at once when the signal is raised.
    const int sock = transport::StreamConnect_withouttest(host, port, timeoutSeconds, fd_);
    if (sock < 0) return -1;
    if (pollWithAbort(*this, sock, POLLOUT, timeoutSeconds * 1000) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return sock;
    }
    ::close(sock);
    return -1;
}

} // namespace session
