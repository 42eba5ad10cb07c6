// The connection manager's registry, keys, window close and the messages of
// failures before a connection starts; no streamer needed.

#include "app/ErrorMessage.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/LogSecrets.h"
#include "session/ConnectionManager.h"
#include "session/ConnectionManagerFakes.h"
#include "session/SessionFakes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace session;
using namespace sessiontest;
using testsupport::waitUntil;

namespace {

const QString kMenuOff = session::notify::MenuItemStreamOffState;
const QString kClose = session::notify::StreamWindowClose;

// A group entry: registered with its window, but nothing is started for it.
ConnectionRecord groupRecord(uint32_t sid) {
    ConnectionRecord r;
    r.name = QString("Group %1").arg(sid);
    r.cloudServerType = 1;
    r.sid = sid;
    return r;
}

} // namespace

TEST(ConnectionManagerKey, KeysNameTheComputerAndTheSessionType) {
    ConnectionRecord plain;
    plain.uuid = "U-1";
    ConnectionRecord byUid;
    byUid.setUid(QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"));
    ConnectionRecord group = groupRecord(42);
    ConnectionRecord ruxa;
    ruxa.uuid = "ignored";
    ruxa.sharedCategory = 8;
    ruxa.sharedToken = "TOKEN9";
    ConnectionRecord sharedPlain = ruxa;
    sharedPlain.sharedCategory = 3;

    struct Case {
        ConnectionRecord record;
        int sessionType;
        QString key;
    } cases[] = {
        {plain, 0, "U-1"},
        {plain, 1, "U-1_chat"},
        {plain, 2, "U-1_file"},
        {plain, 3, "U-1_cmpt"},
        {byUid, 0, "<01020304 05060708 090a0b0c 0d0e0f10>"},
        {group, 0, "42"},
        {ruxa, 0, "TOKEN9"},
        {sharedPlain, 0, "ignored"},
    };
    for (Case& c : cases) {
        c.record.sessionType = c.sessionType;
        EXPECT_EQ(ConnectionManager::createKey(c.record), c.key);
    }
}

class ConnectionManagerRegistry : public ::testing::Test {
protected:
    TestHost host;
    ManagerWorld world;
    OfflineAgent agent;
    NotificationRecorder recorder{{kMenuOff, session::notify::RefreshListPause, session::notify::UpdateRecordStatus}};
};

TEST_F(ConnectionManagerRegistry, AddRemoveAndASecondAddOnlyShowsTheWindow) {
    ConnectionManager manager(world.delegate(), &host);
    ASSERT_TRUE(manager.addConnection(groupRecord(1), &agent));
    ASSERT_TRUE(manager.addConnection(groupRecord(2), &agent));
    EXPECT_EQ(manager.getCurrentConnectionCount(), 2);
    EXPECT_EQ(world.created.size(), 2u);

    // The same computer again: no new entry or window, the window comes forward.
    const size_t shownBefore = world.shown.size();
    ASSERT_TRUE(manager.addConnection(groupRecord(1), &agent));
    EXPECT_EQ(manager.getCurrentConnectionCount(), 2);
    EXPECT_EQ(world.created.size(), 2u);
    ASSERT_EQ(world.shown.size(), shownBefore + 1);
    EXPECT_EQ(world.shown.back(), world.created[0]);
    EXPECT_EQ(recorder.count(session::notify::RefreshListPause), 3u);

    connectionEntry* e = manager.findconnectionEntry(groupRecord(1));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->conn_key, "1");
    EXPECT_EQ(e->windowController, world.created[0]);
    ASSERT_NE(e->ic, nullptr);
    EXPECT_EQ(e->ic->conn_key, "1");
    EXPECT_FALSE(e->started);

    EXPECT_TRUE(manager.removeConnection("1", true));
    EXPECT_FALSE(manager.removeConnection("1", true));
    EXPECT_EQ(manager.getCurrentConnectionCount(), 1);
    EXPECT_EQ(world.open.size(), 1u);
    EXPECT_EQ(recorder.count(kMenuOff), 0u);
    EXPECT_TRUE(manager.removeConnection("2", true));
    EXPECT_EQ(recorder.count(kMenuOff), 1u);
    EXPECT_TRUE(world.open.empty());
    // Every removal tells the application, even the one that found nothing.
    EXPECT_EQ(world.ended, (std::vector<QString>{"1", "1", "2"}));
    EXPECT_EQ(recorder.count(session::notify::UpdateRecordStatus), 2u);
}

TEST_F(ConnectionManagerRegistry, ASharedComputersTokenNeverReachesTheLog) {
    const QString token = QStringLiteral("TOKEN-4711-c0ffee");
    ConnectionRecord shared;
    shared.sharedCategory = 8;
    shared.sharedToken = token;
    ConnectionManager manager(world.delegate(), &host);
    testing::internal::CaptureStderr();
    const bool console = diagnostics::ConnectionLog::getRootLog().qalog();
    diagnostics::ConnectionLog::getRootLog().setQalog(true);
    ASSERT_TRUE(manager.addConnection(shared, &agent));
    ASSERT_TRUE(manager.addConnection(shared, &agent));  // "already created"
    diagnostics::ConnectionLog::getRootLog().setQalog(console);
    const QString stderrText = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(manager.removeConnection(token, true));

    const QString log = QString::fromUtf8(testsupport::readFile(diagnostics::ConnectionLog::getRootLog().logFolder() +
                                                                "/" + diagnostics::ConnectionLog::kLogName));
    EXPECT_TRUE(log.contains("Start connecting to token: " + platform::secrets::label(token))) << log.toStdString();
    EXPECT_FALSE(log.contains(token)) << log.toStdString();
    // The console copy names the connection by its key, which holds the token.
    EXPECT_TRUE(stderrText.contains("Connection " + platform::secrets::label(token) + ": already created"))
        << stderrText.toStdString();
    EXPECT_FALSE(stderrText.contains(token)) << stderrText.toStdString();
}

TEST_F(ConnectionManagerRegistry, WindowCloseStopsAndRemovesTheEntryMenuOffAfterTheLast) {
    ConnectionManager manager(world.delegate(), &host);
    manager.addConnection(groupRecord(7), &agent);
    manager.addConnection(groupRecord(8), &agent);
    ConnectionRecord chat = groupRecord(9);
    chat.sessionType = 1;
    manager.addConnection(chat, &agent);
    ASSERT_EQ(manager.getCurrentConnectionCount(), 3);

    auto& nc = platform::NotificationCenter::shared();
    nc.post(kClose, nullptr, {{session::notify::kKey, "7"}, {session::notify::kExitCode, 3}});
    EXPECT_EQ(manager.getCurrentConnectionCount(), 2);
    EXPECT_EQ(manager.entryForKey("7"), nullptr);
    EXPECT_EQ(recorder.count(kMenuOff), 0u);

    // A chat window closed with a non-zero exit code keeps its entry
    // (its session is over, the entry waits for the next attempt).
    nc.post(kClose, nullptr, {{session::notify::kKey, "9_chat"}, {session::notify::kExitCode, 3}});
    ASSERT_NE(manager.entryForKey("9_chat"), nullptr);
    EXPECT_FALSE(manager.entryForKey("9_chat")->started);
    EXPECT_TRUE(manager.entryForKey("9_chat")->ic->isAborted());
    nc.post(kClose, nullptr, {{session::notify::kKey, "9_chat"}, {session::notify::kExitCode, 0}});
    EXPECT_EQ(manager.entryForKey("9_chat"), nullptr);

    // An unknown key changes nothing.
    nc.post(kClose, nullptr, {{session::notify::kKey, "nobody"}});
    EXPECT_EQ(manager.getCurrentConnectionCount(), 1);

    // Without an exit code a remote-control window still ends its entry.
    nc.post(kClose, nullptr, {{session::notify::kKey, "8"}});
    EXPECT_EQ(manager.getCurrentConnectionCount(), 0);
    EXPECT_EQ(recorder.count(kMenuOff), 1u);
    EXPECT_TRUE(world.open.empty());
}

TEST_F(ConnectionManagerRegistry, NoAgentGivesErrorZeroThroughTheErrorTable) {
    ConnectionManager manager(world.delegate(), &host);
    world.holdErrors = true;
    ConnectionRecord r = recordFor(1);
    r.uuid = "no-agent";
    ASSERT_TRUE(manager.addConnection(r, nullptr));
    ASSERT_TRUE(waitUntil([&] { return !world.errors.empty(); }, 5000));
    EXPECT_EQ(world.errors[0].key, "no-agent");
    EXPECT_EQ(world.errors[0].code, 0);
    EXPECT_EQ(world.errors[0].index, app::ErrorMessage::mapErrCode(0, -1000));
    // The entry stays until the user has seen the message.
    EXPECT_EQ(manager.getCurrentConnectionCount(), 1);
    ASSERT_EQ(world.pending.size(), 1u);
    world.pending[0]();
    EXPECT_EQ(manager.getCurrentConnectionCount(), 0);
    EXPECT_EQ(recorder.count(kMenuOff), 1u);
}

TEST_F(ConnectionManagerRegistry, PicturesGoToTheWindowOfTheirDisplay) {
    ConnectionManager manager(world.delegate(), &host);
    manager.addConnection(groupRecord(3), &agent);
    connectionEntry* e = manager.entryForKey("3");
    ASSERT_NE(e, nullptr);
    auto* main = static_cast<CountingWindow*>(e->windowController);
    media::VideoPicture p;
    p.width = 16;
    p.height = 16;
    p.displayID = 1;
    e->setVideoFrame(p);  // one display shown: everything goes to the main window
    EXPECT_EQ(main->pictures, 1);

    e->initStreamWindowsFromDisplayCount(3);
    ASSERT_EQ(e->streamWindowControllers.size(), 2u);
    e->currentDisplayID = connectionEntry::kAllDisplays;
    struct Step {
        uint32_t display;
        CountingWindow* expected;
    } steps[] = {
        {5, main},  // the main window takes the first display it sees
        {6, static_cast<CountingWindow*>(e->streamWindowControllers[0])},
        {5, main},
        {7, static_cast<CountingWindow*>(e->streamWindowControllers[1])},
        {6, static_cast<CountingWindow*>(e->streamWindowControllers[0])},
    };
    for (const Step& s : steps) {
        const int before = s.expected->pictures;
        p.displayID = s.display;
        e->setVideoFrame(p);
        EXPECT_EQ(s.expected->pictures, before + 1) << "display " << s.display;
        EXPECT_EQ(s.expected->lastDisplay, s.display);
    }
    // A fourth display has no window left; display -1 is dropped.
    const int total = main->pictures;
    p.displayID = 8;
    e->setVideoFrame(p);
    p.displayID = connectionEntry::kNoDisplay;
    e->setVideoFrame(p);
    EXPECT_EQ(main->pictures, total);

    e->closeExternalDisplayWindows();
    EXPECT_EQ(world.open.size(), 1u);
}

// What a connection tells its windows reaches every window of its entry (the
// main one and those of further displays), in order, and only while the
// window still belongs to the entry; a connection error reaches them even
// after the stream error that caused it.
TEST_F(ConnectionManagerRegistry, ConnectionEventsReachEveryWindowOfTheEntry) {
    ConnectionRecord record;
    record.name = "events";
    connectionEntry entry("events", record, *world.delegate());
    entry.ic = std::make_shared<veskConnection>();
    entry.ic->setEntry(&entry);
    ASSERT_TRUE(entry.createStreamWindow());
    entry.ic->setSessionWindowDelegate(entry.windowController, entry.conn_key);
    entry.initStreamWindowsFromDisplayCount(3);
    ASSERT_EQ(entry.streamWindowControllers.size(), 2u);
    std::vector<CountingWindow*> windows{static_cast<CountingWindow*>(entry.windowController)};
    for (auto* w : entry.streamWindowControllers) windows.push_back(static_cast<CountingWindow*>(w));
    // A second entry's window hears nothing of this connection.
    connectionEntry elsewhere("elsewhere", record, *world.delegate());
    ASSERT_TRUE(elsewhere.createStreamWindow());
    auto* otherWindow = static_cast<CountingWindow*>(elsewhere.windowController);

    entry.ic->updateUACStatus(0);
    entry.ic->updateUACStatus(2);
    entry.ic->forceDisconnect();
    ASSERT_TRUE(waitUntil([&] { return windows.back()->forcedDisconnects == 1; }, 5000));
    for (CountingWindow* w : windows) {
        EXPECT_EQ(w->uacStatus, (std::vector<int>{0, 2}));
        EXPECT_EQ(w->forcedDisconnects, 1);
    }
    EXPECT_TRUE(otherWindow->uacStatus.empty());

    // The extra windows go: only the main window is told from then on.
    entry.closeExternalDisplayWindows();
    windows.resize(1);
    entry.ic->updateUACStatus(4);
    ASSERT_TRUE(waitUntil([&] { return windows[0]->uacStatus.size() == 3; }, 5000));
    EXPECT_EQ(windows[0]->uacStatus.back(), 4);

    // After a stream error only the error itself is told.
    entry.ic->handleStreamError(0);
    entry.ic->updateUACStatus(1);
    entry.ic->raiseError(6);
    ASSERT_TRUE(waitUntil([&] { return !windows[0]->errors.empty(); }, 5000));
    EXPECT_EQ(windows[0]->errors, std::vector<int>{6});
    EXPECT_EQ(windows[0]->uacStatus.size(), 3u);
    EXPECT_TRUE(otherWindow->errors.empty());
    entry.ic->setEntry(nullptr);
}
