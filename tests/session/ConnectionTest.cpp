// veskConnection against a small fake streamer on loopback: the request on
// the wire, the channel connects, the steps, the stream-error latch, stop and
// the failure reports.

#include "platform/ByteReader.h"
#include "session/CommandMessage.h"
#include "session/FakeStreamer.h"
#include "session/SessionFakes.h"
#include "session/SessionNotifications.h"
#include "session/veskConnection.h"
#include "support/StalledResolver.h"
#include "support/TestSupport.h"
#include "transport/StreamSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace session;
using namespace sessiontest;
using testsupport::waitUntil;

namespace {

// Notification names the recorder listens for; each test counts or inspects them by these names.
const QString kError = session::notify::ConnectionError;
const QString kState = session::notify::ConnectionEstablishState;
const QString kStopped = session::notify::RemoteSessionStopped;
const QString kClose = session::notify::StreamWindowClose;

// Returns the local port of a connected socket, or -1 for a negative descriptor or a failed
// getsockname; the port is converted from network order so it matches the peer port the streamer
// records.
int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// Builds a video frame as the streamer sends it: an 8-byte header holding the payload size at
// offset 0 and the timestamp at offset 4, each written with putU32le, followed by the payload.
QByteArray frame(const QByteArray& payload, uint32_t ts = 0) {
    QByteArray f(8, '\0');
    auto* p = reinterpret_cast<uint8_t*>(f.data());
    platform::putU32le(p, uint32_t(payload.size()));
    platform::putU32le(p + 4, ts);
    return f + payload;
}

// Records every connect of the set-up (port and the step it was made at) and
// can refuse one of them, or run a hook once the channels are connected.
class ScriptedConnection : public veskConnection {
public:
    // Stops the connection's threads in the derived destructor, while the overrides below and this
    // class's mutex and vector still exist.
    ~ScriptedConnection() override { shutdownThreads(); }

    // Index 0 is the authentication connect, so failAt 1 refuses the first channel connect; -1
    // refuses none.
    int failAt = -1;  // index of the connect to refuse; 0 is the authentication connect
    std::function<void()> afterSockets;

    // Returns a copy under the lock, because connects are recorded on the connection's own threads
    // while the test reads.
    std::vector<std::pair<int, int>> connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }

protected:
    // Records the port and the connection step at the moment of each connect, then either returns
    // -1 without opening a socket or does the real connect.
    int connectInterruptible(const QString& host, int port, int timeoutSeconds) const override {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            index = connects_.size();
            connects_.emplace_back(port, connectionStep());
        }
        if (int(index) == failAt) return -1;
        return veskConnection::connectInterruptible(host, port, timeoutSeconds);
    }
    // Runs the hook after the channel sockets are set up, which lets a test act between the
    // connects and the session being marked running.
    int sessionSocketSetup() override {
        const int rc = veskConnection::sessionSocketSetup();
        if (afterSockets) afterSockets();
        return rc;
    }

private:
    // Mutable because connectInterruptible is a const override but must record.
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<int, int>> connects_;
};

// The command channel's read time-out cut to 2 seconds, so that an outage
// longer than it fits in a test.
class ShortCommandTimeoutConnection : public veskConnection {
public:
    // Stops the threads and receivers before this class is gone, as the read time-out override may
    // still be called.
    ~ShortCommandTimeoutConnection() override {
        shutdownThreads();
        shutdownReceivers();
    }

protected:
    // Only the command read channel gets the 2-second time-out; every other stream keeps the base
    // class's value.
    int readTimeoutFor(int streamType) const override {
        return streamType == kStreamCommandIn ? 2 : veskConnection::readTimeoutFor(streamType);
    }
};

class ConnectionTest : public ::testing::Test {
protected:
    // Every test starts with a connection whose window is registered under "conn-key"; tests that
    // need another subclass replace it.
    void SetUp() override { connection = newConnection("conn-key"); }
    // Stops whatever the test left running before the connection is released.
    void TearDown() override {
        if (connection) connection->stop(0);
        connection.reset();
        // Let queued main-thread work of the stopped connection drain.
        waitUntil([] { return false; }, 20);
    }

    // With the fixture's host and factory, and the window under key (none
    // without a key).
    template <class C = veskConnection>
    std::shared_ptr<C> newConnection(const QString& key) {
        // Without a key no window is attached, so window calls of such a connection are not
        // recorded by the fixture's window.
        auto c = std::make_shared<C>();
        c->setHost(&host);
        c->setReceiverFactory(&factory);
        if (!key.isEmpty()) c->setSessionWindowDelegate(&window, key);
        return c;
    }

    // Starts the fixture's connection against the streamer and waits until
    // the session runs (with this many channels connected).
    void startRunning(const FakeStreamer& streamer, size_t channels = 0) {
        // Waits for the running step first and then for the streamer to see the given number of
        // channels; with the default 0 the channel wait passes at once.
        ASSERT_TRUE(streamer.ok());
        runningRecord = recordFor(streamer.port());
        ASSERT_TRUE(connection->start(&runningRecord));
        ASSERT_TRUE(waitRunning());
        ASSERT_TRUE(streamer.waitChannels(channels, 5000));
    }

    // Polls the connection step, not a notification, so it also sees a session that got to running
    // without notifying.
    bool waitRunning(int timeoutMs = 10000) {
        return waitUntil([&] { return connection->connectionStep() == kStepRunning; }, timeoutMs);
    }
    bool waitErrors(size_t n, int timeoutMs = 10000) {
        return waitUntil([&] { return recorder.count(kError) >= n; }, timeoutMs);
    }
    // Sends a frame on the video channel and waits until the window has it.
    void sendFrame(const FakeStreamer& streamer, const QByteArray& payload) {
        // Counts pictures before sending so that only a new picture ends the wait; the cast is
        // needed because send is not const.
        const size_t before = window.pictureCount();
        ASSERT_TRUE(const_cast<FakeStreamer&>(streamer).send(1, frame(payload)));
        ASSERT_TRUE(waitUntil([&] { return window.pictureCount() > before; }, 5000));
    }
    // Video frames every 200 ms for about ms milliseconds; nothing else.
    void videoOnlyFor(const FakeStreamer& streamer, int ms) {
        // Sends one frame per 200 ms, each waited for, so 6000 ms gives 30 frames and the real
        // duration is a little longer than ms.
        for (int elapsed = 0; elapsed < ms; elapsed += 200) {
            ASSERT_NO_FATAL_FAILURE(sendFrame(streamer, "VIDEOFRM"));
            // A predicate that is never true makes waitUntil a plain timed pause.
            waitUntil([] { return false; }, 200);
        }
    }
    // Takes the number after the space in each "updateVideoNotice N" call, in call order.
    std::vector<int> notices() const {
        std::vector<int> out;
        for (const QString& call : window.callsStartingWith("updateVideoNotice "))
            out.push_back(call.section(' ', 1).toInt());
        return out;
    }
    std::vector<int> steps() const {
        std::vector<int> out;
        // Each ConnectionEstablishState notification carries its step under kEstablishStep.
        for (const auto& e : recorder.named(kState)) out.push_back(e.userInfo.value(session::notify::kEstablishStep).toInt());
        return out;
    }

    TestHost host;
    TestFactory factory;
    RecordingWindow window;
    NotificationRecorder recorder{{kError, kState, kStopped, kClose}};
    std::shared_ptr<veskConnection> connection;
    ConnectionRecord runningRecord;  // what startRunning started
};

} // namespace

TEST_F(ConnectionTest, RemoteControlRequestOnTheWireIs72Or200Bytes) {
    struct Case {
        QString cmdline;
        int size;
    } cases[] = {{"", 72}, {"--kiosk", 200}};
    for (const Case& c : cases) {
        // Each case runs on a fresh streamer; the connection is replaced at the end of the loop
        // body.
        FakeStreamer streamer({.reply = FakeStreamer::authReply(2, 0)});  // busy: stop after the exchange
        ASSERT_TRUE(streamer.ok());
        // The 40 hex digits passed here reappear as bytes 4 to 23 of the expected request head
        // below.
        ConnectionRecord record = recordFor(streamer.port(), "00112233445566778899AABBCCDDEEFF01234567");
        record.cmdline = c.cmdline;
        ASSERT_TRUE(connection->start(&record));
        ASSERT_TRUE(streamer.waitRequests(1, 10000));
        const QByteArray request = streamer.requests().front();
        ASSERT_EQ(request.size(), c.size);
        QByteArray head = QByteArray::fromHex("00020044"
                                              "00112233445566778899aabbccddeeff01234567"
                                              "04000300"   // resolution choice 1: 1024 x 768
                                              "00000136"
                                              "00000000"
                                              "0003"
                                              "0000");
        // The two request sizes differ only in the fourth byte of the head.
        if (c.size == 200) head[3] = char(0xc4);
        EXPECT_EQ(request.left(40).toHex(), head.toHex());
        // Bytes 40 to 71 hold the host's device name padded with zero bytes to 32.
        EXPECT_EQ(request.mid(40, 32), QByteArray("test-client") + QByteArray(21, '\0'));
        if (c.size == 200) {
            // The command line follows at byte 72, terminated by a zero byte.
            EXPECT_EQ(request.mid(72, 8), QByteArray("--kiosk\0", 8));
        }
        // The busy reply ends this attempt with an error; the next case then needs a connection
        // that has not been started.
        ASSERT_TRUE(waitErrors(1));
        connection->stop(0);
        connection = newConnection("conn-key");
    }
}

TEST_F(ConnectionTest, DirectSessionConnectsChannelsInOrderAndRuns) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 7));

    // Control, video, command read and write, data read and write on port + 1,
    // then audio on port + 2: the streamer tells them apart by this order.
    const auto channels = streamer.channels();
    const int ours[] = {connection->channelSocket(kStreamControl),      connection->channelSocket(kStreamVideo0),
                        connection->channelSocket(kStreamCommandIn),  connection->channelSocket(kStreamCommandOut),
                        connection->channelSocket(kStreamDataIn),     connection->channelSocket(kStreamDataOut),
                        connection->channelSocket(kStreamAudio)};
    for (size_t i = 0; i < 7; ++i) {
        // The first six channels connect to port + 1 and audio to port + 2; each peer port must be
        // the local port of the socket the connection holds for that channel.
        EXPECT_EQ(channels[i].listenerPort, streamer.port() + (i < 6 ? 1 : 2)) << i;
        EXPECT_EQ(channels[i].peerPort, localPort(ours[i])) << i;
    }
    EXPECT_EQ(connection->authenSocket(), -1);  // closed after the check

    const auto calls = window.calls();
    // The window hears of the session in this order, and nothing else before the first picture.
    const std::vector<QString> expectedCalls = {"setIC", "updateSessionState 1",
                                                "startRemoteSessionWindowWithSize 1 1024x768",
                                                "startRemoteVideoView"};
    EXPECT_EQ(calls, expectedCalls);
    EXPECT_EQ(host.runningCount(), 1);
    EXPECT_EQ(connection->features().enableCommandChannel, 1);

    // The default frame rate goes out on the command write channel first.
    const QByteArray fps = streamer.read(3, 64, 5000);
    ASSERT_EQ(fps.size(), 64);
    const CommandMessage m = CommandMessage::fromBytes({reinterpret_cast<const uint8_t*>(fps.constData()), 64});
    EXPECT_EQ(m.type(), 2);
    // The default frame-rate message is type 2 with 15 at both offset 4 and offset 8.
    EXPECT_EQ(m.u32(4), 15u);
    EXPECT_EQ(m.u32(8), 15u);

    // Pictures reach the window delegate with the frame's bytes.
    const QByteArray start = streamer.read(1, 4, 5000);
    // Before any frame the client writes a 4-byte word on the video channel; after the first
    // picture it writes another that differs only in the first byte.
    EXPECT_EQ(start.toHex(), QByteArray("01003412"));
    ASSERT_TRUE(streamer.send(1, frame("ABCDEFGH")));
    ASSERT_TRUE(waitUntil([&] { return window.pictureCount() >= 1; }, 5000));
    EXPECT_EQ(window.pictures().front().y, QByteArray("ABCDEFGH"));
    EXPECT_EQ(streamer.read(1, 4, 5000).toHex(), QByteArray("00003412"));
    EXPECT_TRUE(waitUntil([&] { return steps().size() == 3; }, 5000));
    // Three establish-state notifications arrive, for steps 11, 12 and 13, once pictures flow.
    EXPECT_EQ(steps(), (std::vector<int>{11, 12, 13}));
    EXPECT_TRUE(connection->hasSessionStarted());

    connection->stop(0);
    EXPECT_EQ(connection->connectionStep(), kStepStopped);
    EXPECT_EQ(host.runningCount(), 0);
    const ConnectStatusRecord status = connection->connectStatusRecord();
    // A normal stop of a running session stores status 0 with the normal-quit text.
    EXPECT_EQ(status.connection_status, 0);
    EXPECT_STREQ(status.connection_ret_msg.data(), "User normal quit.");
    // The disconnect command, then every channel is closed.
    QByteArray rest = streamer.read(3, 64, 5000);
    ASSERT_EQ(rest.size(), 64);
    EXPECT_EQ(rest.left(8).toHex(), QByteArray("0000070002000000"));
    // The channels are closed only after the disconnect command was read.
    for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(streamer.waitClosed(i, 5000)) << i;
    EXPECT_EQ(recorder.count(kError), 0u);
}

TEST_F(ConnectionTest, WithoutCommandAndDataChannelsOnlyThreeSocketsConnect) {
    // This reply's capability value leaves out the command and data channels, so control, video
    // and audio connect and audio is the third channel, on port + 2.
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x002)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 3));
    const auto channels = streamer.channels();
    EXPECT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[2].listenerPort, streamer.port() + 2);
    EXPECT_EQ(connection->channelSocket(kStreamCommandIn), -1);
    EXPECT_EQ(connection->channelSocket(kStreamDataOut), -1);
}

// The connection here has no window; only the order of ports and steps is checked.
TEST_F(ConnectionTest, ConnectsRunAtTheirStepsOnTheirPorts) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_TRUE(streamer.ok());
    auto conn = newConnection<ScriptedConnection>({});
    const ConnectionRecord record = recordFor(streamer.port());
    ASSERT_TRUE(conn->start(&record));
    ASSERT_TRUE(waitUntil([&] { return conn->connectionStep() == kStepRunning; }, 10000));
    const int p = streamer.port();
    // Authentication on the base port at step 2, the control channel at step 8, the next five
    // channels at step 9, audio on port + 2 at step 10.
    const std::vector<std::pair<int, int>> expected = {
        {p, 2},     {p + 1, 8}, {p + 1, 9}, {p + 1, 9}, {p + 1, 9},
        {p + 1, 9}, {p + 1, 9}, {p + 2, 10},
    };
    EXPECT_EQ(conn->connects(), expected);
    conn->stop(0);
}

TEST_F(ConnectionTest, ChannelConnectFailureReportsItsStepAndClosesWhatWasOpened) {
    struct Case {
        int failAt;  // 1 control ... 6 data write, 7 audio
        int step;
    } cases[] = {{1, kStepControlChannel}, {2, kStepVideoChannel}, {4, kStepVideoChannel}, {7, kStepAudioChannel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
        ASSERT_TRUE(streamer.ok());
        auto conn = newConnection<ScriptedConnection>("fail-key");
        conn->failAt = c.failAt;
        NotificationRecorder errors({kError});
        const ConnectionRecord record = recordFor(streamer.port());
        ASSERT_TRUE(conn->start(&record));
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 20000));
        // The host's last mapping call gets -1 and the failing step.
        const auto mapped = host.mapped();
        ASSERT_FALSE(mapped.empty());
        EXPECT_EQ(mapped.back(), std::make_pair(-1, c.step));
        EXPECT_EQ(errors.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), 9);  // the table's index
        EXPECT_STREQ(conn->connectStatusRecord().connection_ret_msg.data(), "Core start fail.");
        // Connects 0 up to and including the refused one are recorded, so failAt 4 gives 5
        // entries.
        EXPECT_EQ(conn->connects().size(), size_t(c.failAt + 1));
        // Every socket opened before the failure is closed again.
        const size_t opened = size_t(c.failAt - 1);
        ASSERT_TRUE(streamer.waitChannels(opened, 5000));
        EXPECT_EQ(streamer.channels().size(), opened);
        for (size_t i = 0; i < opened; ++i) EXPECT_TRUE(streamer.waitClosed(i, 5000)) << i;
        for (int s : {conn->channelSocket(kStreamControl), conn->channelSocket(kStreamVideo0), conn->channelSocket(kStreamCommandIn),
                      conn->channelSocket(kStreamCommandOut), conn->channelSocket(kStreamDataIn), conn->channelSocket(kStreamDataOut), conn->channelSocket(kStreamAudio)})
            EXPECT_EQ(s, -1);
        // No video receiver is ever created when set-up fails.
        EXPECT_EQ(factory.videosCreated.load(), 0);
        conn->stop(28);
    }
}

TEST_F(ConnectionTest, ManyFailingChannelsGiveExactlyOneErrorReport) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 7));

    // Readers on every channel, as the receivers would be.
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    // Four threads, one per kind of transfer (audio read, control read, data receive, control
    // send), each loop until the transfer returns 0.
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            char buffer[64];
            int n = 1;
            while (n != 0) {
                switch (i) {
                case 0: n = connection->readAudioData(buffer, 16); break;
                case 1: n = connection->readControlData(buffer, 12); break;
                case 2: n = int(connection->recvZRData().size()); break;
                default: n = connection->sendControlData(buffer, 12); break;
                }
            }
            ++failed;
        });
    }
    // Closing every channel on the streamer's side makes all four transfers fail at nearly the
    // same time.
    streamer.closeChannels();
    for (auto& t : readers) t.join();
    ASSERT_TRUE(waitErrors(1));
    waitUntil([] { return false; }, 300);  // room for a second report, if there were one
    const auto errors = recorder.named(kError);
    ASSERT_EQ(errors.size(), 1u);
    // Code 6 with the connection's key and no sender object, however many channels failed.
    EXPECT_EQ(errors.front().userInfo.value(session::notify::kErrorCode).toInt(), 6);
    EXPECT_EQ(errors.front().userInfo.value(session::notify::kKey).toString(), QString("conn-key"));
    EXPECT_EQ(errors.front().object, nullptr);
    EXPECT_TRUE(connection->streamError());
    const ConnectStatusRecord status = connection->connectStatusRecord();
    // A dropped connection stores status 1, return code 6 and the drop text.
    EXPECT_EQ(status.connection_status, 1);
    EXPECT_EQ(status.connection_ret_code, 6);
    EXPECT_STREQ(status.connection_ret_msg.data(), "Connection drop.");

    // Every later transfer returns 0 without touching a socket.
    char b[4];
    EXPECT_EQ(connection->readAudioData(b, 4), 0);
    EXPECT_EQ(connection->sendToken(0x12340000, 0), 0);

    // Stopping with the same code adds no second report.
    connection->stop(6);
    EXPECT_EQ(recorder.count(kError), 1u);
}

TEST_F(ConnectionTest, StreamErrorWhileTheReceiversStartIsReportedOnce) {
    // The streamer drops the channels right after they connected, and the
    // video receiver has failed before the session is marked running.
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x002)});
    ASSERT_TRUE(streamer.ok());
    auto conn = newConnection<ScriptedConnection>("early-key");
    // Runs on the connection's set-up thread once all three sockets are connected: it waits until
    // the streamer has them and drops them at once.
    conn->afterSockets = [&] {
        streamer.waitChannels(3, 5000);
        streamer.closeChannels();
    };
    factory.waitForVideoEnd = true;
    const ConnectionRecord record = recordFor(streamer.port());
    ASSERT_TRUE(conn->start(&record));
    ASSERT_TRUE(waitErrors(1, 15000));
    waitUntil([] { return false; }, 300);
    const auto errors = recorder.named(kError);
    ASSERT_EQ(errors.size(), 1u);
    // Still a single report, with code 6 and the key of this connection.
    EXPECT_EQ(errors.front().userInfo.value(session::notify::kErrorCode).toInt(), 6);
    EXPECT_EQ(errors.front().userInfo.value(session::notify::kKey).toString(), QString("early-key"));
    // The error does not move the step back; the session still counts as running.
    EXPECT_EQ(conn->connectionStep(), kStepRunning);
    conn->stop(6);
}

TEST_F(ConnectionTest, StopTwiceDoesNothingTheSecondTime) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer));
    connection->stop(0);
    connection->stop(0);
    // The second stop posts no second RemoteSessionStopped; the one posted names the connection as
    // sender.
    EXPECT_EQ(recorder.count(kStopped), 1u);
    EXPECT_EQ(recorder.named(kStopped).front().object, connection.get());
    EXPECT_EQ(host.runningCount(), 0);
    const auto calls = window.calls();
    // The window's last call sets the session state to 0.
    EXPECT_EQ(calls.back(), QString("updateSessionState 0"));
}

TEST_F(ConnectionTest, CancellingWhileConnectingStoresUserCancel) {
    // The streamer takes the request and never answers, so the connection stays at the step that
    // waits for the reply.
    FakeStreamer streamer({.reply = {}, .answerAuth = false});
    ASSERT_TRUE(streamer.ok());
    const ConnectionRecord record = recordFor(streamer.port());
    ASSERT_TRUE(connection->start(&record));
    ASSERT_TRUE(streamer.waitRequests(1, 10000));
    ASSERT_TRUE(waitUntil([&] { return connection->connectionStep() == kStepAuthRecv; }, 5000));
    connection->stop(0);
    const ConnectStatusRecord status = connection->connectStatusRecord();
    // Stopping before the reply stores status 1 with the cancel text, raises no error and creates
    // no video receiver.
    EXPECT_EQ(status.connection_status, 1);
    EXPECT_STREQ(status.connection_ret_msg.data(), "User cancel connecting.");
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(recorder.count(kError), 0u);
    EXPECT_EQ(factory.videosCreated.load(), 0);
}

TEST_F(ConnectionTest, HandshakeFailuresGiveTheirCodesAndTexts) {
    // A reply announcing 1617 bytes of body gives the same read/write failure as a malformed one.
    QByteArray tooLong = FakeStreamer::rawReply(0, 1617, QByteArray(1617, '\0'));
    struct Case {
        QByteArray reply;
        uint8_t pwRequire;
        int mappedCode;       // what ConnectionErrorNotification carries
        const char* text;
    } cases[] = {
        {FakeStreamer::authReply(1, 0), 0, 3, "Authentication fail:"},
        {FakeStreamer::authReply(2, 0), 0, 4, "Authentication fail: busy."},
        {FakeStreamer::authReply(3, 0), 0, 7, "Authentication fail: feature not support."},
        {FakeStreamer::authReply(15, 0), 0, 5, "Authentication fail: wait for admin elevation."},
        {FakeStreamer::authReply(99, 0), 0, 5, "Authentication fail: unknown."},
        {tooLong, 0, 8, "Authentication fail: read/write fail."},
        {FakeStreamer::rawReply(5, 40, QByteArray(40, '\0')), 0, 8, "Authentication fail: read/write fail."},
        // Native resolution asked for and none returned: code 3.
        {FakeStreamer::authReply(0, 0x136, 0), 0, 7, "Authentication fail: feature not support."},
    };
    // SCOPED_TRACE(index++) runs first in the body, so inside the body index counts cases from 1.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        FakeStreamer streamer({.reply = c.reply});
        ASSERT_TRUE(streamer.ok());
        auto conn = newConnection("auth-key");
        NotificationRecorder errors({kError});
        ConnectionRecord record = recordFor(streamer.port());
        record.pw_require = c.pwRequire;
        // Only the eighth case, the reply without a native resolution, asks for resolution 2.
        if (index == 8) record.resolution = 2;
        ASSERT_TRUE(conn->start(&record));
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 10000));
        EXPECT_EQ(errors.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), c.mappedCode);
        EXPECT_STREQ(conn->connectStatusRecord().connection_ret_msg.data(), c.text);
        EXPECT_EQ(conn->connectStatusRecord().connection_status, 1);
        // The authentication socket is closed after every failed handshake.
        EXPECT_EQ(conn->authenSocket(), -1);
        // The fourth case, the elevation-wait reply, also sets smooth mode 2 with 30 retries.
        if (index == 4) {
            EXPECT_EQ(conn->smoothConnMode.load(), 2);
            EXPECT_EQ(conn->smoothRetryCount.load(), 30);
        }
        // Each case stops its own connection before the next streamer starts.
        conn->stop(0);
    }
}

TEST_F(ConnectionTest, WrongCodeBecomes23WhenTheRecordNeedsAnAccount) {
    // Without a prompt the wrong code is raised; its message index 3 turns
    // into 23 for a record that needs an operating-system account.
    FakeStreamer streamer({.reply = FakeStreamer::authReply(1, 0)});
    ASSERT_TRUE(streamer.ok());
    ConnectionRecord record = recordFor(streamer.port());
    // A record with pw_require 4; the wrong-code reply then yields message index 23 instead of 3.
    record.pw_require = 4;
    ASSERT_TRUE(connection->start(&record));
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(recorder.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), 23);
    // A prompt of kind 1 is still asked of the host, which here does not open one.
    EXPECT_EQ(host.prompts(), std::vector<int>{1});
}

TEST_F(ConnectionTest, UnreachableStreamer) {
    int port = 0;
    {
        // The streamer is destroyed at the end of this block, so its port has no listener when the
        // connection starts.
        FakeStreamer gone({});
        port = gone.port();
    }
    const ConnectionRecord record = recordFor(port);
    ASSERT_TRUE(connection->start(&record));
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(recorder.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), 2);  // step 2 -> index 2
    EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Unreachable.");
    // The host's mapping gets -1 and step 2, the authentication connect.
    EXPECT_EQ(host.mapped().back(), std::make_pair(-1, 2));
}

TEST_F(ConnectionTest, WrongSecurityCodeOpensThePromptInsteadOfAnError) {
    // With the prompt opening, a wrong code leads to a prompt of kind 1 and no error notification.
    host.promptOpens = true;
    FakeStreamer streamer({.reply = FakeStreamer::authReply(1, 0)});
    ASSERT_TRUE(streamer.ok());
    const ConnectionRecord record = recordFor(streamer.port());
    ASSERT_TRUE(connection->start(&record));
    ASSERT_TRUE(waitUntil([&] { return !host.prompts().empty(); }, 10000));
    EXPECT_EQ(host.prompts(), std::vector<int>{1});
    EXPECT_EQ(recorder.count(kError), 0u);

    // Confirming hashes the typed code into the record and starts again.
    connection->didEndInputPassword(true, "1234", false);
    // Confirming starts a second attempt whose request carries, in bytes 4 to 23, the value
    // derived from the typed "1234".
    ASSERT_TRUE(streamer.waitRequests(2, 10000));
    const QByteArray again = streamer.requests()[1];
    EXPECT_EQ(again.mid(4, 20).toHex(), QByteArray("7110eda4d09e062aa5e4a390b0a572ac0d2c0220"));

    // Dismissing the prompt closes the window: one StreamWindowClose with this key and exit code
    // 1.
    connection->didEndInputPassword(false, {}, false);
    const auto closes = recorder.named(kClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes.front().userInfo.value(session::notify::kKey).toString(), QString("conn-key"));
    EXPECT_EQ(closes.front().userInfo.value(session::notify::kExitCode).toInt(), 1);
}

TEST_F(ConnectionTest, MissingSecurityCodeStopsRemoteButNotChat) {
    // The record below has no stored code.
    FakeStreamer streamer({.reply = FakeStreamer::rawReply(26, 1, QByteArray(1, '\0'))});
    ASSERT_TRUE(streamer.ok());
    host.promptOpens = true;
    ConnectionRecord record = recordFor(streamer.port(), QString());
    ASSERT_TRUE(connection->start(&record));
    ASSERT_TRUE(waitUntil([&] { return !host.prompts().empty(); }, 10000));
    // For remote control the missing code opens a prompt of kind -4 before any request is sent.
    EXPECT_EQ(host.prompts(), std::vector<int>{-4});
    EXPECT_TRUE(streamer.requests().empty());
    EXPECT_EQ(recorder.count(kError), 0u);
    connection->stop(0);

    // A chat session goes on without a stored code, with the account digest.
    auto chat = newConnection("chat-key");
    // The same record as a chat session goes ahead on the same streamer.
    record.sessionType = 1;
    ASSERT_TRUE(chat->start(&record));
    ASSERT_TRUE(streamer.waitRequests(1, 10000));
    const QByteArray request = streamer.requests().front();
    // The chat request is 1560 bytes: a 4-byte head, 20 bytes of account digest, then a JSON text
    // ended by a zero byte.
    ASSERT_EQ(request.size(), 1560);
    EXPECT_EQ(request.left(4).toHex(), QByteArray("001b0614"));
    const handshake::Digest digest = handshake::accountDigest(record, host.accountUserName(), host.accountPassword());
    EXPECT_EQ(request.mid(4, 20), QByteArray(reinterpret_cast<const char*>(digest.data()), 20));
    // Constructing from a char pointer stops at the first zero byte, so only the JSON text is
    // compared.
    const QByteArray json = QByteArray(request.constData() + 24);
    EXPECT_EQ(json, QByteArray(R"({"deviceName":"test-client","displayName":"Desk Tester",)"
                               R"("uuid":"0123456789abcdef0123456789abcdef","qnid":"Tester@Example.com","version":"1.2.3"})"));
    EXPECT_TRUE(waitUntil([&] { return chat->isSessionRunning(); }, 10000));
    chat->stop(0);
}

TEST_F(ConnectionTest, CommandChannelMessagesFromTheStreamer) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x010)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 5));  // control, video, command x2, audio
    // Indices in the streamer's channel order: control 0, video 1, command read 2, command write
    // 3, audio 4.
    const size_t cmdRead = 2, cmdWrite = 3;
    ASSERT_EQ(streamer.read(cmdWrite, 64, 5000).size(), 64);  // default frame rate

    auto send = [&](const CommandMessage& m) {
        return streamer.send(cmdRead, QByteArray(reinterpret_cast<const char*>(m.data()), 64));
    };
    // A client-information request is answered on the write channel.
    CommandMessage info(6);
    // A type-6 request is answered on the write channel: the first 12 bytes echo the request, and
    // from byte 12 the client's uuid follows with a zero terminator.
    info.setU32(4, 0);
    info.setU32(8, 77);
    ASSERT_TRUE(send(info));
    const QByteArray answer = streamer.read(cmdWrite, 64, 5000);
    ASSERT_EQ(answer.size(), 64);
    EXPECT_EQ(answer.left(12), QByteArray(reinterpret_cast<const char*>(info.data()), 12));
    EXPECT_EQ(QByteArray(answer.constData() + 12), QByteArray("0123456789abcdef0123456789abcdef"));

    // Type 18 carries the backend session id as two 32-bit halves at offsets 12 and 16; 1 ×
    // 4294967296 + 2 gives "4294967298".
    CommandMessage id(18);
    id.setU32(12, 1);
    id.setU32(16, 2);
    ASSERT_TRUE(send(id));
    EXPECT_TRUE(waitUntil([&] { return connection->backendSessionID() == "4294967298"; }, 5000));

    // This type-7 message has the 16-bit field at offset 0 set to 1, and no forceDisconnect
    // follows it.
    CommandMessage skipped(7);
    skipped.setU16(0, 1);
    ASSERT_TRUE(send(skipped));
    // Type 17 with 5 and 1 sets smooth mode 3 with 1000 retries.
    CommandMessage reboot(17);
    reboot.setU32(4, 5);
    reboot.setU32(8, 1);
    ASSERT_TRUE(send(reboot));
    EXPECT_TRUE(waitUntil([&] { return connection->smoothConnMode.load() == 3; }, 5000));
    EXPECT_EQ(connection->smoothRetryCount.load(), 1000);
    EXPECT_TRUE(window.callsStartingWith("forceDisconnect").empty());  // the reserved one was skipped

    // Type 4 with 1 reaches the window as a cursor blending capability of 1.
    CommandMessage cap(4);
    cap.setU32(4, 1);
    ASSERT_TRUE(send(cap));
    EXPECT_TRUE(waitUntil([&] {
        const auto calls = window.calls();
        return std::find(calls.begin(), calls.end(), QString("setRemoteCursorBlendingCap 1")) != calls.end();
    }, 5000));

    // The streamer's reports reach the window as typed calls, in the order they came.
    struct Report {
        uint16_t type;
        uint32_t p1, p2;
        QString call;
    } reports[] = {{25, 2, 0, "updateUACStatus 2"},
                   {17, 6, 2, "streamerClientCountChanged"},
                   {17, 4, 0, "streamerNoControl"},
                   {25, 1, 0, "updateUACStatus 1"}};
    // Each report is sent as type plus two 32-bit values at offsets 4 and 8; the expected calls
    // are collected in sending order.
    std::vector<QString> expected;
    for (const Report& r : reports) {
        CommandMessage m(r.type);
        m.setU32(4, r.p1);
        m.setU32(8, r.p2);
        ASSERT_TRUE(send(m));
        expected.push_back(r.call);
    }
    const auto reported = [&] {
        std::vector<QString> out;
        for (const QString& c : window.calls())
            if (c.startsWith("updateUACStatus") || c.startsWith("streamer")) out.push_back(c);
        return out;
    };
    EXPECT_TRUE(waitUntil([&] { return reported().size() >= expected.size(); }, 5000));
    EXPECT_EQ(reported(), expected);
    // After these reports the connection is in multi-session mode.
    EXPECT_TRUE(connection->streamerMultiSessionMode.load());

    // A plain type-7 message, without the field at offset 0 set, forces the window to disconnect
    // once.
    ASSERT_TRUE(send(CommandMessage(7)));
    EXPECT_TRUE(waitUntil([&] { return window.callsStartingWith("forceDisconnect").size() == 1; }, 5000));

    // Cursor hide: start/stop first, then hide with 0.
    ASSERT_EQ(connection->sendCursorHide(true), 64);
    // Each 64-byte command is read as its first 8 bytes and the remaining 56.
    EXPECT_EQ(streamer.read(cmdWrite, 8, 5000).toHex(), QByteArray("00000d0000000000"));
    streamer.read(cmdWrite, 56, 5000);
    EXPECT_EQ(streamer.read(cmdWrite, 8, 5000).toHex(), QByteArray("0000030000000000"));
    streamer.read(cmdWrite, 56, 5000);

    // The streamer leaving ends the session with one error.
    ASSERT_TRUE(send(CommandMessage(8)));
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(recorder.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), 6);
    // The window hears of it too, once.
    ASSERT_TRUE(waitUntil([&] { return !window.callsStartingWith("connectionError").empty(); }, 5000));
    EXPECT_EQ(window.callsStartingWith("connectionError"), std::vector<QString>{"connectionError 6"});
}

// The stop lets what is queued leave, the disconnect last, before the
// channels go down.
TEST_F(ConnectionTest, QueuedCommandsAndTheDisconnectLeaveBeforeTheChannelsClose) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x010)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 5));  // control, video, command x2, audio
    const size_t cmdWrite = 3;
    // Reads the next 64-byte command from the write channel and parses it.
    auto next = [&] {
        const QByteArray bytes = streamer.read(cmdWrite, 64, 5000);
        return CommandMessage::fromBytes({reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())});
    };
    EXPECT_EQ(next().type(), CommandMessage::kFrameRate);  // the default

    // Each send returns the 64 bytes it queued; the stop follows at once.
    ASSERT_EQ(connection->sendFps(8), 64);
    ASSERT_EQ(connection->sendSwitchMonitor(3), 64);
    ASSERT_EQ(connection->sendBlankScreen(true), 64);
    connection->stop(0);

    // The three queued commands come out in the order they were sent.
    const CommandMessage fps = next();
    EXPECT_EQ(fps.type(), CommandMessage::kFrameRate);
    EXPECT_EQ(fps.u32(4), 8u);
    const CommandMessage monitor = next();
    EXPECT_EQ(monitor.type(), CommandMessage::kSessionRequest);
    EXPECT_EQ(monitor.u32(4), CommandMessage::kSwitchMonitor);
    EXPECT_EQ(monitor.u32(8), 3u);
    const CommandMessage blank = next();
    EXPECT_EQ(blank.u32(4), CommandMessage::kBlankScreen);
    EXPECT_EQ(blank.u32(8), 1u);
    // The disconnect comes last, with 2 at offset 4.
    const CommandMessage bye = next();
    EXPECT_EQ(bye.type(), CommandMessage::kDisconnect);
    EXPECT_EQ(bye.u32(4), 2u);
    // Nothing is sent once the session has stopped.
    EXPECT_EQ(connection->sendFps(15), 0);
}

TEST_F(ConnectionTest, RepeatedStartAndStopLeavesNothingBehind) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_TRUE(streamer.ok());
    const ConnectionRecord record = recordFor(streamer.port());
    size_t pictures = 0;
    // 100 start-stop rounds on one connection and one streamer; channel indices of a round start
    // at the number of channels seen before it.
    for (int i = 0; i < 100; ++i) {
        const size_t base = streamer.channels().size();
        // A stop detaches the window; whoever starts again attaches it.
        connection->setSessionWindowDelegate(&window, "conn-key");
        ASSERT_TRUE(connection->start(&record)) << i;
        // Stop at a different point of the set-up each time, and sometimes
        // only once pictures flow (with a decoder waiting in a hand-off).
        if (i % 4 == 0) {
            ASSERT_TRUE(waitRunning()) << i;
            ASSERT_TRUE(streamer.waitChannels(base + 7, 5000)) << i;
            ASSERT_TRUE(streamer.send(base + 1, frame("12345678")));
            ASSERT_TRUE(waitUntil([&] { return window.pictureCount() > pictures; }, 5000)) << i;
            pictures = window.pictureCount();
            streamer.send(base + 1, frame("abcdefgh"));
        } else {
            // The other rounds stop after 0 to 6 ms, at varying points of the set-up.
            waitUntil([] { return false; }, i % 7);
        }
        connection->stop(0);
    }
    // After all rounds the host counts no running session, no error was raised and every round
    // posted one stopped notification.
    EXPECT_EQ(host.runningCount(), 0);
    EXPECT_EQ(recorder.count(kError), 0u);
    EXPECT_EQ(recorder.count(kStopped), 100u);
}

// A name server that does not answer holds up neither the stop nor the end of
// the connection, and the look-up that is left behind ends by itself later.
TEST_F(ConnectionTest, StoppingDuringAStalledNameLookUpWaitsForNothing) {
    // Name look-ups block in the resolver until release is called.
    testsupport::StalledResolver resolver;
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_TRUE(streamer.ok());
    ConnectionRecord record = recordFor(streamer.port());
    record.address = "stalled.test";
    ASSERT_TRUE(connection->start(&record));
    // The connection is inside the look-up of "stalled.test" when it is stopped.
    ASSERT_TRUE(resolver.waitEntered());

    connection->stop(0);
    EXPECT_EQ(connection->connectionStep(), kStepStopped);
    // Releasing the connection must not wait for the look-up either; returned() still 0 shows the
    // look-up is still blocked.
    connection.reset();
    EXPECT_EQ(resolver.returned(), 0) << "the stop or the end of the connection waited for the look-up";
    // No request reached the streamer, as the address was never resolved.
    EXPECT_TRUE(streamer.requests().empty());
    // Releasing the resolver lets the abandoned look-up end after the connection is gone.
    resolver.release();
}

// After an outage the data of one channel can come back long after the
// others' (TCP's retransmission back-off): a channel quiet for longer than its
// read time-out lives on while other channels receive, and once nothing comes
// on any channel the session still ends.
TEST_F(ConnectionTest, AQuietCommandChannelLivesWhileVideoFlowsAndTheSessionEndsWhenAllIsQuiet) {
    // Replaces the fixture's unstarted connection with one whose command read channel times out
    // after 2 seconds.
    connection = newConnection<ShortCommandTimeoutConnection>("conn-key");
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 7));

    // Three of the command channel's time-outs with video only.
    ASSERT_NO_FATAL_FAILURE(videoOnlyFor(streamer, 6000));
    EXPECT_EQ(recorder.count(kError), 0u);
    EXPECT_EQ(connection->connectionStep(), kStepRunning);

    // Once the video frames stop, nothing arrives on any channel and the session ends with code 6.
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(recorder.named(kError).front().userInfo.value(session::notify::kErrorCode).toInt(), 6);
}

// A link that carries nothing for a while is shown as interrupted over the
// picture (the picture freezes meanwhile), and the notice goes once data
// flows again.
TEST_F(ConnectionTest, AnInterruptedLinkIsNoticedOverThePictureUntilDataFlowsAgain) {
    FakeStreamer streamer({.reply = FakeStreamer::authReply(0, 0x136)});
    ASSERT_NO_FATAL_FAILURE(startRunning(streamer, 7));
    const int interrupted = media::VideoNotice::LinkInterrupted;

    // Before the first picture the window shows its loading screen instead.
    waitUntil([] { return false; }, veskConnection::kLinkQuietMs + 1000);
    EXPECT_TRUE(notices().empty());

    // Frames every 200 ms for twice the quiet period keep the link from being shown as
    // interrupted.
    ASSERT_NO_FATAL_FAILURE(videoOnlyFor(streamer, 2 * veskConnection::kLinkQuietMs));
    EXPECT_TRUE(notices().empty());
    EXPECT_FALSE(connection->isLinkInterrupted());

    // After the frames stop, a quiet period passes and exactly one LinkInterrupted notice reaches
    // the window.
    ASSERT_TRUE(waitUntil([&] { return !notices().empty(); }, 10000));
    EXPECT_EQ(notices(), std::vector<int>{interrupted});
    EXPECT_TRUE(connection->isLinkInterrupted());

    // One new frame makes the window get a None notice and clears the interrupted state, with no
    // error raised.
    ASSERT_NO_FATAL_FAILURE(sendFrame(streamer, "AGAIN..."));
    ASSERT_TRUE(waitUntil([&] { return notices().size() == 2; }, 5000));
    EXPECT_EQ(notices(), (std::vector<int>{interrupted, media::VideoNotice::None}));
    EXPECT_FALSE(connection->isLinkInterrupted());
    EXPECT_EQ(recorder.count(kError), 0u);
}
