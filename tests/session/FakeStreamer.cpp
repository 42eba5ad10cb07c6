/*
 * Runs a loopback server on three consecutive ports. The first port answers one handshake per
 * connection, and the next two accept channel connections. The constructor binds the ports and
 * starts a background thread in run(), which polls the listeners and the read end of a wake pipe.
 * The destructor sets stop_, writes a byte to the pipe so that poll returns, joins the thread, and
 * only then closes every descriptor. Requests, channels and the listener table are shared with the
 * test thread under mutex_. Each change notifies changed_, so that waitRequests and waitChannels
 * can block until a count is reached.
 */
#include "session/FakeStreamer.h"

#include "platform/ByteReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sessiontest {

namespace {

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the port the kernel assigned, or 0 if getsockname fails; the constructor treats 0 as no
// usable port.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Fills exactly size bytes and waits up to timeoutMs before each recv, so the total wait can
// exceed timeoutMs when data arrives in pieces. Returns false on a poll timeout or error, on the
// peer closing (recv returns 0), or on any recv error other than EINTR and EAGAIN, which retry.
bool readExact(int fd, void* buffer, size_t size, int timeoutMs) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd, p + got, size - got, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// Loops over partial sends until every byte is out; an empty array returns true at once.
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in the
// test process.
bool writeAll(int fd, const QByteArray& bytes) {
    size_t sent = 0;
    while (sent < size_t(bytes.size())) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size()) - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

} // namespace

// Builds a 44-byte reply. It starts with a 4-byte big-endian header of type 0 and length 40.
// Status, flags and os sit at offsets 4 to 7, and features, the two version words and resolution
// sit at offsets 28 to 43, all big-endian. Offsets 8 to 27 stay zero.
QByteArray FakeStreamer::authReply(uint8_t status, uint32_t features, uint32_t resolution, uint8_t flags, uint16_t os,
                                   uint32_t versionHigh, uint32_t versionLow) {
    QByteArray r(44, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    platform::putU16be(p, 0);
    platform::putU16be(p + 2, 40);
    p[4] = status;
    p[5] = flags;
    platform::putU16be(p + 6, os);
    platform::putU32be(p + 28, features);
    platform::putU32be(p + 32, versionHigh);
    platform::putU32be(p + 36, versionLow);
    platform::putU32be(p + 40, resolution);
    return r;
}

// Writes type and length exactly as given, without comparing length to the payload size, so the
// header can claim more or fewer bytes than actually follow.
QByteArray FakeStreamer::rawReply(uint16_t type, uint16_t length, const QByteArray& payload) {
    QByteArray r(4, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    platform::putU16be(p, type);
    platform::putU16be(p + 2, length);
    return r + payload;
}

FakeStreamer::FakeStreamer(Options options) : options_(std::move(options)) {
    // An empty reply becomes an accepting authReply with status 0.
    if (options_.reply.isEmpty()) options_.reply = authReply(0, 0x136);
    // Three consecutive free ports: the handshake, the channels, audio.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
        // Takes a kernel-chosen port p for the handshake, then tries p + 1 and p + 2. If either is
        // taken, everything opened in this attempt is closed and a new p is drawn, for at most 50
        // attempts. Requiring p below 65533 keeps p + 2 a valid port: p = 65532 gives 65534.
        const int first = listenOn(0);
        if (first < 0) break;
        const int p = boundPort(first);
        const int second = p > 0 && p < 65533 ? listenOn(p + 1) : -1;
        // The third port must be free even when listenAudio is false; in that case it is released
        // right after the check.
        const int third = second >= 0 ? listenOn(p + 2) : -1;
        if (second >= 0 && third >= 0) {
            listeners_[0] = first;
            listeners_[1] = second;
            if (options_.listenAudio) {
                listeners_[2] = third;
            } else {
                ::close(third);
            }
            port_ = p;
            break;
        }
        ::close(first);
        // The third socket is only open when the second one succeeded, and then the branch above
        // used it, so only first and second can need closing here.
        if (second >= 0) ::close(second);
    }
    // channelAccepts 0 closes port + 1 before the thread starts, so nothing listens there.
    if (port_ > 0 && options_.channelAccepts == 0) {
        ::close(listeners_[1]);
        listeners_[1] = -1;
    }
    // If the pipe fails, both ends stay -1. poll then ignores the -1 entry, and run() notices
    // stop_ within one 200 ms poll.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // No thread starts when no port block was found; ok() reports this.
    if (port_ > 0) thread_ = std::thread([this] { run(); });
}

// The thread is joined before any descriptor is closed, so run() never polls or accepts on a
// descriptor that is already closed or reused.
FakeStreamer::~FakeStreamer() {
    stop_ = true;
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : listeners_)
        if (fd >= 0) ::close(fd);
    // Handshake sockets are closed only here, so they stay open for the streamer's whole lifetime.
    for (int fd : authFds_) ::close(fd);
    for (const Channel& c : channels_)
        if (c.fd >= 0) ::close(c.fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

// Rebuilds the poll set on each pass because run() itself can close port + 1. which[] maps each
// poll slot to its listener (0 handshake, 1 channels, 2 audio) or to -1 for the wake pipe. A pipe
// wake-up only ends the pass, and the loop condition then sees stop_.
void FakeStreamer::run() {
    while (!stop_) {
        pollfd fds[4];
        int n = 0;
        int which[4];
        for (int i = 0; i < 3; ++i) {
            std::lock_guard lock(mutex_);
            if (listeners_[i] < 0) continue;
            fds[n] = {listeners_[i], POLLIN, 0};
            which[n++] = i;
        }
        fds[n] = {wake_[0], POLLIN, 0};
        which[n++] = -1;
        if (::poll(fds, nfds_t(n), 200) <= 0) continue;
        // Listeners in port order, each drained: the client connects all
        // sockets of port + 1 before the one of port + 2, and the record of
        // channels keeps exactly that order.
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN) || which[i] < 0) continue;
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                // On the non-blocking listener, accept4 fails with EAGAIN once no connection is
                // pending, which ends the drain. Without SOCK_NONBLOCK the accepted socket is
                // blocking.
                const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                if (fd < 0) break;
                if (which[i] == 0) {
                    // The handshake is served on this thread, so no other connection is accepted
                    // while a request is read. Each of its reads waits up to 5 s for data.
                    serveAuth(fd);
                    continue;
                }
                std::lock_guard lock(mutex_);
                // The index of an entry in channels_ is what send, read and waitClosed take.
                channels_.push_back({port_ + which[i], ntohs(peer.sin_port), fd});
                changed_.notify_all();
                // With channelAccepts 2, the second connection accepted on port + 1 closes that
                // listener. The break is needed because fds[i].fd now refers to a closed
                // descriptor.
                if (which[i] == 1 && options_.channelAccepts >= 0 && ++accepted1_ >= options_.channelAccepts) {
                    ::close(listeners_[1]);
                    listeners_[1] = -1;
                    break;
                }
            }
        }
    }
}

// Bytes 2 and 3 of the header give the big-endian payload length. For example, 00 02 00 44 reads
// 68 more bytes and stores 72. Only a complete request is recorded and, when answerAuth is set,
// answered. A read that fails records and sends nothing, but the socket is still kept.
void FakeStreamer::serveAuth(int fd) {
    uint8_t header[4];
    QByteArray request;
    if (readExact(fd, header, 4, 5000)) {
        const int length = header[2] << 8 | header[3];
        QByteArray payload(length, '\0');
        if (readExact(fd, payload.data(), size_t(length), 5000))
            request = QByteArray(reinterpret_cast<const char*>(header), 4) + payload;
    }
    if (options_.answerAuth && !request.isEmpty()) writeAll(fd, options_.reply);
    std::lock_guard lock(mutex_);
    authFds_.push_back(fd);  // left open: the client closes its end
    if (!request.isEmpty()) requests_.push_back(request);
    changed_.notify_all();
}

std::vector<QByteArray> FakeStreamer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The predicate is checked before any wait, so a count that is already reached returns true at
// once; false means timeoutMs passed first. waitChannels works the same way.
bool FakeStreamer::waitRequests(size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

std::vector<FakeStreamer::Channel> FakeStreamer::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

bool FakeStreamer::waitChannels(size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return channels_.size() >= n; });
}

// The descriptor is copied under the lock and used outside it, so a blocking write does not stall
// run(). An unknown index or a channel that closeChannels set to -1 returns false.
bool FakeStreamer::send(size_t index, const QByteArray& bytes) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (index >= channels_.size()) return false;
        fd = channels_[index].fd;
    }
    return fd >= 0 && writeAll(fd, bytes);
}

// Returns exactly size bytes, or an empty array on a bad index, a closed channel, a timeout, or
// the peer closing first.
QByteArray FakeStreamer::read(size_t index, int size, int timeoutMs) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (index >= channels_.size()) return {};
        fd = channels_[index].fd;
    }
    QByteArray out(size, '\0');
    if (fd < 0 || !readExact(fd, out.data(), size_t(size), timeoutMs)) return {};
    return out;
}

// Reads and discards data until recv reports end of stream or a hard error such as a reset; either
// counts as closed. Each poll waits at most 50 ms, so the deadline is checked at least that often.
// For a channel already set to -1, poll ignores the descriptor and the call returns false at the
// deadline.
bool FakeStreamer::waitClosed(size_t index, int timeoutMs) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (index >= channels_.size()) return false;
        fd = channels_[index].fd;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

// Entries are kept with fd -1 rather than removed, so indexes stay stable and later send or read
// calls on them fail.
void FakeStreamer::closeChannels() {
    std::lock_guard lock(mutex_);
    for (Channel& c : channels_) {
        if (c.fd < 0) continue;
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
}

} // namespace sessiontest
