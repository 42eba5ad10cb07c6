// The application delegate: the hub sessions talk to, launch URLs, the end of
// a URL-launched program, saved computers at start and quit, the idle check.
#include "app/AppNotifications.h"
#include "app/vesk_playerAppDelegate.h"

#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "session/RecordArchive.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>

#include <functional>
#include <memory>

using app::vesk_playerAppDelegate;
using testsupport::waitUntil;

namespace {

// Only visible message boxes among the top-level widgets count, so boxes already closed drop out.
QList<QMessageBox*> openBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
    return boxes;
}

void writeMarker(const QString& name, const QByteArray& content) {
    const QString path = platform::markers::folder() + "/" + name;
    // A failed assertion here ends only this helper, not the test that called it.
    ASSERT_TRUE(testsupport::writeFile(path, content));
    // The marker is left readable and writable by the owner only.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Providers whose answers a test sets; what is not set does nothing.
struct TestSessions : app::SessionLauncher {
    // With no hook, every record is accepted.
    bool addConnection(const session::ConnectionRecord& r) override { return add ? add(r) : true; }
    int getCurrentConnectionCount() const override { return 0; }
    std::function<bool(const session::ConnectionRecord&)> add;
};

struct TestAgent : app::AccountAgentInfo {
    // Each name getter returns what the test stored in the matching field.
    QString RuxaDisplayName() const override { return ruxa; }
    QString QLBDisplayName() const override { return qlb; }
    void setIsURLAutoConnect(bool on) override {
        if (autoConnect) autoConnect(on);
    }
    QString ruxa, qlb;
    std::function<void(bool)> autoConnect;
};

struct TestShell : app::ShellWindows {
    void showAbout() override {
        if (about) about();
    }
    void closeAbout() override {
        if (closeAboutCalled) closeAboutCalled();
    }
    void bringToFront() override {
        if (front) front();
    }
    bool showNotice(const QString& title, const QString& text) override {
        // Without a notice hook the delegate shows its own box, as TheDefaultNoticeDoesNotBlock
        // sees.
        if (!notice) return false;
        notice(title, text);
        return true;
    }
    bool askToConnect(const QString& target, std::function<void(bool)> answer) override {
        // Without an ask hook the tests see the delegate's own Yes/No box instead.
        if (!ask) return false;
        ask(target, std::move(answer));
        return true;
    }
    std::function<void()> about, closeAboutCalled, front;
    std::function<void(const QString&, const QString&)> notice;
    std::function<void(const QString&, std::function<void(bool)>)> ask;
};

class AppDelegateTest : public testing::Test {
protected:
    // Each test gets a fresh preferences file and data folder, so identifiers, limits and saved
    // computers do not carry over between tests.
    void SetUp() override {
        platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/p.conf");
        folder = testsupport::freshDir("data");
    }
    void TearDown() override {
        // Boxes a test left open are closed and their events handled. The idle marker is removed
        // and the preferences file reset before the next test.
        for (QMessageBox* box : openBoxes()) box->close();
        QApplication::processEvents();
        QFile::remove(platform::markers::folder() + "/com.quenlo-client.idletime");
        platform::Preferences::setFileForTesting({});
    }
    std::unique_ptr<vesk_playerAppDelegate> make() {
        // The clock reads now through this, so a test moves time by changing now.
        auto d = std::make_unique<vesk_playerAppDelegate>(
            vesk_playerAppDelegate::Options{folder, [this] { return now; }});
        sessions.add = [this](const session::ConnectionRecord& r) {
            connected << r;
            return true;
        };
        d->setSessionLauncher(&sessions);
        // Exits are recorded instead of ending the test program.
        d->exitApplication = [this](int status) { exits << status; };
        return d;
    }
    QString folder;
    TestSessions sessions;
    TestAgent agent;
    TestShell shell;
    // Start value of the test clock; OffSessionIdleCheckFollowsTheMarker adds to it.
    uint64_t now = 5'000'000;
    QList<session::ConnectionRecord> connected;
    QList<int> exits;
};

TEST_F(AppDelegateTest, TheHubServesSessionsWithStableIdentifiers) {
    QString firstId;
    {
        auto d = make();
        EXPECT_EQ(vesk_playerAppDelegate::sharedAppDelegate(), d.get());
        EXPECT_EQ(&session::SessionHost::shared(), d.get());
        const QVariantMap info = session::SessionHost::shared().clientInfoDict();
        // Nine keys in all; the UUID entry equals uniqueIdentifier, a 32-digit lower-case hex
        // string.
        EXPECT_EQ(info.size(), 9);
        EXPECT_EQ(info["UUID"], d->uniqueIdentifier());
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(d->uniqueIdentifier()).hasMatch());
        EXPECT_EQ(info["CLIENTHOST"], d->getHostName());
        EXPECT_EQ(info["BUNDLEID"], "com.quenlo.fielddesk");
        EXPECT_FALSE(info["APPVERSION"].toString().isEmpty());
        // Both identifiers are 16 bytes long and differ from each other.
        EXPECT_EQ(d->userSpaceUUIDData().size(), 16);
        EXPECT_EQ(d->azrsUUIDData().size(), 16);
        EXPECT_NE(d->userSpaceUUIDData(), d->azrsUUIDData());
        EXPECT_EQ(vesk_playerAppDelegate::hashPassword("1234"), transport::hashPassword("1234"));
        // An empty key gives an empty string, and an unknown key comes back unchanged.
        EXPECT_EQ(d->localizedStringForKey(""), "");
        EXPECT_EQ(d->localizedStringForKey("no such key"), "no such key");
        // Creating the delegate sets the first-use preference.
        EXPECT_TRUE(platform::Preferences::shared().boolValue("firstusedone", false));
        firstId = d->uniqueIdentifier();
        // The log names the system it runs on.
        const QByteArray log = testsupport::readFile(qEnvironmentVariable("XDG_STATE_HOME") +
                                                     "/fielddesk/Logs/QLClient.log");
        // The log is read from the state folder named by XDG_STATE_HOME.
        EXPECT_TRUE(log.contains(" OS version ")) << log.toStdString();
        EXPECT_FALSE(log.contains("macOS"));
    }
    // Destroying the delegate clears the shared pointer, and the session host no longer resolves
    // to it.
    EXPECT_EQ(vesk_playerAppDelegate::sharedAppDelegate(), nullptr);
    EXPECT_EQ(dynamic_cast<vesk_playerAppDelegate*>(&session::SessionHost::shared()), nullptr);
    auto again = make();
    // With the same preferences file, a new delegate reports the same identifier.
    EXPECT_EQ(again->uniqueIdentifier(), firstId);
}

TEST_F(AppDelegateTest, SessionCountAndDisplayName) {
    auto d = make();
    d->setSessionRunning(true);
    d->setSessionRunning(true);
    EXPECT_TRUE(d->sessionRunning());
    // Each start adds one, so two starts count 2.
    EXPECT_EQ(d->sessionCount(), 2);
    d->setSessionRunning(false);
    d->setSessionRunning(false);
    d->setSessionRunning(false);  // one stop too many must not leave a negative count
    EXPECT_EQ(d->sessionCount(), 0);
    EXPECT_FALSE(d->sessionRunning());
    d->setSessionRunning(true);
    EXPECT_EQ(d->sessionCount(), 1);

    agent.qlb = "Tech";
    agent.ruxa = "Support Team";
    d->setAccountAgent(&agent);
    session::ConnectionRecord ruxa;
    ruxa.isShared = true;
    ruxa.sharedCategory = 8;
    // A shared record of category 8 with no support team gets the QLB name. supportTeam_Exist
    // switches it to the Ruxa name, while an unshared record keeps the QLB name.
    EXPECT_EQ(d->getClientDisplayName(ruxa), "Tech");
    d->supportTeam_Exist = true;
    EXPECT_EQ(d->getClientDisplayName(ruxa), "Support Team");
    ruxa.isShared = false;
    EXPECT_EQ(d->getClientDisplayName(ruxa), "Tech");
}

TEST_F(AppDelegateTest, SessionIdleLimitComesFromThePreferenceWithinItsRange) {
    // The valid range is 0 through 604800 (seven days of seconds), both ends included; anything
    // else, or a non-integer, turns the limit off.
    const struct {
        QVariant stored;
        int32_t limit;
    } cases[] = {
        {QVariant(), 0},            // not set: off
        {600, 600},
        {7 * 24 * 3600, 7 * 24 * 3600},
        {-5, 0},                    // a negative limit would end every session at once
        {7 * 24 * 3600 + 1, 0},
        {QString("soon"), 0},       // wrong type
    };
    for (const auto& c : cases) {
        platform::Preferences::shared().remove("SessionIdleSeconds");
        if (c.stored.isValid()) platform::Preferences::shared().setValue("SessionIdleSeconds", c.stored);
        // Each case gets a fresh delegate because the limit is read when the delegate is built.
        auto d = make();
        EXPECT_EQ(d->session_idle, c.limit) << c.stored.toString().toStdString();
    }
}

TEST_F(AppDelegateTest, ACommandLineUrlConnectsAtOnceAndItsEndEndsTheProgram) {
    auto d = make();
    bool aboutClosed = false, agentTold = false;
    shell.closeAboutCalled = [&] { aboutClosed = true; };
    agent.autoConnect = [&](bool on) { agentTold = on; };
    d->setShellWindows(&shell);
    d->setAccountAgent(&agent);

    // A URL handled directly connects without asking.
    d->handleURLEvent("fielddesk://com.quenlo.remote?ip=10.0.0.5&type=1");
    ASSERT_EQ(connected.size(), 1);
    const session::ConnectionRecord& r = connected[0];
    EXPECT_EQ(r.address, "10.0.0.5");
    // The record has type 3, port 6783 and resolution 2, though the URL names type 1 and no port.
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.port, 6783);
    EXPECT_EQ(r.resolution, 2);
    EXPECT_TRUE(r.password.isEmpty());
    EXPECT_TRUE(aboutClosed);
    EXPECT_TRUE(agentTold);
    EXPECT_TRUE(d->isURLAutoConnect());
    ASSERT_TRUE(d->launchRecord());
    EXPECT_EQ(d->launchRecord()->uuid, r.uuid);

    // The session runs, another one ends: the program stays.
    d->setSessionRunning(true);
    // While a session runs, connectionEnd keeps the program; with none running, it exits with
    // status 0.
    d->connectionEnd();
    EXPECT_TRUE(exits.isEmpty());
    d->setSessionRunning(false);
    d->connectionEnd();
    EXPECT_EQ(exits, QList<int>{0});

    // showLoginControllerWindow connects to the launch record again.
    d->showLoginControllerWindow();
    // A second record goes to the launcher.
    EXPECT_EQ(connected.size(), 2);
}

TEST_F(AppDelegateTest, UrlsThatDoNotConnect) {
    auto d = make();
    QStringList notices;
    shell.notice = [&](const QString&, const QString& text) { notices << text; };
    d->setShellWindows(&shell);
    // A foreign host name, a missing ip, a port above 65535, a port with trailing text and a bad
    // name; each notice names the part at fault, in the same order.
    for (const QString url : {"fielddesk://com.example.remote?ip=10.0.0.5",
                              "fielddesk://com.quenlo.remote?port=7000&name=X",
                              "fielddesk://com.quenlo.remote?ip=10.0.0.5&port=70000",
                              "fielddesk://com.quenlo.remote?ip=10.0.0.5&port=18000x",
                              "fielddesk://com.quenlo.remote?ip=10.0.0.5&name=%C3"})
        d->handleURLEvent(url);
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_FALSE(d->isURLAutoConnect());
    EXPECT_FALSE(d->launchRecord());
    // Every link that is not opened says why.
    ASSERT_EQ(notices.size(), 5);
    EXPECT_TRUE(notices[0].contains("com.example.remote")) << notices[0].toStdString();
    EXPECT_TRUE(notices[1].contains("\"ip\"")) << notices[1].toStdString();
    EXPECT_TRUE(notices[2].contains("port"));
    EXPECT_TRUE(notices[3].contains("port"));
    EXPECT_TRUE(notices[4].contains("name"));
    // Without a URL session the end of a session does not end the program.
    d->connectionEnd();
    EXPECT_TRUE(exits.isEmpty());
    // A later start without a URL brings the program forward.
    bool forward = false;
    shell.front = [&] { forward = true; };
    d->setShellWindows(&shell);
    // An empty launch message only brings the window forward and connects nothing.
    d->handleLaunchMessage({});
    EXPECT_TRUE(forward);
    EXPECT_TRUE(connected.isEmpty());
}

// The About window comes half a second after the start; a link's question or
// a message open by then stays in view: the About window waits for them.
TEST_F(AppDelegateTest, TheAboutWindowNeverCoversTheLinksQuestionOrAMessage) {
    auto d = make();
    int abouts = 0;
    shell.about = [&] { ++abouts; };
    d->setShellWindows(&shell);
    const QString url = "fielddesk://com.quenlo.remote?ip=10.0.0.5&port=7000&name=Desk";

    // Nothing open: it shows.
    d->delayShowAbout();
    // With nothing open, delayShowAbout shows the About window at once.
    EXPECT_EQ(abouts, 1);

    // The question declined: the About window follows it.
    d->handleLaunchMessage({url, true});
    ASSERT_EQ(openBoxes().size(), 1);
    d->delayShowAbout();
    EXPECT_EQ(abouts, 1);
    openBoxes().front()->button(QMessageBox::No)->click();
    // The About window comes only after the box closes, through the event loop, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return abouts == 2; }, 5000));

    // A refused link's message, then a second one: it waits for both.
    d->handleLaunchMessage({"fielddesk://com.quenlo.remote?ip=10.0.0.5&port=0", true});
    d->handleLaunchMessage({"fielddesk://com.example.remote?ip=10.0.0.5", true});
    ASSERT_EQ(openBoxes().size(), 2);
    d->delayShowAbout();
    openBoxes().front()->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(waitUntil([] { return openBoxes().size() == 1; }, 5000));
    // With one box still open, the About window stays held back.
    EXPECT_EQ(abouts, 2);
    openBoxes().front()->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(waitUntil([&] { return abouts == 3; }, 5000));

    // The question answered yes: the session's window comes instead.
    d->handleLaunchMessage({url, true});
    ASSERT_EQ(openBoxes().size(), 1);
    d->delayShowAbout();
    openBoxes().front()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitUntil([&] { return connected.size() == 1; }, 5000));
    QApplication::processEvents();
    // Yes connects, and running the event loop brings no further About window.
    EXPECT_EQ(abouts, 3);
}

TEST_F(AppDelegateTest, AQuestionAskedThroughAHookAlsoHoldsTheAboutWindowBack) {
    auto d = make();
    int abouts = 0;
    shell.about = [&] { ++abouts; };
    std::function<void(bool)> answer;
    shell.ask = [&](const QString&, std::function<void(bool)> a) { answer = std::move(a); };
    d->setShellWindows(&shell);
    d->handleLaunchMessage({"fielddesk://com.quenlo.remote?ip=10.0.0.5", true});
    ASSERT_TRUE(answer);
    d->delayShowAbout();
    // A question held by the ask hook keeps the About window back until it is answered.
    EXPECT_EQ(abouts, 0);
    answer(false);
    // Answering shows the held-back About window at once.
    EXPECT_EQ(abouts, 1);
}

TEST_F(AppDelegateTest, AUrlFromTheDesktopHandlerAsksBeforeConnecting) {
    auto d = make();
    const QString url = "fielddesk://com.quenlo.remote?ip=10.0.0.5&port=7000&name=Desk&securitycode=s3cr3t";

    // true marks a launch from the desktop handler, which asks before connecting.
    d->handleLaunchMessage({url, true});
    EXPECT_TRUE(connected.isEmpty());
    ASSERT_EQ(openBoxes().size(), 1);
    QMessageBox* box = openBoxes().front();
    const QString shown = box->text() + box->informativeText();
    // The question shows the address, port and name but not the security code.
    EXPECT_TRUE(shown.contains(QString::fromUtf8("10.0.0.5:7000 (named \u201cDesk\u201d)"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains("s3cr3t"));
    box->button(QMessageBox::No)->click();
    ASSERT_TRUE(waitUntil([] { return openBoxes().isEmpty(); }, 5000));
    QApplication::processEvents();
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_FALSE(d->isURLAutoConnect());

    d->handleLaunchMessage({url, true});
    ASSERT_EQ(openBoxes().size(), 1);
    openBoxes().front()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitUntil([&] { return connected.size() == 1; }, 5000));
    EXPECT_EQ(connected[0].address, "10.0.0.5");
    EXPECT_EQ(connected[0].port, 7000);
    EXPECT_EQ(connected[0].name, "Desk");
    // The security code is stored only as its hash, the same one hashPassword makes.
    EXPECT_EQ(connected[0].password, transport::hashPassword("s3cr3t"));
    EXPECT_TRUE(d->isURLAutoConnect());

    // An unanswered question closes with the other dialogs when the user is idle.
    d->handleLaunchMessage({url, true});
    ASSERT_EQ(openBoxes().size(), 1);
    // CloseDialogs closes the unanswered question without connecting.
    platform::NotificationCenter::shared().post(app::notify::CloseDialogs);
    ASSERT_TRUE(waitUntil([] { return openBoxes().isEmpty(); }, 5000));
    EXPECT_EQ(connected.size(), 1);
}

TEST_F(AppDelegateTest, SavedComputersAreLoadedResetAndSavedAtQuit) {
    session::ConnectionRecord r;
    r.name = "Office";
    r.address = "192.0.2.40";
    // The delegate loads its records from vesk.dat in its data folder.
    ASSERT_TRUE(session::RecordArchive::saveRecords(folder + "/vesk.dat", {r}));
    {
        auto d = make();
        ASSERT_EQ(d->savedRecords().size(), 1);
        EXPECT_EQ(d->savedRecords()[0].name, "Office");
        EXPECT_TRUE(d->loadReport().problems.isEmpty());
        d->savedRecords()[0].name = "Office 2";
        d->savedRecordsDict()["k"] = {r};
        // Edits to the loaded records and to the dictionary are written out at quit. The block
        // then destroys this delegate before the second one loads.
        d->applicationWillTerminate();
    }
    auto d = make();
    ASSERT_EQ(d->savedRecords().size(), 1);
    EXPECT_EQ(d->savedRecords()[0].name, "Office 2");
    ASSERT_EQ(d->savedRecordsDict().value("k").size(), 1);
}

TEST_F(AppDelegateTest, UnreadableSavedComputersAreReportedOnce) {
    ASSERT_TRUE(testsupport::writeFile(folder + "/vesk.dat", "\x00\x01 this is no archive"));
    auto d = make();
    ASSERT_EQ(d->loadReport().problems.size(), 1);
    // The unreadable file is kept under the path reported here.
    const QString movedTo = d->loadReport().problems[0].keptAs;
    EXPECT_TRUE(QFile::exists(movedTo));

    QStringList notices;
    shell.notice = [&](const QString& title, const QString& text) { notices << title + "|" + text; };
    d->setShellWindows(&shell);
    // The first report goes out at launch and names both the file and where it was kept.
    d->applicationWillFinishLaunching();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains("vesk.dat"));
    EXPECT_TRUE(notices[0].contains(movedTo));
    // A second request reports nothing and returns false.
    EXPECT_FALSE(d->reportUnreadableSavedComputers());
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(d->savedRecords().isEmpty());
}

TEST_F(AppDelegateTest, TheDefaultNoticeDoesNotBlock) {
    ASSERT_TRUE(testsupport::writeFile(folder + "/vesk.dat", "garbage"));
    auto d = make();
    // The default box is non-modal, so the call returns true without waiting for the user; its
    // text names the kept copy.
    EXPECT_TRUE(d->reportUnreadableSavedComputers());  // returns: it did not wait for the user
    ASSERT_EQ(openBoxes().size(), 1);
    EXPECT_EQ(openBoxes().front()->windowModality(), Qt::NonModal);
    EXPECT_TRUE(openBoxes().front()->informativeText().contains("vesk.dat.bad-"));
}

TEST_F(AppDelegateTest, OffSessionIdleCheckFollowsTheMarker) {
    {
        auto d = make();
        // Without the marker file, no idle timer runs.
        EXPECT_FALSE(d->idleTimerActive());
    }
    // The marker holds 10; moving the clock by 10'000 later is enough for the user to count as
    // idle.
    writeMarker("com.quenlo-client.idletime", "10");
    auto d = make();
    EXPECT_TRUE(d->idleTimerActive());

    QStringList posted;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        app::notify::UserIdleTimeout, nullptr, [&](const platform::Notification& n) { posted << n.name; }));
    // Creating the delegate counts as a user action, so the check is false at first.
    EXPECT_FALSE(d->checkUserIdle());  // the start counts as an action
    now += 10'000;
    d->setSessionRunning(true);
    // A running session keeps the check from reporting idle.
    EXPECT_FALSE(d->checkUserIdle());
    d->setSessionRunning(false);
    EXPECT_TRUE(d->checkUserIdle());
    // One notification for the one idle result.
    EXPECT_EQ(posted.size(), 1);
    d->updateUserAction();
    // A new user action resets the idle time.
    EXPECT_FALSE(d->checkUserIdle());
}

} // namespace
