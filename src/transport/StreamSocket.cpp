#include "transport/StreamSocket.h"

#include "diagnostics/ConnectionLog.h"

#include <QStringList>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transport {

namespace {

constexpr const char* kClientVersion = "1.0.7";
constexpr uint16_t kClientDeviceId = 3;

// A peer that closes its end must not kill the program through a write that
// cannot pass MSG_NOSIGNAL (OpenSSL's socket BIO uses write()).
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

// One readiness wait. EINTR restarts the wait with the time that is left, so
// a signal neither ends the wait early nor stretches it.
uint32_t waitFor(int sock, short events, int timeoutSeconds, uint32_t failedCode, uint32_t timeoutCode) {
    // poll() silently ignores negative descriptors, which would turn a wait
    // without limit into a hang.
    if (sock < 0) return kStreamWaitFailed;

    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeoutSeconds < 0;
    const auto deadline = Clock::now() + std::chrono::seconds(unlimited ? 0 : timeoutSeconds);
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            const auto left = deadline - Clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waitMs = ms <= 0 ? 0 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        }
        pollfd p{sock, events, 0};
        const int rc = ::poll(&p, 1, waitMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return kStreamWaitFailed;
        }
        if (rc == 0) {
            // A wait cut short at INT_MAX ms still has time left.
            if (!unlimited && Clock::now() < deadline) continue;
            return timeoutCode;
        }
        if (p.revents & POLLNVAL) return kStreamWaitFailed;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return failedCode;
        return kStreamReady;
    }
}

bool transientError(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// The exact-transfer loop shared by the logged and the silent variants.
// Returns kStreamReady when all bytes moved.
uint32_t readExact(int sock, void* buffer, int length, int timeoutSeconds) {
    auto* p = static_cast<char*>(buffer);
    size_t remaining = static_cast<size_t>(length);
    while (remaining > 0) {
        const uint32_t code = StreamWaitRead(sock, timeoutSeconds);
        if (code != kStreamReady) return code;
        const ssize_t n = ::recv(sock, p, remaining, 0);
        if (n > 0) {
            p += n;
            remaining -= static_cast<size_t>(n);
        } else if (n == 0) {
            return kStreamReadFailed;  // the peer closed the connection
        } else if (!transientError(errno)) {
            return kStreamReadFailed;
        }
    }
    return kStreamReady;
}

uint32_t writeExact(int sock, const void* buffer, int length, int timeoutSeconds) {
    const auto* p = static_cast<const char*>(buffer);
    size_t remaining = static_cast<size_t>(length);
    while (remaining > 0) {
        const uint32_t code = StreamWaitWrite(sock, timeoutSeconds);
        if (code != kStreamReady) return code;
        const ssize_t n = ::send(sock, p, remaining, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            remaining -= static_cast<size_t>(n);
        } else if (n == 0 || !transientError(errno)) {
            return kStreamWriteFailed;
        }
    }
    return kStreamReady;
}

void logCode(const char* format, uint32_t code) {
    diagnostics::ConnectionLog::justToDebugConsole(2, QString::asprintf(format, code));
}

// Resolution, socket and options of both connect forms. On success sock is
// the new socket and the result of connect() is in connectRc/connectErrno.
bool startConnect(const QString& host, int port, int& sock, int& connectRc, int& connectErrno) {
    sock = -1;
    // A port the service text cannot carry would otherwise be cut or wrapped
    // into a different, valid-looking port.
    if (port < 1 || port > 65535 || host.isEmpty()) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.toUtf8().constData(), service.c_str(), &hints, &result) != 0 || !result) {
        if (result) ::freeaddrinfo(result);
        return false;
    }

    ignoreSigpipeOnce();
    const int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
        ::freeaddrinfo(result);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::freeaddrinfo(result);
        ::close(fd);
        return false;
    }
    const int one = 1;
    const int idle = 60;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);

    connectRc = ::connect(fd, result->ai_addr, result->ai_addrlen);
    connectErrno = connectRc == 0 ? 0 : errno;
    ::freeaddrinfo(result);
    sock = fd;
    return true;
}

// A non-blocking connect interrupted by a signal carries on in the background,
// exactly like one that reported "in progress".
bool inProgress(int e) { return e == EINPROGRESS || e == EINTR; }

// One byte per dotted component, most significant first: "1.0.7" -> 0x00010007.
uint32_t packVersion(const QString& dotted) {
    uint32_t packed = 0;
    for (const QString& part : dotted.split(QLatin1Char('.')))
        packed = (packed << 8) | (static_cast<uint32_t>(part.toInt()) & 0xFF);
    return packed;
}

} // namespace

int StreamConnect(const QString& host, int port, int timeoutSeconds) {
    int sock = -1, rc = -1, err = 0;
    if (!startConnect(host, port, sock, rc, err)) return -1;
    if (rc == 0) return sock;
    if (inProgress(err) && StreamWaitWrite(sock, timeoutSeconds) == kStreamReady) return sock;
    ::close(sock);
    return -1;
}

int StreamConnect_withouttest(const QString& host, int port) {
    int sock = -1, rc = -1, err = 0;
    if (!startConnect(host, port, sock, rc, err)) return -1;
    if (rc == 0 || inProgress(err)) return sock;
    ::close(sock);
    return -1;
}

int StreamWaitWrite_test(int sock, int timeoutSeconds) {
    return StreamWaitWrite(sock, timeoutSeconds) == kStreamReady ? 0 : -1;
}

uint32_t StreamWaitRead(int sock, int timeoutSeconds) {
    return waitFor(sock, POLLIN, timeoutSeconds, kStreamReadFailed, kStreamReadTimeout);
}

uint32_t StreamWaitWrite(int sock, int timeoutSeconds) {
    return waitFor(sock, POLLOUT, timeoutSeconds, kStreamWriteFailed, kStreamWriteTimeout);
}

int StreamRead(int sock, void* buffer, int length, int timeoutSeconds) {
    if (length < 1) return length;
    const uint32_t code = sock == -1 ? kStreamReadFailed : readExact(sock, buffer, length, timeoutSeconds);
    if (code == kStreamReady) return length;
    logCode("_StreamRead ErrorCode:0x%08X", code);
    return 0;
}

int StreamWrite(int sock, const void* buffer, int length, int timeoutSeconds) {
    if (length < 1) return length;
    const uint32_t code = sock == -1 ? kStreamWriteFailed : writeExact(sock, buffer, length, timeoutSeconds);
    if (code == kStreamReady) return length;
    logCode("_StreamWrite ErrorCode:0x%08X", code);
    return 0;
}

int StreamBlockRead(int sock, void* buffer, int length) { return StreamRead(sock, buffer, length, -1); }

int StreamReadForDiscovery(int sock, void* buffer, int length, int timeoutSeconds) {
    if (length < 1) return length;
    return readExact(sock, buffer, length, timeoutSeconds) == kStreamReady ? length : 0;
}

int StreamWriteForDiscovery(int sock, const void* buffer, int length, int timeoutSeconds) {
    if (length < 1) return length;
    return writeExact(sock, buffer, length, timeoutSeconds) == kStreamReady ? length : 0;
}

uint32_t getVersion() {
    static const uint32_t version = packVersion(QString::fromLatin1(kClientVersion));
    return version;
}

uint16_t getDeviceId() { return kClientDeviceId; }

} // namespace transport
