#include "transport/StreamSocket.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/WorkerThread.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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
// a signal neither ends the wait early nor stretches it. A negative time-out
// waits without limit.
uint32_t waitForMs(int sock, short events, int64_t timeoutMs, uint32_t failedCode, uint32_t timeoutCode) {
    // poll() silently ignores negative descriptors, which would turn a wait
    // without limit into a hang.
    if (sock < 0) return kStreamWaitFailed;

    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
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

uint32_t waitFor(int sock, short events, int timeoutSeconds, uint32_t failedCode, uint32_t timeoutCode) {
    return waitForMs(sock, events, timeoutSeconds < 0 ? -1 : int64_t(timeoutSeconds) * 1000, failedCode,
                     timeoutCode);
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

// readExact with a time-out that counts from the later of this wait's start
// and the session's last received bytes (see StreamReadShared).
uint32_t readExactShared(int sock, void* buffer, int length, int timeoutSeconds, std::atomic<int64_t>& lastReceivedMs) {
    auto* p = static_cast<char*>(buffer);
    size_t remaining = static_cast<size_t>(length);
    const int64_t limitMs = timeoutSeconds < 0 ? -1 : int64_t(timeoutSeconds) * 1000;
    int64_t waitStart = StreamActivityClockMs();
    while (remaining > 0) {
        int64_t left = -1;
        if (limitMs >= 0) {
            const int64_t since = std::max(waitStart, lastReceivedMs.load());
            left = since + limitMs - StreamActivityClockMs();
            if (left < 0) left = 0;
        }
        const uint32_t code = waitForMs(sock, POLLIN, left, kStreamReadFailed, kStreamReadTimeout);
        if (code == kStreamReadTimeout && limitMs > 0 &&
            lastReceivedMs.load() + limitMs > StreamActivityClockMs())
            continue;  // another channel received meanwhile: the link is alive
        if (code != kStreamReady) return code;
        const ssize_t n = ::recv(sock, p, remaining, 0);
        if (n > 0) {
            p += n;
            remaining -= static_cast<size_t>(n);
            waitStart = StreamActivityClockMs();
            int64_t seen = lastReceivedMs.load();
            while (seen < waitStart && !lastReceivedMs.compare_exchange_weak(seen, waitStart)) {
            }
        } else if (n == 0) {
            return kStreamReadFailed;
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

// ---- Name look-up ----
// getaddrinfo cannot be interrupted and may take half a minute (several name
// servers, each tried with its own time-outs). A look-up of a name therefore
// runs on a helper thread of its own that shares only this block with its
// caller; the caller waits for it with a time-out (and an abort descriptor),
// and a look-up that outlasts its caller finishes on its own and frees what
// it found.
struct Lookup {
    Lookup() : doneFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Lookup() {
        if (doneFd >= 0) ::close(doneFd);
    }
    std::string host;
    std::string service;
    int doneFd;
    std::mutex mutex;
    bool done = false;
    bool found = false;
    sockaddr_in address{};
};

std::mutex g_resolverMutex;
NameResolver g_resolver;  // empty: getaddrinfo

addrinfo streamHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

// The first IPv4 address of a look-up result.
bool firstAddress(const addrinfo* result, sockaddr_in& out) {
    if (!result || result->ai_family != AF_INET || result->ai_addrlen < sizeof(sockaddr_in) || !result->ai_addr)
        return false;
    std::memcpy(&out, result->ai_addr, sizeof out);
    return true;
}

// Resolves host to its first IPv4 address. A numeric address needs no look-up;
// a name is looked up on a helper thread, waited for up to timeoutMs (without
// limit when negative) and not at all once abortFd is readable.
bool resolveHost(const std::string& host, const std::string& service, int64_t timeoutMs, int abortFd,
                 sockaddr_in& out) {
    {
        const addrinfo hints = streamHints(AI_NUMERICHOST);
        addrinfo* result = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) == 0) {
            const bool ok = firstAddress(result, out);
            ::freeaddrinfo(result);
            return ok;
        }
        if (result) ::freeaddrinfo(result);
    }

    auto lookup = std::make_shared<Lookup>();
    if (lookup->doneFd < 0) return false;
    lookup->host = host;
    lookup->service = service;
    NameResolver resolver;
    {
        std::lock_guard lock(g_resolverMutex);
        resolver = g_resolver;
    }
    const bool started = platform::runInBackground(
        [lookup, resolver]() {
            const addrinfo hints = streamHints(0);
            addrinfo* result = nullptr;
            const int rc = resolver ? resolver(lookup->host.c_str(), lookup->service.c_str(), &hints, &result)
                                    : ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &result);
            {
                std::lock_guard lock(lookup->mutex);
                lookup->found = rc == 0 && firstAddress(result, lookup->address);
                lookup->done = true;
            }
            if (result) ::freeaddrinfo(result);
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(lookup->doneFd, &one, sizeof one);
        },
        "name look-up", 0.5);
    if (!started) {
        diagnostics::ConnectionLog::justToDebugConsole(2, QStringLiteral("Name look-up of %1: no thread for it")
                                                              .arg(QString::fromStdString(host)));
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = ms <= 0 ? 0 : (ms > INT_MAX ? INT_MAX : int(ms));
        }
        pollfd fds[2] = {{lookup->doneFd, POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int rc = ::poll(fds, abortFd >= 0 ? 2 : 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && (fds[0].revents & POLLIN)) break;
        if (rc < 0 || (abortFd >= 0 && fds[1].revents)) return false;  // failed, or given up by the caller
        if (rc == 0 && (timeoutMs < 0 || Clock::now() < deadline)) continue;
        if (rc == 0) {
            diagnostics::ConnectionLog::justToDebugConsole(
                2, QStringLiteral("Name look-up of %1 timed out").arg(QString::fromStdString(host)));
            return false;
        }
    }
    std::lock_guard lock(lookup->mutex);
    if (!lookup->done || !lookup->found) return false;
    out = lookup->address;
    return true;
}

// Resolution, socket and options of both connect forms. On success sock is
// the new socket and the result of connect() is in connectRc/connectErrno.
bool startConnect(const QString& host, int port, int64_t resolveTimeoutMs, int abortFd, int& sock, int& connectRc,
                  int& connectErrno) {
    sock = -1;
    // A port the service text cannot carry would otherwise be cut or wrapped
    // into a different, valid-looking port.
    if (port < 1 || port > 65535 || host.isEmpty()) return false;

    sockaddr_in address{};
    if (!resolveHost(host.toStdString(), std::to_string(port), resolveTimeoutMs, abortFd, address)) return false;

    ignoreSigpipeOnce();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return false;
    }
    const int one = 1;
    const int idle = 60;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);

    connectRc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    connectErrno = connectRc == 0 ? 0 : errno;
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

void setNameResolverForTesting(NameResolver resolver) {
    std::lock_guard lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

int StreamConnect(const QString& host, int port, int timeoutSeconds) {
    int sock = -1, rc = -1, err = 0;
    const int64_t resolveMs = timeoutSeconds < 0 ? -1 : int64_t(timeoutSeconds) * 1000;
    if (!startConnect(host, port, resolveMs, -1, sock, rc, err)) return -1;
    if (rc == 0) return sock;
    if (inProgress(err) && StreamWaitWrite(sock, timeoutSeconds) == kStreamReady) return sock;
    ::close(sock);
    return -1;
}

int StreamConnect_withouttest(const QString& host, int port) {
    return StreamConnect_withouttest(host, port, kDefaultConnectTimeout, -1);
}

int StreamConnect_withouttest(const QString& host, int port, int resolveTimeoutSeconds, int abortFd) {
    int sock = -1, rc = -1, err = 0;
    const int64_t resolveMs = resolveTimeoutSeconds < 0 ? -1 : int64_t(resolveTimeoutSeconds) * 1000;
    if (!startConnect(host, port, resolveMs, abortFd, sock, rc, err)) return -1;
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

int64_t StreamActivityClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int StreamReadShared(int sock, void* buffer, int length, int timeoutSeconds, std::atomic<int64_t>& lastReceivedMs) {
    if (length < 1) return length;
    const uint32_t code =
        sock == -1 ? kStreamReadFailed : readExactShared(sock, buffer, length, timeoutSeconds, lastReceivedMs);
    if (code == kStreamReady) return length;
    logCode("_StreamRead ErrorCode:0x%08X", code);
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
