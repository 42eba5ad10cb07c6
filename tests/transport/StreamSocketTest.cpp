// The socket functions against real peers on 127.0.0.1: every peer is a
// plain socket the test opens itself on an ephemeral port.
#include "transport/StreamSocket.h"

#include "diagnostics/ConnectionLog.h"
#include "support/StalledResolver.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace transport;
using namespace std::chrono_literals;

namespace {

struct Fd {
    int v = -1;
    Fd() = default;
    explicit Fd(int fd) : v(fd) {}
    Fd(Fd&& o) noexcept : v(o.v) { o.v = -1; }
    // Closes whatever this Fd held, takes o's descriptor and sets o to -1, so exactly one object
    // closes it later.
    Fd& operator=(Fd&& o) noexcept { reset(o.v); o.v = -1; return *this; }
    ~Fd() { reset(); }
    // Only non-negative values are closed, so a default, moved-from or failed-socket Fd (-1)
    // closes nothing.
    void reset(int fd = -1) { if (v >= 0) ::close(v); v = fd; }
};

// A listening socket on 127.0.0.1 and an ephemeral port.
struct Listener {
    Fd fd;
    int port = 0;
    // The backlog is a parameter so the time-out test can build a listener whose accept queue
    // fills after very few connects.
    explicit Listener(int backlog = 8) {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Binding port 0 lets the kernel choose a free port, and getsockname reads that choice
        // back into a. A failure is recorded but construction goes on, and port then keeps
        // whatever a.sin_port holds.
        if (::bind(fd.v, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.v, backlog) != 0
            || ::getsockname(fd.v, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        port = ntohs(a.sin_port);
    }
    Fd accept() const {
        pollfd p{fd.v, POLLIN, 0};
        // Waits at most 10000 ms for a pending connection. A time-out or poll error returns an
        // empty Fd (-1), which the callers check with ASSERT_GE.
        if (::poll(&p, 1, 10000) != 1) return Fd();
        return Fd(::accept4(fd.v, nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int closedPort() {
    // The Listener is destroyed when this returns, which closes the listening socket, so a connect
    // to the returned port is refused.
    Listener l;
    return l.port;
}

bool sendAll(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE. The
        // loop repeats after partial sends and gives up on an error or a zero return.
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Any revents, including hang-up or error, counts as ready. A time-out or a poll failure gives
// false.
bool readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// What the root log gained since construction.
class LogWatch {
public:
    // Reads the current size of the log file, so added() returns only bytes written after this
    // object was made.
    LogWatch() : start_(QFile(path()).size()) {}
    QString added() const {
        QFile f(path());
        // A log that cannot be opened, or a failed seek, yields an empty string.
        if (!f.open(QIODevice::ReadOnly) || !f.seek(start_)) return QString();
        return QString::fromUtf8(f.readAll());
    }

private:
    // The root ConnectionLog's folder joined with kLogName.
    static QString path() {
        return diagnostics::ConnectionLog::getRootLog().logFolder() + "/"
            + diagnostics::ConnectionLog::kLogName;
    }
    qint64 start_;
};

// Builds the exact text searched for in the log, with the code as eight upper-case hex digits. For
// example, ("_StreamRead", 0x1F) gives "_StreamRead ErrorCode:0x0000001F".
QString codeLine(const char* op, uint32_t code) {
    return QString::asprintf("%s ErrorCode:0x%08X", op, code);
}

std::vector<char> pattern(size_t n) {
    std::vector<char> v(n);
    // Byte i is (i*31+7) mod 256, so the first bytes are 7, 38 and 69, and a mismatch shows up in
    // memcmp.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return v;
}

// Each test gets its own Listener. client and server start empty and are closed when the fixture
// is destroyed.
class StreamSocketTest : public ::testing::Test {
protected:
    // A connected pair: client made by StreamConnect, server accepted.
    void connectPair() {
        // The time-out argument is 5; the accept is bounded by Listener::accept's own 10000 ms
        // poll.
        client.reset(StreamConnect(QStringLiteral("127.0.0.1"), listener.port, 5));
        ASSERT_GE(client.v, 0);
        server = listener.accept();
        ASSERT_GE(server.v, 0);
    }

    Listener listener;
    Fd client, server;
};

TEST_F(StreamSocketTest, ConnectLeavesANonBlockingTunedSocket) {
    // A numeric address and a name that needs a look-up must both leave the same tuned socket.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Fd c(StreamConnect(QString::fromLatin1(host), listener.port, 5));
        ASSERT_GE(c.v, 0);
        Fd s = listener.accept();
        EXPECT_GE(s.v, 0);

        // The connected socket must come back non-blocking and close-on-exec.
        EXPECT_TRUE(::fcntl(c.v, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(c.v, F_GETFD) & FD_CLOEXEC);
        auto opt = [&](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            ::getsockopt(c.v, level, name, &v, &len);
            return v;
        };
        EXPECT_NE(opt(IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
        // Keep-alive must be on, Nagle off, and TCP_KEEPIDLE exactly 60.
        EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    }
    // After the connects above, SIGPIPE is expected to be ignored process-wide.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(StreamSocketTest, ConnectFailures) {
    const int closed = closedPort();
    // Refused: even without a time-out limit the call comes back with -1.
    EXPECT_EQ(StreamConnect(QStringLiteral("127.0.0.1"), closed, -1), -1);
    // A port that does not fit 16 bits must not wrap onto the listener's port.
    EXPECT_EQ(StreamConnect(QStringLiteral("127.0.0.1"), listener.port + 65536, 5), -1);
    // Port 0 and an empty host are also rejected with -1.
    EXPECT_EQ(StreamConnect(QStringLiteral("127.0.0.1"), 0, 5), -1);
    EXPECT_EQ(StreamConnect(QString(), listener.port, 5), -1);

    // The split form: refused either at once or when completed.
    Fd pending(StreamConnect_withouttest(QStringLiteral("127.0.0.1"), closed));
    // Refusal may surface at once as -1, or as a descriptor whose pending connect then fails
    // inside StreamWaitWrite_test, here with time-out -1.
    if (pending.v >= 0) {
        EXPECT_EQ(StreamWaitWrite_test(pending.v, -1), -1);
    }
}

TEST_F(StreamSocketTest, ConnectWithoutTestIsCompletedByWaitWriteTest) {
    Fd c(StreamConnect_withouttest(QStringLiteral("127.0.0.1"), listener.port));
    ASSERT_GE(c.v, 0);
    // 0 means the pending connect completed; only then is the socket written.
    EXPECT_EQ(StreamWaitWrite_test(c.v, 5), 0);
    Fd s = listener.accept();
    ASSERT_GE(s.v, 0);
    const char hello[] = "hi";
    EXPECT_EQ(StreamWrite(c.v, hello, 2, 5), 2);
}

// A listener whose accept queue is full drops further SYNs: the nearest thing
// to an address that never answers that stays on loopback.
TEST(StreamConnectTimeout, PeerThatNeverAnswersTimesOut) {
    // A backlog of 0 lets the accept queue fill after a connection or two, since nothing ever
    // accepts.
    Listener full(0);
    std::vector<Fd> fillers;
    bool stuck = false;
    // Up to 16 non-blocking connects. The loop stops at the first one that is still not writable
    // after 300 ms, meaning its SYNs are being dropped.
    for (int i = 0; i < 16 && !stuck; ++i) {
        Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        // A connect that completes at once returns 0 and is never polled. Only an EINPROGRESS
        // connect can mark the queue as stuck.
        if (::connect(f.v, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
            pollfd p{f.v, POLLOUT, 0};
            stuck = ::poll(&p, 1, 300) == 0;
        }
        // Fillers stay open until the test ends so the queue stays full for StreamConnect.
        fillers.push_back(std::move(f));
    }
    if (!stuck) GTEST_SKIP() << "this kernel completes loopback connects past a full backlog";
    // With time-out 1, StreamConnect must give up and return -1 instead of completing.
    EXPECT_EQ(StreamConnect(QStringLiteral("127.0.0.1"), full.port, 1), -1);
}

// One row: an exact transfer against a peer that behaves in a certain way.
struct TransferCase {
    const char* name;
    bool write;
    bool noSocket;           // use socket -1 instead of the connection
    // Passed unchanged to the call; the negative-length row expects that same value back.
    int length;
    // Passed unchanged as the call's time-out; 0 and 1 exercise the edges.
    int timeout;
    std::function<void(Fd& peer)> before;  // runs to completion first
    std::function<void(int peer)> during;  // runs beside the transfer
    // The exact return value the call must give.
    int expected;
    uint32_t loggedCode;     // 0: nothing may be logged
    size_t checkPrefix = 0;  // bytes of a read that must have arrived anyway
};

TEST_F(StreamSocketTest, ExactTransfers) {
    // One MiB of pattern is the reference for every read and the payload of every write.
    const auto data = pattern(1 << 20);
    // 64 MiB is large enough that the socket buffers fill, so a peer that never reads forces the
    // write to wait until its time-out.
    const int bigWrite = 64 << 20;
    const std::vector<TransferCase> cases = {
        {"read 0 bytes", false, true, 0, 5, {}, {}, 0, 0},
        {"read negative length", false, true, -5, 5, {}, {}, -5, 0},
        {"read socket -1", false, true, 16, 5, {}, {}, 0, kStreamReadFailed},
        {"write socket -1", true, true, 16, 5, {}, {}, 0, kStreamWriteFailed},
        {"peer closes in the middle", false, false, 10, 5,
         [&](Fd& p) { sendAll(p.v, data.data(), 3); ::shutdown(p.v, SHUT_WR); }, {}, 0, kStreamReadFailed, 3},
        {"timeout 0, nothing waiting", false, false, 4, 0, {}, {}, 0, kStreamReadTimeout},
        {"timeout 0, data waiting", false, false, 4, 0, [&](Fd& p) { sendAll(p.v, data.data(), 4); }, {}, 4, 0},
        {"timeout 1, nothing comes", false, false, 4, 1, {}, {}, 0, kStreamReadTimeout},
        {"large read in pieces", false, false, 1 << 20, 5, {},
         [&](int p) {
             // 1 << 20 bytes in 65536-byte steps are 16 sends with 1 ms gaps, so the read must
             // join many partial arrivals.
             for (size_t off = 0; off < data.size(); off += 65536) {
                 sendAll(p, data.data() + off, 65536);
                 std::this_thread::sleep_for(1ms);
             }
         },
         1 << 20, 0},
        {"large write read by the peer", true, false, 1 << 20, 5, {},
         [&](int p) {
             // Reads everything the write sends and compares it with the pattern. A short transfer
             // breaks out early and fails the EXPECT.
             std::vector<char> sink(data.size());
             size_t got = 0;
             while (got < sink.size()) {
                 const ssize_t n = ::recv(p, sink.data() + got, sink.size() - got, 0);
                 if (n <= 0) break;
                 got += static_cast<size_t>(n);
             }
             EXPECT_EQ(sink, data);
         },
         1 << 20, 0},
        {"write to a peer that never reads", true, false, bigWrite, 1, {}, {}, 0, kStreamWriteTimeout},
        {"write after the peer closed", true, false, bigWrite, 5, [](Fd& p) { p.reset(); }, {}, 0,
         kStreamWriteFailed},
    };

    // One 64 MiB buffer serves every row and is zeroed before each call, so stale bytes cannot
    // pass the prefix checks.
    std::vector<char> buffer(bigWrite);
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fd peerHold;
        int sock = -1;
        // Rows with noSocket skip the connection, so sock stays -1 and peerHold stays empty.
        if (!c.noSocket) {
            connectPair();
            sock = client.v;
            // The server end moves into peerHold so `before` can close it. It is also closed when
            // this iteration's scope ends.
            peerHold = std::move(server);
        }
        if (c.before) {
            c.before(peerHold);
            // For reads this waits up to 5000 ms until the client sees the data or end of stream.
            // Otherwise the "timeout 0, data waiting" row could run before the bytes arrive.
            if (!c.write) readableWithin(sock, 5000);
        }
        std::thread beside;
        // The thread gets the peer descriptor by value; peerHold keeps it open until after the
        // join.
        if (c.during) beside = std::thread(c.during, peerHold.v);

        // Made after `before` ran, so only lines logged by the transfer itself are counted.
        LogWatch log;
        std::fill(buffer.begin(), buffer.end(), 0);
        int result;
        if (c.write) {
            // Writes send the first MiB of the pattern; the rest of the buffer stays zero.
            std::copy(data.begin(), data.end(), buffer.begin());
            result = StreamWrite(sock, buffer.data(), c.length, c.timeout);
        } else {
            result = StreamRead(sock, buffer.data(), c.length, c.timeout);
        }
        // Joined before the checks so the peer thread's own EXPECT has finished.
        if (beside.joinable()) beside.join();

        EXPECT_EQ(result, c.expected);
        const QString added = log.added();
        // A nonzero loggedCode needs that exact line; zero forbids any "ErrorCode" text.
        if (c.loggedCode) {
            EXPECT_TRUE(added.contains(codeLine(c.write ? "_StreamWrite" : "_StreamRead", c.loggedCode)))
                << added.toStdString();
        } else {
            EXPECT_FALSE(added.contains("ErrorCode")) << added.toStdString();
        }
        if (!c.write && result > 0) {
            // Whatever a read reports must match the pattern byte for byte.
            EXPECT_EQ(0, std::memcmp(buffer.data(), data.data(), size_t(result)));
        }
        if (c.checkPrefix) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), data.data(), c.checkPrefix));
        }
        // Closes the client so the next row's connectPair starts from an empty slot.
        client.reset();
    }
}

// One byte every 300 ms makes the whole read last about 2.4 s, longer than the limit of 1, though
// each gap is shorter. The call must still return all 8 bytes.
TEST_F(StreamSocketTest, TimeoutBoundsEachWaitNotTheTransfer) {
    connectPair();
    const char text[] = "trickles";
    std::thread peer([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(300ms);
            // text + i sends the i-th character alone.
            sendAll(server.v, text + i, 1);
        }
    });
    char got[8] = {};
    EXPECT_EQ(StreamRead(client.v, got, 8, 1), 8);
    peer.join();
    EXPECT_EQ(0, std::memcmp(got, text, 8));
}

TEST_F(StreamSocketTest, BlockReadWaitsWithoutLimit) {
    connectPair();
    std::thread peer([&] {
        std::this_thread::sleep_for(1500ms);
        sendAll(server.v, "late", 4);
    });
    char got[4] = {};
    // StreamBlockRead takes no time-out and must still be waiting when the bytes arrive 1500 ms
    // later.
    EXPECT_EQ(StreamBlockRead(client.v, got, 4), 4);
    peer.join();
    EXPECT_EQ(0, std::memcmp(got, "late", 4));
}

// A signal landing in a wait must neither fail the read nor end it early.
TEST_F(StreamSocketTest, SignalDuringWaitIsRetried) {
    connectPair();
    struct sigaction sa {}, old {};
    // A captureless lambda converts to the plain function pointer sa_handler needs; the handler
    // does nothing.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll() returns EINTR
    ::sigaction(SIGUSR1, &sa, &old);

    std::atomic<bool> done{false};
    int result = -1;
    char got[4] = {};
    // The read runs on its own thread so pthread_kill can target exactly that thread's wait.
    std::thread reader([&] {
        result = StreamRead(client.v, got, 4, 5);
        done = true;
    });
    const pthread_t target = reader.native_handle();
    // Up to five signals 100 ms apart, stopping early if the read already ended. No data has been
    // sent, so each signal lands in the wait.
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(target, SIGUSR1);
    }
    // Data is sent only after the signals, so a correct read returns 4 with "ping".
    sendAll(server.v, "ping", 4);
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result, 4);
    EXPECT_EQ(0, std::memcmp(got, "ping", 4));
}

// A descriptor above 1023 does not fit a select() fd_set, so reads and writes through one show the
// waits can handle it.
TEST_F(StreamSocketTest, DescriptorsAbove1023Work) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit to 1600, capped at the hard limit, so descriptor 1500 can exist.
    if (lim.rlim_cur < 1600) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1600);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    connectPair();
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 1500. It fails if the limit
    // is too low, and the test is then skipped.
    Fd high(::fcntl(client.v, F_DUPFD_CLOEXEC, 1500));
    if (high.v < 0) GTEST_SKIP() << "cannot open descriptor 1500 here";
    sendAll(server.v, "high", 4);
    char got[4] = {};
    EXPECT_EQ(StreamRead(high.v, got, 4, 5), 4);
    EXPECT_EQ(StreamWrite(high.v, "back", 4, 5), 4);
}

TEST_F(StreamSocketTest, WaitCodes) {
    // Socket -1 makes both waits report kStreamWaitFailed.
    EXPECT_EQ(StreamWaitRead(-1, 0), kStreamWaitFailed);
    EXPECT_EQ(StreamWaitWrite(-1, 0), kStreamWaitFailed);

    connectPair();
    // With time-out 0, an idle connection has nothing to read but an empty send buffer, so write
    // is ready.
    EXPECT_EQ(StreamWaitRead(client.v, 0), kStreamReadTimeout);
    EXPECT_EQ(StreamWaitWrite(client.v, 0), kStreamReady);

    // A reset leaves a pending error that both waits report.
    linger hard{1, 0};
    ::setsockopt(server.v, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Linger on with time 0 makes close send a reset instead of a normal close.
    server.reset();
    // Waits until the reset reaches the client, so the next call sees the pending error.
    ASSERT_TRUE(readableWithin(client.v, 5000));
    EXPECT_EQ(StreamWaitRead(client.v, 5), kStreamReadFailed);
}

TEST_F(StreamSocketTest, DiscoveryVariantsLogNothing) {
    connectPair();
    server.reset();
    LogWatch log;
    char buf[8] = {};
    // A closed peer, socket -1 and a zero length all return 0, and none of them may add anything
    // to the log.
    EXPECT_EQ(StreamReadForDiscovery(client.v, buf, 8, 5), 0);
    EXPECT_EQ(StreamReadForDiscovery(-1, buf, 8, 5), 0);
    EXPECT_EQ(StreamWriteForDiscovery(-1, buf, 8, 5), 0);
    EXPECT_EQ(StreamReadForDiscovery(-1, buf, 0, 5), 0);
    EXPECT_TRUE(log.added().isEmpty()) << log.added().toStdString();
}

} // namespace

// ---- Name look-ups ----------------------------------------------------------------

// A name server that does not answer holds a connect no longer than its
// time-out, and an abort ends the wait at once; the look-up left behind ends
// by itself later.
TEST(StreamConnectNameLookUp, AStalledLookUpHoldsTheCallerOnlyUntilItsTimeOutOrAbort) {
    Listener listener;
    testsupport::StalledResolver resolver;

    // With time-out 1 the connect to a stalled name returns -1. returned() is still 0, so it did
    // not wait for the look-up to finish.
    EXPECT_EQ(StreamConnect(QStringLiteral("stalled.test"), listener.port, 1), -1);
    EXPECT_EQ(resolver.returned(), 0) << "the connect waited for the look-up";

    // An eventfd serves as the abort handle: writing 1 makes it readable.
    Fd abortFd(::eventfd(0, EFD_CLOEXEC));
    std::thread aborter([&] {
        // Waits until the resolver has seen a second look-up, so the abort lands while the connect
        // is waiting on it.
        resolver.waitEntered(2);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(abortFd.v, &one, sizeof one);
    });
    // A 60 time-out with the abort descriptor; the write from the aborter must end the call with
    // -1 long before that.
    EXPECT_EQ(StreamConnect_withouttest(QStringLiteral("stalled.test"), listener.port, 60, abortFd.v), -1);
    aborter.join();
    EXPECT_EQ(resolver.returned(), 0) << "the aborted connect waited for the look-up";

    // Releasing the resolver lets both stalled look-ups return on their own, and waitReturned(2)
    // checks that both did.
    resolver.release();
    EXPECT_TRUE(resolver.waitReturned(2));
}

TEST(StreamConnectNameLookUp, NamesConnectThroughTheLookUpAndAddressesNeedNone) {
    Listener listener;
    testsupport::StalledResolver resolver;
    Fd named(StreamConnect(QStringLiteral("streamer.test"), listener.port, 5));
    EXPECT_GE(named.v, 0);
    // The name went through the resolver once. The numeric address below must leave the count at
    // 1.
    EXPECT_EQ(resolver.entered(), 1);
    Fd numeric(StreamConnect(QStringLiteral("127.0.0.1"), listener.port, 5));
    EXPECT_GE(numeric.v, 0);
    EXPECT_EQ(resolver.entered(), 1);
}

// ---- A read time-out shared by the channels of a session -------------------------

TEST(StreamReadShared, AQuietChannelLivesWhileAnotherReceivesAndTimesOutWhenAllAreQuiet) {
    Listener listener;
    Fd quiet(StreamConnect(QStringLiteral("127.0.0.1"), listener.port, 5));
    Fd quietPeer = listener.accept();
    Fd busy(StreamConnect(QStringLiteral("127.0.0.1"), listener.port, 5));
    Fd busyPeer = listener.accept();
    ASSERT_GE(quietPeer.v, 0);
    ASSERT_GE(busyPeer.v, 0);
    // The shared last-activity stamp starts at the current activity clock. Both reads take it by
    // reference, so data on one channel counts for the other.
    std::atomic<int64_t> lastReceived{StreamActivityClockMs()};

    // The busy channel receives a byte every 300 ms for three time-outs of
    // the quiet one; then the quiet channel gets its bytes.
    std::thread peer([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(300ms);
            sendAll(busyPeer.v, "b", 1);
        }
        sendAll(quietPeer.v, "quiet", 5);
    });
    std::thread busyReader([&] {
        char b[10];
        // 10 bytes 300 ms apart keep this read busy about 3 s, three times the time-out of 1.
        EXPECT_EQ(StreamReadShared(busy.v, b, 10, 1, lastReceived), 10);
    });
    char got[5] = {};
    // The quiet channel sees nothing until the busy one has had all 10 bytes. It must not time
    // out, because the busy reads keep the shared stamp fresh.
    EXPECT_EQ(StreamReadShared(quiet.v, got, 5, 1, lastReceived), 5);
    peer.join();
    busyReader.join();
    EXPECT_EQ(0, std::memcmp(got, "quiet", 5));

    // Nothing on any channel: the time-out ends the read.
    LogWatch log;
    // Once nothing arrives on any channel, the read returns 0 and logs the read time-out code.
    EXPECT_EQ(StreamReadShared(quiet.v, got, 1, 1, lastReceived), 0);
    EXPECT_TRUE(log.added().contains(codeLine("_StreamRead", kStreamReadTimeout)));
}
