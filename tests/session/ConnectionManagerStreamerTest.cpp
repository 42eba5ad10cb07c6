// The connection manager against fielddesk-test-streamer on loopback: a LAN
// record connects and shows pictures, failures reach the user with their
// mapped message, the retry rules, window close and sleep.

#include "app/ErrorMessage.h"
#include "e2e/StreamerProcess.h"
#include "platform/MarkerFiles.h"
#include "platform/SharedExtensions.h"
#include "session/ConnectionManager.h"
#include "session/ConnectionManagerFakes.h"
#include "session/SessionFakes.h"
#include "session/veskConnection.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTimer>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace session;
using namespace sessiontest;
using e2e::StreamerProcess;
using testsupport::waitUntil;

namespace {

const QString kError = session::notify::ConnectionError;
const QString kMenuOff = session::notify::MenuItemStreamOffState;

using testsupport::taskCount;

// A loopback port with nobody listening on it.
int deadPort() {
    // Binding with port zero lets the kernel choose a free port. getsockname reads that port back,
    // and closing the socket leaves it with no listener.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Creates the marker folder as owner read-write-execute, with read and execute for group and
// others. It then writes "1" to the marker file to allow retries, or removes the file to forbid
// them.
void setAutoReconnect(bool on) {
    const QString dir = platform::markers::folder();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                   QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    const QString path = dir + "/" + ConnectionManager::kAutoReconnectMarker;
    if (on)
        ASSERT_TRUE(testsupport::writeFile(path, "1"));
    else
        QFile::remove(path);
}

// Each test owns one manager built on the recording delegate and the test host. Streamers are
// separate processes started per test.
class ManagerWithStreamer : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread count before any session is the bar that TearDown checks against.
        baselineTasks = taskCount();
        // Clears the marker so a retry setting cannot carry over from another test.
        setAutoReconnect(false);
    }
    void TearDown() override {
        // Destroying the manager first is what lets session threads end before the count is
        // checked.
        manager.reset();
        setAutoReconnect(false);
        // Every thread a session started has ended once the manager is gone.
        EXPECT_TRUE(waitUntil([&] { return taskCount() <= baselineTasks; }, 20000))
            << taskCount() << " threads, " << baselineTasks << " before";
    }

    std::unique_ptr<StreamerProcess> startStreamer() {
        QString error;
        auto s = StreamerProcess::start({"--size", "320x240"}, &error);
        // On failure the error is recorded and null is returned, so the caller's ASSERT ends the
        // test.
        if (!s) ADD_FAILURE() << error.toStdString();
        return s;
    }

    ConnectionRecord lanRecord(int port, const QString& uuid) {
        // Every record uses the same hashed password. The uuid is the key these tests later pass
        // to entryForKey.
        ConnectionRecord r = recordFor(port, transport::hashPassword("fielddesk"));
        r.uuid = uuid;
        return r;
    }

    void makeManager() { manager = std::make_unique<ConnectionManager>(world.delegate(), &host); }

    CountingWindow* windowOf(const QString& key) {
        connectionEntry* e = manager->entryForKey(key);
        return e ? static_cast<CountingWindow*>(e->windowController) : nullptr;
    }

    // Being in the running step is not enough. At least 5 pictures must have reached the window,
    // so frames really flowed.
    bool running(const QString& key) {
        connectionEntry* e = manager->entryForKey(key);
        return e && e->ic->connectionStep() == kStepRunning && windowOf(key) && windowOf(key)->pictures >= 5;
    }

    // Counts ConnectionError notifications for one key. These are separate from world.errors,
    // which holds only what was shown to the user.
    size_t errorsFor(const QString& key) const {
        size_t n = 0;
        for (const auto& e : recorder.named(kError))
            if (e.userInfo.value(session::notify::kKey).toString() == key) ++n;
        return n;
    }

    int baselineTasks = 0;
    TestHost host;
    ManagerWorld world;
    OfflineAgent agent;
    NotificationRecorder recorder{{kError, kMenuOff}};
    std::unique_ptr<ConnectionManager> manager;
};

} // namespace

// The close notification is handled before post returns: the count is zero on the next line, with
// no waiting.
TEST_F(ManagerWithStreamer, LanRecordRunsShowsPicturesAndEndsWithItsWindow) {
    auto streamer = startStreamer();
    ASSERT_TRUE(streamer);
    makeManager();
    ASSERT_TRUE(manager->addConnection(lanRecord(streamer->port(), "lan-1"), &agent));
    ASSERT_TRUE(waitUntil([&] { return running("lan-1"); }, 30000)) << streamer->log().toStdString();
    connectionEntry* e = manager->entryForKey("lan-1");
    EXPECT_TRUE(e->started);
    EXPECT_EQ(manager->getCurrentConnectionCount(), 1);

    platform::NotificationCenter::shared().post(session::notify::StreamWindowClose, nullptr,
                                                {{session::notify::kKey, "lan-1"}, {session::notify::kExitCode, 0}});
    EXPECT_EQ(manager->getCurrentConnectionCount(), 0);
    EXPECT_EQ(recorder.count(kMenuOff), 1u);
    EXPECT_TRUE(world.open.empty());
    EXPECT_TRUE(world.errors.empty());
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= baselineTasks + 1; }, 20000));  // QProcess may keep one
}

// The no-marker and marker passes use different keys, so the second pass cannot find the first
// pass's entry.
TEST_F(ManagerWithStreamer, DeadAddressFailsWithTheMappedMessageEvenWithRetriesAllowed) {
    makeManager();
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "auto-reconnect marker" : "no marker");
        setAutoReconnect(marker);
        world.errors.clear();
        const QString key = marker ? "dead-2" : "dead-1";
        // The main thread keeps turning while the attempt fails elsewhere.
        int ticks = 0;
        // The 1 ms timer counts turns of the main event loop, which show it was not blocked while
        // the attempt failed.
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(1);
        ASSERT_TRUE(manager->addConnection(lanRecord(deadPort(), key), &agent));
        // Nothing is reported before addConnection returns, because the attempt runs
        // asynchronously.
        EXPECT_TRUE(world.errors.empty());
        ASSERT_TRUE(waitUntil([&] { return !world.errors.empty(); }, 30000));
        EXPECT_GT(ticks, 0);
        EXPECT_EQ(world.errors[0].key, key);
        // The connection mapped its failure through the error table.
        ASSERT_FALSE(host.mapped().empty());
        // host.mapped() records each code and step the connection mapped. The index shown to the
        // user must match the table's mapping of the last pair.
        const auto [code, step] = host.mapped().back();
        EXPECT_EQ(world.errors[0].index, app::ErrorMessage::mapErrCode(code, step));
        // Never shown a picture: no retry, the entry is gone.
        EXPECT_EQ(manager->getCurrentConnectionCount(), 0);
        EXPECT_EQ(world.errors.size(), 1u);
    }
}

TEST_F(ManagerWithStreamer, WithoutTheMarkerALostSessionIsNotRetried) {
    auto streamer = startStreamer();
    ASSERT_TRUE(streamer);
    makeManager();
    manager->addConnection(lanRecord(streamer->port(), "lost-1"), &agent);
    ASSERT_TRUE(waitUntil([&] { return running("lost-1"); }, 30000)) << streamer->log().toStdString();
    // Killing the streamer drops a session that had shown pictures. Without the marker it yields
    // exactly one report, and the entry is removed.
    streamer->kill();
    ASSERT_TRUE(waitUntil([&] { return !world.errors.empty(); }, 30000));
    EXPECT_EQ(manager->getCurrentConnectionCount(), 0);
    EXPECT_EQ(errorsFor("lost-1"), 1u);
}

TEST_F(ManagerWithStreamer, WithTheMarkerALostSessionIsRetriedUntilTimesUp) {
    setAutoReconnect(true);
    auto streamer = startStreamer();
    ASSERT_TRUE(streamer);
    makeManager();
    manager->addConnection(lanRecord(streamer->port(), "retry-1"), &agent);
    ASSERT_TRUE(waitUntil([&] { return running("retry-1"); }, 30000)) << streamer->log().toStdString();
    streamer->kill();

    // The first failure starts the retry clock and the window shows it is
    // reconnecting; each new attempt (the streamer stays gone) fails again
    // and is retried while the time allows.
    ASSERT_TRUE(waitUntil([&] { return errorsFor("retry-1") >= 3; }, 60000));
    connectionEntry* e = manager->entryForKey("retry-1");
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->retryStartTime, 0u);
    // Failures inside the retry window post notifications but show nothing to the user.
    EXPECT_TRUE(world.errors.empty());
    ASSERT_NE(windowOf("retry-1"), nullptr);
    const auto& states = windowOf("retry-1")->states;
    EXPECT_NE(std::find(states.begin(), states.end(), 1), states.end());

    // Past the limit the next failure is shown and ends the entry.
    e->retryStartTime = platform::getCurrentTime() - (ConnectionManager::kRetryLimitSeconds + 1) * 1000u;
    ASSERT_TRUE(waitUntil([&] { return !world.errors.empty(); }, 30000));
    EXPECT_EQ(manager->getCurrentConnectionCount(), 0);
    EXPECT_EQ(world.errors[0].key, "retry-1");
}

TEST_F(ManagerWithStreamer, SleepEndsEverySessionAndEveryThread) {
    auto first = startStreamer();
    auto second = startStreamer();
    ASSERT_TRUE(first && second);
    makeManager();
    // Measured after the manager exists, so only the sessions' own threads count as extra.
    const int tasksBeforeSessions = taskCount();
    manager->addConnection(lanRecord(first->port(), "sleep-1"), &agent);
    manager->addConnection(lanRecord(second->port(), "sleep-2"), &agent);
    ASSERT_TRUE(waitUntil([&] { return running("sleep-1") && running("sleep-2"); }, 30000));
    EXPECT_GT(taskCount(), tasksBeforeSessions);

    // Sleep ends both sessions before it returns, and the menu-off notification is posted once for
    // the two of them.
    manager->prepareForSleep();
    EXPECT_EQ(manager->getCurrentConnectionCount(), 0);
    EXPECT_TRUE(world.open.empty());
    EXPECT_EQ(recorder.count(kMenuOff), 1u);
    EXPECT_TRUE(world.errors.empty());
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= tasksBeforeSessions; }, 20000))
        << taskCount() << " threads, " << tasksBeforeSessions << " before";
    // Late reports of the stopped sessions find nothing to act on.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(world.errors.empty());
}
