// veskCloudLiteConnection against a scripted peer on loopback: the relay
// request and tokens, the wrapped handshake and its checks, the retries of
// the relay set-up, the file request with its permission wait, the LAN TLS
// fallback and its pin rule, the multiplexer after the handshake, and a stop
// in the middle of a relay set-up.

#include "app/ErrorMessage.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/ByteReader.h"
#include "platform/SharedExtensions.h"
#include "platform/XdgPaths.h"
#include "session/FakeStreamer.h"
#include "session/SessionFakes.h"
#include "session/SessionNotifications.h"
#include "session/veskCloudLiteConnection.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"
#include "transport/RelaySetup.h"
#include "transport/StreamerPins.h"

#include <gtest/gtest.h>

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace session;
using namespace sessiontest;
using testsupport::waitUntil;

namespace {

const QString kError = session::notify::ConnectionError;
const QString kState = session::notify::ConnectionEstablishState;
constexpr const char* kRelayKey = "relay key/with&signs";

// Tests take the log's size before a case and read with mid() from there, so only lines written
// during that case are matched.
QByteArray logFile() { return testsupport::readFile(platform::xdg::logsDir() + "/QLClient.log"); }

using testsupport::taskCount;

// Callers pass exactly nine characters; with the NUL this makes the 10-byte token that the peer
// reads and sends.
QByteArray token(const char* text) { return QByteArray(text, 9) + '\0'; }

// A handshake message inside its outer header.
QByteArray wrap(const QByteArray& inner) {
    // Only the first 4 bytes of the array form the header, and they carry the inner size; for
    // example, a 72-byte inner message gives 20 00 48 00.
    const auto h = veskCloudLiteConnection::outerHeader(uint16_t(inner.size()));
    return QByteArray(reinterpret_cast<const char*>(h.data()), 4) + inner;
}

QByteArray jsonReply(uint8_t status, const QByteArray& json) {
    // The body is a status byte, the JSON and a NUL, and the header length counts all three; for
    // example, "{}" gives 1 + 2 + 1 = 4.
    return FakeStreamer::rawReply(26, uint16_t(1 + json.size() + 1), char(status) + json + '\0');
}

// A multiplexer frame.
QByteArray muxFrame(int type, const QByteArray& payload) {
    // Byte 0 is the channel, byte 1 stays zero, and bytes 2-3 hold the payload size low byte
    // first; for example, 3008 bytes give c0 0b. That is the reverse of the big-endian length in
    // the handshake header.
    QByteArray f(4, '\0');
    f[0] = char(type);
    f[2] = char(payload.size() & 0xff);
    f[3] = char(payload.size() >> 8);
    return f + payload;
}

QByteArray le32(uint32_t v) {
    QByteArray b(4, '\0');
    platform::putU32le(reinterpret_cast<uint8_t*>(b.data()), v);
    return b;
}

// A peer on 127.0.0.1 that plays the relay (or a LAN streamer) from a
// script: connection i follows scripts[i], or the last script.
class ScriptedPeer {
public:
    enum class Kind {
        CloseAtOnce,  // accept and close: a TLS handshake fails at once
        Silent,       // read and never answer
        Relay,        // HTTP request and status line, tokens, wrapped handshake
        Direct,       // the plain handshake of a direct connection
    };
    // The status line is used only by Relay scripts. Each reply answers one request, and after the
    // last reply the peer only collects.
    struct Script {
        Kind kind = Kind::Relay;
        QByteArray status = "HTTP/1.0 200 OK";
        std::vector<QByteArray> replies;  // sent after each request
    };
    // There is one entry per accepted connection, in accept order, and serve threads fill it under
    // mutex_.
    struct Seen {
        QByteArray head;
        std::vector<QByteArray> tokens;
        std::vector<QByteArray> requests;  // outer header included when wrapped
        QByteArray after;                  // what came after the last reply
        bool closed = false;               // the client closed its end
    };

    // Binding port 0 lets the kernel choose a free loopback port. If bind, listen or getsockname
    // fails, port_ stays 0. Accepting starts at once.
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 8) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    // stop_ is set before the shutdowns so that the accept loop and hold() see it when accept4
    // fails or recv wakes. Every thread is joined before any descriptor is closed.
    ~ScriptedPeer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        acceptThread_.join();
        for (std::thread& t : threads_) t.join();
        for (const int fd : fds_) ::close(fd);
        ::close(listener_);
    }

    int port() const { return port_; }
    // Returns a copy, so callers can inspect it while serve threads keep appending.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The predicate sees a fresh copy on every poll.
    bool waitFor(const std::function<bool(const std::vector<Seen>&)>& pred, int timeoutMs) const {
        return waitUntil([&] { return pred(seen()); }, timeoutMs);
    }
    // Returns false for a connection not yet accepted, or for a short send. The descriptor is
    // fetched under the lock but sent on outside it.
    bool send(size_t connection, const QByteArray& bytes) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (connection >= fds_.size()) return false;
            fd = fds_[connection];
        }
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The peer goes away without a goodbye.
    void reset(size_t connection) {
        std::lock_guard lock(mutex_);
        if (connection >= fds_.size()) return;
        const linger hard{1, 0};
        ::setsockopt(fds_[connection], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fds_[connection], SHUT_RDWR);
    }

private:
    // Each accepted connection gets its own serve thread. A failing accept4, including the one
    // caused by the destructor's shutdown of the listener, ends the loop.
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (fd < 0 || stop_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            const size_t index = fds_.size();
            fds_.push_back(fd);
            seen_.emplace_back();
            // Connections past the end of the script list reuse the last script; for example, with
            // four scripts the fifth connection follows scripts[3].
            const Script script = scripts_[std::min(index, scripts_.size() - 1)];
            threads_.emplace_back([this, fd, index, script] { serve(fd, index, script); });
        }
    }

    // Each wait for data is capped at 20 s. A timeout, an error or a closed socket returns false,
    // and serve then falls through to hold().
    bool readExact(int fd, char* buf, int size) {
        int got = 0;
        while (got < size) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            const ssize_t n = ::recv(fd, buf + got, size_t(size - got), 0);
            if (n <= 0) return false;
            got += int(n);
        }
        return true;
    }
    bool sendAll(int fd, const QByteArray& bytes) {
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    template <typename Fn> void note(size_t index, Fn fn) {
        std::lock_guard lock(mutex_);
        fn(seen_[index]);
    }

    // Relay first reads the HTTP head and two tokens. Relay and Direct then answer each request
    // with the next scripted reply. Every kind except CloseAtOnce ends in hold().
    void serve(int fd, size_t index, const Script& script) {
        if (script.kind == Kind::CloseAtOnce) {
            ::shutdown(fd, SHUT_RDWR);
            note(index, [](Seen& s) { s.closed = true; });
            return;
        }
        const bool wrapped = script.kind == Kind::Relay;
        if (script.kind == Kind::Relay) {
            QByteArray head;
            char c;
            while (head.size() < 8192 && !head.endsWith("\r\n\r\n") && readExact(fd, &c, 1)) head.append(c);
            note(index, [&](Seen& s) { s.head = head; });
            // After a non-200 status the peer says nothing more and only collects until the client
            // closes.
            if (!sendAll(fd, script.status + "\r\n\r\n") || !script.status.startsWith("HTTP/1.0 200")) return hold(fd, index);
            char t[10];
            if (!readExact(fd, t, 10)) return hold(fd, index);
            note(index, [&](Seen& s) { s.tokens.emplace_back(t, 10); });
            // The peer sends its own token between the client's two tokens.
            if (!sendAll(fd, token("ZRS:Ready")) || !readExact(fd, t, 10)) return hold(fd, index);
            note(index, [&](Seen& s) { s.tokens.emplace_back(t, 10); });
        }
        if (script.kind != Kind::Silent) {
            for (const QByteArray& reply : script.replies) {
                QByteArray request;
                char h[4];
                if (wrapped) {
                    // Wrapped requests start with the 4-byte outer header, which is kept in the
                    // recorded request.
                    if (!readExact(fd, h, 4)) return hold(fd, index);
                    request.append(h, 4);
                }
                if (!readExact(fd, h, 4)) return hold(fd, index);
                request.append(h, 4);
                // The inner length is big-endian; for example, a header of 00 02 00 44 gives 68
                // payload bytes.
                const int length = uint8_t(h[2]) << 8 | uint8_t(h[3]);
                QByteArray payload(length, '\0');
                if (!readExact(fd, payload.data(), length)) return hold(fd, index);
                request += payload;
                note(index, [&](Seen& s) { s.requests.push_back(request); });
                if (!sendAll(fd, reply)) return hold(fd, index);
            }
        }
        hold(fd, index);
    }

    // Collects what the client sends until it closes.
    void hold(int fd, size_t index) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 200);
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            if (r <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                note(index, [](Seen& s) { s.closed = true; });
                return;
            }
            note(index, [&](Seen& s) { s.after.append(buf, int(n)); });
        }
    }

    std::vector<Script> scripts_;
    int listener_ = -1;
    int port_ = 0;
    // Guards stop_, fds_, seen_ and the growth of threads_; scripts_ is only read.
    mutable std::mutex mutex_;
    bool stop_ = false;
    std::vector<int> fds_;
    std::vector<Seen> seen_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

class CloudLiteConnectionTest : public ::testing::Test {
protected:
    // Stops before dropping the shared pointer, so a connection left by a test does not outlive
    // the fixture's host, factory and window.
    void TearDown() override {
        if (connection) connection->stop(0);
        connection.reset();
    }

    // The host, factory and window are fixture members, so every connection made here reports into
    // the same fakes.
    std::shared_ptr<veskCloudLiteConnection> newConnection(const QString& key = "cloud-key") {
        auto c = std::make_shared<veskCloudLiteConnection>();
        c->setHost(&host);
        c->setReceiverFactory(&factory);
        c->setSessionWindowDelegate(&window, key);
        return c;
    }

    // A computer behind the relay (no TLS: the scripted relay speaks plain TCP).
    static ConnectionRecord relayRecord(int port) {
        // The device type 120 chooses the relay, as the rules test shows. The key holds a space, a
        // slash and an ampersand so that its percent-encoding is checked.
        ConnectionRecord r = recordFor(port, transport::hashPassword("fielddesk"));
        r.dev_type = 120;
        r.key = QString(kRelayKey);
        r.setUid(QByteArray::fromHex("00112233445566778899aabbccddeeff"));
        return r;
    }

    // The establish steps in the order they were posted.
    std::vector<int> steps() const {
        std::vector<int> out;
        for (const auto& e : recorder.named(kState))
            out.push_back(e.userInfo.value(session::notify::kEstablishStep).toInt());
        return out;
    }

    // Waits for one error report and returns its code (0 when none came).
    int waitError(NotificationRecorder& errors, int timeoutMs = 30000) {
        if (!waitUntil([&] { return errors.count(kError) >= 1; }, timeoutMs)) return 0;
        return errors.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt();
    }

    TestHost host;
    TestFactory factory;
    RecordingWindow window;
    // Records from fixture construction on, so steps() includes the steps posted during start.
    NotificationRecorder recorder{{kError, kState}};
    std::shared_ptr<veskCloudLiteConnection> connection;
};

} // namespace

TEST_F(CloudLiteConnectionTest, RelaySessionSpeaksTheRelayAndTheWrappedHandshakeThenTheMultiplexer) {
    // One connection, which accepts the single wrapped request.
    ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {wrap(FakeStreamer::authReply(0, 0))}}});
    connection = newConnection();
    const ConnectionRecord r = relayRecord(peer.port());
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitUntil([&] { return connection->connectionStep() == kStepRunning; }, 20000));

    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The key travels percent-encoded in the request and nowhere else.
    EXPECT_EQ(seen[0].head, "GET /api/zrc_connect.json?zrc_key=" +
                                platform::encodedUrlString(kRelayKey).toLatin1() + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(seen[0].tokens, (std::vector<QByteArray>{token("ZRC:Ready"), token("ZRC:Ackdy")}));
    ASSERT_EQ(seen[0].requests.size(), 1u);
    const QByteArray request = seen[0].requests[0];
    // The 4-byte outer header plus a 72-byte inner message.
    ASSERT_EQ(request.size(), 4 + 72);
    // The outer bytes 20 00 48 00 carry 72. The inner header 00 02 00 44 has a length of 68, which
    // with its own 4 bytes also makes 72.
    EXPECT_EQ(request.left(8).toHex(), QByteArray("2000480000020044"));
    EXPECT_EQ(request.mid(4 + 28, 8).toHex(), QByteArray("0022233600000000"));  // offered, required
    // The key may appear in the HTTP request only, so a plain search of the log must fail.
    EXPECT_FALSE(logFile().contains(kRelayKey));

    EXPECT_FALSE(connection->useLanConnMode());
    EXPECT_EQ(connection->transport(), veskCloudLiteConnection::Transport::Relay);
    EXPECT_FALSE(connection->relayUseSSL());
    EXPECT_EQ(connection->connectStatusRecord().client_connection_type, 6);
    // The stream operator prints the number of steps seen when the sequence differs.
    EXPECT_TRUE(waitUntil([&] { return steps() == std::vector<int>{2, 3, 5, 8}; }, 10000)) << steps().size();
    // Every channel runs on the one socket.
    EXPECT_GT(connection->channelSocket(kStreamVideo0), 0);
    EXPECT_EQ(connection->channelSocket(kStreamControl), connection->channelSocket(kStreamVideo0));
    EXPECT_EQ(connection->channelSocket(kStreamAudio), connection->channelSocket(kStreamVideo0));

    // The video receiver's start token arrives as a frame of channel 34, and
    // a frame sent as the streamer does (size, time stamp, payload, each a
    // frame of its own) reaches the window.
    const QByteArray startToken = muxFrame(34, le32(0x12340001));
    ASSERT_TRUE(peer.waitFor([&](const auto& s) { return s[0].after.startsWith(startToken); }, 10000));
    // The eight distinct leading bytes let the window's y plane confirm where the payload begins.
    const QByteArray payload = "\x10\x20\x30\x40\x50\x60\x70\x80" + QByteArray(3000, 'p');
    // Three frames go out in one send, so the receiver has to split them by their headers. The
    // 3008-byte payload fits the 16-bit frame size.
    ASSERT_TRUE(peer.send(0, muxFrame(34, le32(uint32_t(payload.size()))) + muxFrame(34, le32(777)) +
                                 muxFrame(34, payload)));
    ASSERT_TRUE(waitUntil([&] { return window.pictureCount() >= 1; }, 10000));
    EXPECT_EQ(window.pictures()[0].ts, 777u);
    EXPECT_EQ(window.pictures()[0].y, payload.left(8));
    EXPECT_TRUE(peer.waitFor([&](const auto& s) { return s[0].after.contains(muxFrame(34, le32(0x12340000))); },
                             10000));
    // Step 9 follows the first picture.
    EXPECT_TRUE(waitUntil([&] { return steps() == std::vector<int>{2, 3, 5, 8, 9}; }, 10000)) << steps().size();

    // The streamer going away mid-session: one report, code 6.
    peer.reset(0);
    EXPECT_EQ(waitError(recorder), 6);
    // The predicate is never true, so this is a plain 300 ms pause that gives a second report time
    // to show up.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(recorder.count(kError), 1u);
    connection->stop(6);
    // After stop every socket reads back as -1.
    EXPECT_EQ(connection->channelSocket(kStreamVideo0), -1);
    EXPECT_EQ(connection->authenSocket(), -1);
}

TEST_F(CloudLiteConnectionTest, RelayRefusalsAreRetriedWithGrowingWaits) {
    {
        SCOPED_TRACE("403 twice, then 200");
        const qsizetype logBefore = logFile().size();
        const QByteArray accept = wrap(FakeStreamer::authReply(0, 0));
        // Two refusals and then an acceptance; each attempt is a new connection that follows the
        // next script.
        ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 403 Forbidden", {}},
                           {ScriptedPeer::Kind::Relay, "HTTP/1.0 403 Forbidden", {}},
                           {ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {accept}}});
        connection = newConnection();
        const ConnectionRecord r = relayRecord(peer.port());
        ASSERT_TRUE(connection->start(&r));
        ASSERT_TRUE(waitUntil([&] { return connection->connectionStep() == kStepRunning; }, 30000));
        EXPECT_EQ(peer.seen().size(), 3u);
        const QByteArray log = logFile().mid(logBefore);
        // The waits are 1 and then 3 seconds, so the third attempt starts about 4 s in, well
        // inside the 30 s wait.
        EXPECT_EQ(log.count("Connection: relay conn failed cause err:-498,(403,404)received, retry#1 after 1s"), 1);
        EXPECT_EQ(log.count("Connection: relay conn failed cause err:-498,(403,404)received, retry#2 after 3s"), 1);
        EXPECT_FALSE(log.contains("retry#3"));
        connection->stop(0);
    }
    {
        SCOPED_TRACE("404 three times");
        const qsizetype logBefore = logFile().size();
        NotificationRecorder errors({kError});
        // The single 404 script is reused by every connection.
        ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 404 Not Found", {}}});
        connection = newConnection("refused-key");
        const ConnectionRecord r = relayRecord(peer.port());
        ASSERT_TRUE(connection->start(&r));
        const int code = waitError(errors);
        // The test expects three connections and three retry lines, with waits of 1, 3 and 5
        // seconds, 9 s in all, before the failure is reported within the 30 s default of
        // waitError.
        EXPECT_EQ(peer.seen().size(), 3u);
        EXPECT_EQ(connection->lastRelaySetupCode(), transport::kRelayAlreadyConnected);
        const QByteArray log = logFile().mid(logBefore);
        for (const char* line : {"retry#1 after 1s", "retry#2 after 3s", "retry#3 after 5s"})
            EXPECT_EQ(log.count(QByteArray("Connection: relay conn failed cause err:-495,(403,404)received, ") + line), 1)
                << line;
        EXPECT_TRUE(log.contains("Connection: Relay Setup failed!!! [-495]"));
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Relay(cloud) setup fail.");
        // The host records the code pair it was asked to map; the last pair must start with -6.
        const auto mapped = host.mapped();
        ASSERT_FALSE(mapped.empty());
        EXPECT_EQ(mapped.back().first, -6);
        // The reported code is the app's mapping of that same pair.
        EXPECT_EQ(code, app::ErrorMessage::mapErrCode(-6, mapped.back().second));
    }
}

TEST_F(CloudLiteConnectionTest, WrappedRepliesThatDoNotAddUpFailTheExchange) {
    const QByteArray accept = FakeStreamer::authReply(0, 0);
    QByteArray badTag = wrap(accept);
    // 0x21 is the 33 that the log line names.
    badTag[0] = 0x21;
    QByteArray outerTooShort = wrap(accept);
    // The outer size is set to 40 while the inner message is 44 bytes.
    outerTooShort[2] = char(40);
    QByteArray outerTooLong = wrap(accept);
    // The outer size is set to 52 while the inner message is 44 bytes.
    outerTooLong[2] = char(48 + 4);
    const struct {
        const char* what;
        QByteArray reply;
        bool thenReset;  // the peer goes away after its reply
        const char* logLine;
    } cases[] = {
        {"tag other than 0x20", badTag, false,
         "Connection: Authentication recv Fail with size = 4 and header tag = 33"},
        {"inner length past the body", wrap(FakeStreamer::rawReply(0, 1617, QByteArray(1617, 'x'))), false,
         "Connection: Authentication reply of 1617 bytes is longer than 1616, refused"},
        {"outer size short of the inner message", outerTooShort, false, "does not match its inner message of 44 bytes"},
        {"outer size past the inner message", outerTooLong, false, "does not match its inner message of 44 bytes"},
        {"reply cut short", wrap(accept).left(30), true, "Connection: Authentication recv fail with auth return data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype logBefore = logFile().size();
        ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {c.reply}}});
        NotificationRecorder errors({kError});
        connection = newConnection();
        const ConnectionRecord r = relayRecord(peer.port());
        ASSERT_TRUE(connection->start(&r));
        // The cut-short reply leaves the client waiting for more. The peer waits until the request
        // has been read, then resets, so the client's read fails.
        if (c.thenReset) {
            ASSERT_TRUE(peer.waitFor([](const auto& s) { return !s.empty() && !s[0].requests.empty(); }, 20000));
            peer.reset(0);
        }
        EXPECT_NE(waitError(errors), 0);
        // Every case ends with the same user-facing message; only the log line tells them apart.
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(),
                     "Authentication fail: read/write fail.");
        EXPECT_TRUE(logFile().mid(logBefore).contains(c.logLine));
        EXPECT_NE(connection->connectionStep(), kStepRunning);
        // Stopping and dropping before the next pass keeps each case on a fresh connection.
        // TearDown only covers the last one.
        connection->stop(0);
        connection.reset();
    }
}

TEST_F(CloudLiteConnectionTest, FileSessionWaitsForPermissionOnTheSameConnection) {
    // Status 16 makes the client wait, and status 0 with a boolean file64 grants the request.
    const QByteArray wait = wrap(jsonReply(16, "{}"));
    const QByteArray granted = wrap(jsonReply(0, R"({"file64":true})"));
    ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {wait, granted}}});
    connection = newConnection();
    ConnectionRecord r = relayRecord(peer.port());
    // Session type 2 makes the connection send the file request, as the 1560-byte inner messages
    // below show.
    r.sessionType = 2;
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitUntil([&] { return connection->connectionStep() == kStepRunning; }, 30000));

    // The window of the connection heard once that the remote user was asked.
    EXPECT_EQ(window.callsStartingWith("waitForPermission").size(), 1u);
    // The granted reply's boolean file64 turns the flag on.
    EXPECT_TRUE(connection->isFile64.load());
    const auto seen = peer.seen();
    // Both requests go over the one relay connection; no second connection is opened after the
    // wait.
    ASSERT_EQ(seen.size(), 1u);  // one connection for both requests
    ASSERT_EQ(seen[0].requests.size(), 2u);
    for (const QByteArray& request : seen[0].requests) {
        // The 4-byte outer header plus the 1560-byte message.
        ASSERT_EQ(request.size(), 4 + 1560);
        // The outer header carries 1560 as 18 06. The inner header's big-endian length is 0x0614,
        // which is 1556.
        EXPECT_EQ(request.left(8).toHex(), QByteArray("20001806001d0614"));
        const handshake::Digest digest = handshake::securityCodeDigest(r.password);
        // The 20-byte digest sits at 8, after both headers.
        EXPECT_EQ(request.mid(8, 20), QByteArray(reinterpret_cast<const char*>(digest.data()), 20));
        // The JSON is read as a C string from offset 28, which is 4 + 4 + 20, up to its NUL.
        EXPECT_EQ(QByteArray(request.constData() + 28),
                  QByteArray(R"({"dispName":"Desk Tester","deviceName":"test-client","displayName":"Desk Tester",)"
                             R"("uuid":"0123456789abcdef0123456789abcdef","qnid":"Tester@Example.com",)"
                             R"("version":"1.2.3","file64":true})"));
    }
    // One log line per request, so at least two.
    EXPECT_GE(logFile().count("Connection: File Auth check"), 2);
}

TEST_F(CloudLiteConnectionTest, FileRefusalKeepsFile64OffAndReportsTheStatus) {
    // Status 2 is reported as busy.
    ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {wrap(jsonReply(2, "{}"))}}});
    NotificationRecorder errors({kError});
    connection = newConnection();
    ConnectionRecord r = relayRecord(peer.port());
    r.sessionType = 2;
    ASSERT_TRUE(connection->start(&r));
    EXPECT_NE(waitError(errors), 0);
    EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Authentication fail: busy.");
    EXPECT_FALSE(connection->isFile64.load());
    EXPECT_TRUE(logFile().contains("Connection: File authentication check fail with reason = 2"));
}

TEST_F(CloudLiteConnectionTest, LanTlsFallsBackToPlainOnlyForAStreamerWithoutAPin) {
    const QString uid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    // The unpinned pass runs first; the pin is stored only inside the second pass.
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "never seen");
        const qsizetype logBefore = logFile().size();
        if (pinned) {
            ASSERT_TRUE(transport::StreamerPins::acceptNewCertificate(uid, QByteArray(32, '\x5a')));
        }
        // The peer speaks no TLS; after the fallback it answers the plain
        // handshake with "busy", which ends the attempt.
        ScriptedPeer peer({{ScriptedPeer::Kind::CloseAtOnce, {}, {}},
                           {ScriptedPeer::Kind::CloseAtOnce, {}, {}},
                           {ScriptedPeer::Kind::CloseAtOnce, {}, {}},
                           {ScriptedPeer::Kind::Direct, {}, {FakeStreamer::authReply(2, 0)}}});
        NotificationRecorder errors({kError});
        connection = newConnection();
        ConnectionRecord r = recordFor(peer.port(), transport::hashPassword("fielddesk"));
        // Capability bit 1 asks for LAN TLS.
        r.capability = 1;
        r.setUid(QByteArray::fromHex(uid.toLatin1()));
        ASSERT_TRUE(connection->start(&r));
        EXPECT_NE(waitError(errors), 0);
        const QByteArray log = logFile().mid(logBefore);
        const auto seen = peer.seen();
        if (!pinned) {
            ASSERT_EQ(seen.size(), 4u);
            ASSERT_EQ(seen[3].requests.size(), 1u);
            // 72 bytes is the inner message alone, since a direct connection has no outer header.
            EXPECT_EQ(seen[3].requests[0].size(), 72);  // no outer header
            // These are the same four bytes at inner offset 28 as in the relay request.
            EXPECT_EQ(seen[3].requests[0].mid(28, 4).toHex(), QByteArray("00222336"));
            EXPECT_TRUE(log.contains("Connection: Setup LAN SSL Failed, return to TCP connection!"));
            // The fallback clears the TLS bit in the record the connection keeps.
            EXPECT_EQ(connection->currentRecord().capability & 1, 0);
            EXPECT_EQ(connection->transport(), veskCloudLiteConnection::Transport::PlainLan);
            EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Authentication fail: busy.");
        } else {
            // One TLS attempt, refused, and nothing in the clear.
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_FALSE(log.contains("return to TCP connection"));
            // With a pin stored for this uid, the failed TLS attempt ends the set-up instead of
            // falling back.
            EXPECT_EQ(connection->lastRelaySetupCode(), transport::kPinnedStreamerRefused);
            EXPECT_EQ(connection->currentRecord().capability & 1, 1);
            EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Relay(cloud) setup fail.");
        }
        // Both paths post step 11 first.
        EXPECT_EQ(steps().front(), 11);
        connection->stop(0);
        connection.reset();
    }
}

TEST_F(CloudLiteConnectionTest, RecordWithoutASecurityCodeAsksForOneAfterTheModeIsPosted) {
    // The silent peer would never answer; the test expects it never to be reached.
    ScriptedPeer peer({{ScriptedPeer::Kind::Silent, {}, {}}});
    connection = newConnection();
    ConnectionRecord r = relayRecord(peer.port());
    r.password.clear();
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitUntil([&] { return !host.prompts().empty(); }, 10000));
    // The prompt comes with code -4.
    EXPECT_EQ(host.prompts(), std::vector<int>{-4});
    // Only step 2 was posted when the prompt came, and no later step follows.
    EXPECT_EQ(steps(), std::vector<int>{2});
    EXPECT_TRUE(peer.seen().empty());  // nothing was connected
}

TEST_F(CloudLiteConnectionTest, StopAndDestructionEndARelaySetUpThatWaitsForTheRelay) {
    ScriptedPeer peer({{ScriptedPeer::Kind::Silent, {}, {}}});
    // Bring up whatever the libraries start once per process.
    {
        // The first connection brings up once-per-process threads, so they are already in the
        // baseline count.
        auto warm = newConnection();
        const ConnectionRecord r = relayRecord(peer.port());
        ASSERT_TRUE(warm->start(&r));
        ASSERT_TRUE(peer.waitFor([](const auto& s) { return s.size() == 1; }, 10000));
        warm->stop(0);
    }
    // The warm-up connection's socket must be closed, and 200 ms more lets its threads finish,
    // before the baseline is taken.
    ASSERT_TRUE(peer.waitFor([](const auto& s) { return s.size() == 1 && s[0].closed; }, 20000));
    waitUntil([] { return false; }, 200);
    const int tasksBefore = taskCount();

    // A silent relay would keep the set-up in its 60-second read; the stop
    // and the destructor end it.
    for (const bool viaStop : {true, false}) {
        SCOPED_TRACE(viaStop ? "stop" : "destructor");
        // The index this pass's connection will get in seen().
        const size_t index = peer.seen().size();
        auto c = newConnection();
        const ConnectionRecord r = relayRecord(peer.port());
        ASSERT_TRUE(c->start(&r));
        ASSERT_TRUE(peer.waitFor([&](const auto& s) { return s.size() == index + 1; }, 10000));
        // In the destructor pass only the last shared pointer's release ends the set-up.
        if (viaStop) c->stop(0);
        c.reset();
        // The client closing its end shows that the blocked read was ended.
        EXPECT_TRUE(peer.waitFor([&](const auto& s) { return s[index].closed; }, 20000));
    }
    // Threads started by the two passes must all end, leaving no more tasks than the baseline.
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= tasksBefore; }, 20000))
        << taskCount() << " threads, " << tasksBefore << " before";
    // Stopping or destroying a set-up posts no error.
    EXPECT_EQ(recorder.count(kError), 0u);
}

TEST_F(CloudLiteConnectionTest, CommandRequestGoesThroughTheRelayAndClosesItsStream) {
    const QByteArray answer = wrap(jsonReply(0, R"({"command":"newSession","type":"remote","result":"ok"})"));
    ScriptedPeer peer({{ScriptedPeer::Kind::Relay, "HTTP/1.0 200 OK", {answer}}});
    connection = newConnection();
    // A LAN record: the command request still goes through the relay.
    ConnectionRecord r = recordFor(peer.port(), transport::hashPassword("fielddesk"));
    r.key = QString(kRelayKey);
    // The call returns the reply's JSON as a map once the exchange is done.
    const QVariantMap reply = connection->startCommandAuth(r);
    EXPECT_EQ(reply.value("result").toString(), QString("ok"));
    EXPECT_EQ(connection->transport(), veskCloudLiteConnection::Transport::Relay);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].requests.size(), 1u);
    EXPECT_EQ(seen[0].requests[0].left(8).toHex(), QByteArray("2000180600190614"));  // type 25, 1556
    // The request JSON carries no result field; the reply adds it.
    EXPECT_EQ(QByteArray(seen[0].requests[0].constData() + 28), QByteArray(R"({"command":"newSession","type":"remote"})"));
    // The authentication socket is closed once the reply is read.
    EXPECT_EQ(connection->authenSocket(), -1);
    EXPECT_TRUE(peer.waitFor([](const auto& s) { return s[0].closed; }, 10000));
}

TEST_F(CloudLiteConnectionTest, AMacStreamerGetsTheCorrectedCodeOnTheSameRelayConnection) {
    // The base keeps the authentication socket of a Mac streamer after a
    // refusal; the next attempt asks again on that connection.
    ScriptedPeer peer({{ScriptedPeer::Kind::Relay,
                        "HTTP/1.0 200 OK",
                        {wrap(FakeStreamer::authReply(1, 0)), wrap(FakeStreamer::authReply(0, 0))}}});
    // With promptOpens set, the host's prompt is taken as shown, and the code is then entered
    // through didEndInputPassword below.
    host.promptOpens = true;
    connection = newConnection();
    ConnectionRecord r = relayRecord(peer.port());
    r.type = 3;
    // A wrong code, so the first reply, with status 1, refuses it.
    r.password = transport::hashPassword("not-the-code");
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitUntil([&] { return !host.prompts().empty(); }, 20000));
    EXPECT_EQ(host.prompts(), std::vector<int>{1});
    // The socket stays open after the refusal, ready for the second request.
    EXPECT_GT(connection->authenSocket(), 0);

    connection->didEndInputPassword(true, "fielddesk", false);
    ASSERT_TRUE(waitUntil([&] { return connection->connectionStep() == kStepRunning; }, 20000));
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    // One connection carries both requests: the refused one and the one with the entered code.
    ASSERT_EQ(seen[0].requests.size(), 2u);
    const handshake::Digest digest = handshake::securityCodeDigest(transport::hashPassword("fielddesk"));
    // The second request's digest comes from the code entered at the prompt, not from the record's
    // wrong one.
    EXPECT_EQ(seen[0].requests[1].mid(8, 20), QByteArray(reinterpret_cast<const char*>(digest.data()), 20));
    EXPECT_EQ(recorder.count(kError), 0u);
}
