// The application's pieces put together as the program does it (delegate,
// connection manager, session windows, error alerts), in real windows on the
// test X server against fielddesk-test-streamer on loopback: a launch URL
// opens a window with the streamer's picture, closing or losing the session
// ends the program that the URL started (after the user has read why), the
// sleep notice closes sessions, and a second click on the same link does not
// open a second session.

#include "app/ConnectionPasswordDelegate.h"
#include "app/ConnectionWiring.h"
#include "app/vesk_playerAppDelegate.h"
#include "e2e/StreamerProcess.h"
#include "media/render/veskVideoGenView.h"
#include "platform/MarkerFiles.h"
#include "session/veskConnection.h"
#include "platform/Preferences.h"
#include "sessionwindow/veskStreamWindow.h"
#include "support/peers/RelayPkiTest.h"
#include "support/peers/TestPki.h"
#include "transport/StreamerPins.h"
#include "streamer/TestPattern.h"
#include "support/TestSupport.h"
#include "support/BarColours.h"
#include "WindowManagerClose.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <cstdlib>
#include <memory>

using app::ConnectionWiring;
using app::vesk_playerAppDelegate;
using e2e::StreamerProcess;
using sessionwindow::veskStreamWindow;
using testsupport::waitUntil;
using testsupport::closeTo;
using testsupport::describe;
using testsupport::settle;
using testsupport::taskCount;
using testsupport::xdotool;
namespace pattern = streamer::pattern;

namespace {

// The streamer's picture size is passed as --size. It is also used to place the bar sample points
// and to check the window's original size.
constexpr int kWidth = 640;
constexpr int kHeight = 400;
// The name travels percent-encoded in the link (it has a space) and comes back as the window
// title.
const QString kName = QStringLiteral("Wiring desk");

// The names of the process's threads, for a failure message.
std::string threadNames() {
    QStringList names;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        names << QString::fromUtf8(testsupport::readFile("/proc/self/task/" + task + "/comm").trimmed());
    names.sort();
    return names.join(", ").toStdString();
}

// Only top-level widgets are searched: the alerts under test have no parent, as one test checks.
QList<QMessageBox*> visibleAlerts() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
    return boxes;
}

// All widgets are searched, not only top-level ones, because the password sheet is a child of the
// session window.
app::ConnectionPasswordDelegate* visiblePasswordSheet() {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* sheet = qobject_cast<app::ConnectionPasswordDelegate*>(w); sheet && sheet->isVisible()) return sheet;
    return nullptr;
}

// The object name singles out the certificate prompt, so that other visible message boxes do not
// count.
QMessageBox* visibleCertificatePrompt() {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w);
            box && box->isVisible() && box->objectName() == QStringLiteral("certificateChangedPrompt"))
            return box;
    return nullptr;
}

// Three ways to end a session. closeAndExpectTheEnd runs the same checks after each.
enum class CloseBy { ToolbarCall, ClickOnDisconnect, WindowManagerClose };

class ConnectionWiringTest : public testing::Test {
protected:
    void closeAndExpectTheEnd(CloseBy how);

    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        // Saved computers never reach the user's password store from here.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // A fresh preference file per test, so nothing remembered by an earlier test is read.
        platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/p.conf");
        QString error;
        // No --port is given, so the test reads the streamer's port from port() when it builds
        // links.
        streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight)}, &error);
        ASSERT_TRUE(streamer) << error.toStdString();
    }

    void TearDown() override {
        // Alerts are closed first because they have no parent and would stay on screen. The wiring
        // is reset before the delegate because it was built on a reference to it. settle lets
        // queued deletions run before the preference file is switched back.
        for (QMessageBox* box : visibleAlerts()) box->close();
        wiring.reset();
        delegate.reset();
        settle(50);
        platform::Preferences::setFileForTesting({});
    }

    // The application as main() builds it, with its exit recorded instead.
    void startApp() {
        // Each application gets a fresh data folder. The exit hook is replaced so the test process
        // keeps running and every requested status is appended to exits in order.
        delegate = std::make_unique<vesk_playerAppDelegate>(
            vesk_playerAppDelegate::Options{testsupport::freshDir("data"), {}});
        delegate->exitApplication = [this](int status) { exits << status; };
        // The wiring keeps a reference to the delegate, so it must be destroyed first. stopApp and
        // TearDown both keep that order.
        wiring = std::make_unique<ConnectionWiring>(*delegate, ConnectionWiring::Options{false});
    }

    void stopApp() {
        wiring.reset();
        delegate.reset();
    }

    QString url(const QString& code = QStringLiteral("fielddesk")) const {
        // The first arg fills %1 with the port. The two-string arg fills %2 and %3 in one pass, so
        // a '%' inside the code is not taken as a marker. The default code is the one the test
        // streamer accepts.
        return QString("fielddesk://com.quenlo.remote?ip=127.0.0.1&port=%1&securitycode=%2&name=%3")
            .arg(streamer->port())
            .arg(code, QString::fromLatin1(QUrl::toPercentEncoding(kName)));
    }

    // Opens the URL's session and waits for its pictures; the window.
    veskStreamWindow* openByUrl() {
        delegate->handleURLEvent(url());
        // The window is expected to exist as soon as handleURLEvent returns, without waiting on
        // the event loop.
        const QList<veskStreamWindow*> windows = wiring->sessionWindows();
        EXPECT_EQ(windows.size(), 1);
        if (windows.size() != 1) return nullptr;
        veskStreamWindow* window = windows.first();
        // Without a video view there is no picture to wait for, so the helper returns at once
        // instead of waiting out its timeout.
        EXPECT_TRUE(window->videoView()) << "no OpenGL on this display";
        if (!window->videoView()) return nullptr;
        // shown counts pictures from zero for this window. The window is the connection's context,
        // so counting stops when the window is destroyed.
        shown = 0;
        QObject::connect(window->videoView(), &media::veskVideoGenView::pictureShown, window,
                         [this](quint32, double) { ++shown; });
        // Five pictures, with the video running, show that frames really arrive rather than just
        // the first one.
        const bool running = waitUntil([&] { return window->isVideoRunning() && shown >= 5; }, 30000);
        EXPECT_TRUE(running) << "no pictures; streamer log:\n" << streamer->log().toStdString();
        return running ? window : nullptr;
    }

    // Waits for three more pictures so the grab shows current frames. Each bar's sample point is
    // mapped from remote coordinates into the view and then into the window, and the grabbed pixel
    // is compared within a tolerance.
    void expectBars(veskStreamWindow* window) {
        const int before = shown;
        waitUntil([&] { return shown >= before + 3; }, 10000);
        const QImage shot = window->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        for (int i = 0; i < pattern::kBarCount; ++i) {
            const QPointF remote(pattern::sampleX(i, kWidth), pattern::sampleY(kHeight));
            const QPoint inView = window->videoView()->viewPointForRemote(remote).toPoint();
            const QRgb got = shot.pixel(window->videoView()->mapTo(window, inView));
            EXPECT_TRUE(closeTo(got, pattern::kBars[i])) << "bar " << i << " shows " << describe(got).toStdString();
        }
    }

    // A first session and its end, in an application of its own: what stays
    // for the process (the GL driver's threads) is then there already.
    void warmUp() {
        // An assertion failure here leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        startApp();
        veskStreamWindow* window = openByUrl();
        ASSERT_TRUE(window);
        window->closeWindowButtonAction();
        ASSERT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 20000));
        stopApp();
        // The pause lets the first application's teardown finish. Its exit request is cleared so
        // later checks see only the second application's.
        settle(500);
        exits.clear();
    }

    bool waitForSessionEnds(int n) const {
        // Counts this streamer's "session-end" records, so n includes sessions ended by earlier
        // applications, such as the warm-up.
        return streamer->waitForRecords(QStringLiteral("session-end"), size_t(n), 20000);
    }

    // Exit requests once the event loop had a chance to make more.
    QList<int> exitsAfterSettling() {
        // A 300 ms pause lets a second, unwanted exit request show up before the list is read.
        settle(300);
        return exits;
    }

    // Replaces the plain streamer with one that speaks TLS with this certificate.
    void useTlsStreamer(const testpeers::CertFiles& cert) {
        ASSERT_TRUE(cert.ok());
        // The plain streamer is stopped before the TLS one starts. The new one gets its own port,
        // so links built afterwards point at it.
        streamer.reset();
        QString error;
        streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--tls", "--cert",
                                           cert.cert, "--key", cert.key},
                                          &error);
        ASSERT_TRUE(streamer) << error.toStdString();
    }

    testpeers::CertFiles streamerCert(const QString& name) {
        // The test PKI is made on first use and kept, so certificates from later calls in the same
        // test come from the same PKI.
        if (!pki_) pki_ = std::make_unique<testpeers::TestPki>(testsupport::freshDir("pki"));
        testpeers::CertFiles cert = pki_->selfSigned(name);
        EXPECT_TRUE(cert.ok()) << pki_->error().toStdString();
        return cert;
    }

    // What a launch link's streamer is pinned under.
    QString pinId() const { return transport::StreamerPins::idForAddress(QStringLiteral("127.0.0.1"), streamer->port()); }

    std::unique_ptr<testpeers::TestPki> pki_;
    std::unique_ptr<StreamerProcess> streamer;
    std::unique_ptr<vesk_playerAppDelegate> delegate;
    std::unique_ptr<ConnectionWiring> wiring;
    // Statuses passed to exitApplication, in order of the requests.
    QList<int> exits;
    // Pictures shown by the window opened by the last openByUrl.
    int shown = 0;
};

TEST_F(ConnectionWiringTest, ALaunchUrlOpensOneWindowWithTheStreamersPicture) {
    startApp();
    veskStreamWindow* window = openByUrl();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), kName);
    EXPECT_EQ(wiring->manager().getCurrentConnectionCount(), 1);
    EXPECT_EQ(window->origSize(), QSizeF(kWidth, kHeight));
    expectBars(window);

    // The streamer took the URL's security code (it checks the digest).
    const auto handshakes = streamer->records("handshake");
    // Exactly one handshake: the link was acted on once.
    ASSERT_EQ(handshakes.size(), 1u) << streamer->log().toStdString();
    // "ok" is the streamer's record that the digest of the link's code matched. The type and
    // status values are compared as the streamer reports them.
    EXPECT_EQ(handshakes[0].value("digest").toString(), "ok");
    EXPECT_EQ(handshakes[0].value("type").toInt(), 2);
    EXPECT_EQ(handshakes[0].value("status").toInt(), 0);
    EXPECT_EQ(streamer->records("session-start").size(), 1u);
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_EQ(wiring->openErrorMessages(), 0);
    EXPECT_TRUE(visibleAlerts().isEmpty());

    // The first picture finds the window; the decoder hands the others
    // straight to its view.
    session::connectionEntry* entry = wiring->manager().entryForKey(window->connKey());
    ASSERT_TRUE(entry && entry->ic);
    EXPECT_GE(entry->ic->picturesToSinks(), 3u);
    EXPECT_LE(entry->ic->picturesRouted(), 2u);
}

void ConnectionWiringTest::closeAndExpectTheEnd(CloseBy how) {
    // The warm-up session brings up the threads that stay for the whole process, such as the GL
    // driver's. The baseline, taken after its end, then counts only those.
    ASSERT_NO_FATAL_FAILURE(warmUp());
    ASSERT_TRUE(waitForSessionEnds(1));
    const int baseline = taskCount();

    startApp();
    QPointer<veskStreamWindow> window = openByUrl();
    ASSERT_TRUE(window);
    // The session adds threads, so the later check that the count falls back has something to
    // measure.
    EXPECT_GT(taskCount(), baseline);
    switch (how) {
    case CloseBy::ToolbarCall:
        window->closeWindowButtonAction();
        break;
    case CloseBy::ClickOnDisconnect: {
        // A real pointer click through xdotool tests the toolbar button as drawn, not just the
        // action behind it. mousemove --sync waits until the pointer is there, and the pause gives
        // the button time to see the hover.
        QAction* disconnect = window->toolbar()->findChild<QAction*>("actionDisconnect");
        ASSERT_TRUE(disconnect);
        QWidget* button = window->toolbar()->widgetForAction(disconnect);
        ASSERT_TRUE(button && button->isVisible()) << "the Disconnect button is not on the toolbar";
        window->raise();
        window->activateWindow();
        const QPoint at = button->mapToGlobal(button->rect().center());
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
        settle(100);
        ASSERT_TRUE(xdotool({"click", "1"}));
        break;
    }
    case CloseBy::WindowManagerClose: {
        // What the title bar's close button sends.
        QString error;
        // Sends the X window's id, as the title bar's close button would.
        ASSERT_TRUE(apptest::askWindowToClose(std::uint32_t(window->winId()), &error)) << error.toStdString();
        break;
    }
    }

    ASSERT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 20000));
    // QPointer turns null once the window is deleted, so this checks that the window was released,
    // not just hidden.
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000)) << "the session window was not released";
    EXPECT_TRUE(wiring->sessionWindows().isEmpty());
    // Two ends and two starts: the warm-up session and this one.
    EXPECT_TRUE(waitForSessionEnds(2)) << "the streamer did not see the session end";
    EXPECT_EQ(streamer->records("session-start").size(), 2u);
    // A URL-launched program ends with its session: once, with status 0.
    ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 10000));
    // Exactly one request with status 0, even after the event loop had time to queue more.
    EXPECT_EQ(exitsAfterSettling(), QList<int>{0});
    EXPECT_TRUE(visibleAlerts().isEmpty()) << "closing a session is no error";
    // Falling back to the warm-up baseline shows that every thread the session started has ended.
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= baseline; }, 20000))
        << taskCount() << " threads, " << baseline << " before the session: " << threadNames();
}

TEST_F(ConnectionWiringTest, ClosingByTheToolbarEndsTheSessionTheProgramAndEveryThread) {
    closeAndExpectTheEnd(CloseBy::ToolbarCall);
}

TEST_F(ConnectionWiringTest, AClickOnDisconnectEndsTheSessionTheProgramAndEveryThread) {
    closeAndExpectTheEnd(CloseBy::ClickOnDisconnect);
}

TEST_F(ConnectionWiringTest, AWindowManagerCloseEndsTheSessionTheProgramAndEveryThread) {
    closeAndExpectTheEnd(CloseBy::WindowManagerClose);
}

TEST_F(ConnectionWiringTest, QuittingDuringASessionEndsItAndEveryThread) {
    ASSERT_NO_FATAL_FAILURE(warmUp());
    ASSERT_TRUE(waitForSessionEnds(1));
    const int baseline = taskCount();

    startApp();
    QPointer<veskStreamWindow> window = openByUrl();
    ASSERT_TRUE(window);
    // The program's way out (SIGTERM, the last window): main() returns and
    // takes the wiring and the delegate with it while the session runs.
    stopApp();
    EXPECT_TRUE(window.isNull()) << "the session window outlived the application";
    EXPECT_TRUE(waitForSessionEnds(2)) << "the streamer did not see the session end";
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= baseline; }, 20000))
        << taskCount() << " threads, " << baseline << " before the session: " << threadNames();
    EXPECT_TRUE(visibleAlerts().isEmpty());
}

TEST_F(ConnectionWiringTest, ALostStreamerIsReportedAndTheProgramEndsOnlyAfterTheAlert) {
    startApp();
    QPointer<veskStreamWindow> window = openByUrl();
    ASSERT_TRUE(window);
    // Killing the streamer ends the connection abruptly instead of through a session end.
    streamer->kill();

    ASSERT_TRUE(waitUntil([] { return !visibleAlerts().isEmpty(); }, 30000)) << "no alert about the lost session";
    const QList<QMessageBox*> alerts = visibleAlerts();
    ASSERT_EQ(alerts.size(), 1);
    QMessageBox* alert = alerts.first();
    const QString text = alert->text() + "\n" + alert->informativeText();
    EXPECT_FALSE(alert->text().trimmed().isEmpty());
    // Readable words, not a string-table key.
    EXPECT_TRUE(alert->text().contains(' ')) << text.toStdString();
    // The alert outlives the session window, so it is not attached to it.
    EXPECT_EQ(alert->parentWidget(), nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
    // openErrorMessages counts the alerts still open: one now, and none after OK is clicked.
    EXPECT_EQ(wiring->openErrorMessages(), 1);

    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000)) << "the session window stayed";
    EXPECT_TRUE(wiring->sessionWindows().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 10000));
    // The reason stays on screen: no exit while the user has not read it.
    EXPECT_TRUE(exitsAfterSettling().isEmpty());
    EXPECT_TRUE(alert->isVisible());

    // The default button closes the alert. Clicking it is what lets the program ask to exit.
    QAbstractButton* ok = alert->defaultButton();
    ASSERT_TRUE(ok);
    ok->click();
    ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 10000)) << "the program did not end after the alert";
    EXPECT_EQ(exitsAfterSettling(), QList<int>{0});
    EXPECT_EQ(wiring->openErrorMessages(), 0);
    EXPECT_TRUE(visibleAlerts().isEmpty());
}

// A refused code asks for the code on the session window (the "incorrect"
// line shown, since the link carried one); the typed code connects, a
// cancel ends the program the link started.
// The alert about a lost session offers to reconnect: the same link's
// computer gets a new session, and the program the link started goes on.
TEST_F(ConnectionWiringTest, ALostSessionOffersToReconnect) {
    startApp();
    QPointer<veskStreamWindow> window = openByUrl();
    ASSERT_TRUE(window);
    // The port is kept so the new streamer listens where the link's address points.
    const int port = streamer->port();
    streamer->kill();
    ASSERT_TRUE(waitUntil([] { return !visibleAlerts().isEmpty(); }, 30000)) << "no alert about the lost session";
    QMessageBox* alert = visibleAlerts().first();
    auto* reconnect = alert->findChild<QPushButton*>(QStringLiteral("retryButton"));
    ASSERT_TRUE(reconnect);
    EXPECT_EQ(reconnect->text(), QStringLiteral("Reconnect"));
    EXPECT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 10000));

    QString error;
    streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--port", QString::number(port)},
                                      &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    // Reconnect reuses the address and code from the original link. The new streamer's handshake
    // record therefore shows the digest as "ok".
    reconnect->click();
    ASSERT_TRUE(streamer->waitForRecords(QStringLiteral("session-start"), 1, 30000)) << streamer->log().toStdString();
    ASSERT_EQ(wiring->sessionWindows().size(), 1);
    EXPECT_TRUE(waitUntil([&] { return wiring->sessionWindows().first()->isVideoRunning(); }, 20000));
    EXPECT_EQ(streamer->records("handshake").back().value("digest").toString(), "ok");
    // A reconnected session keeps the program running, although the lost session had ended.
    EXPECT_TRUE(exitsAfterSettling().isEmpty()) << "the program ended although the user reconnected";
    EXPECT_EQ(wiring->openErrorMessages(), 0);
}

TEST_F(ConnectionWiringTest, AWrongSecurityCodeAsksForTheCode) {
    // The first round types the right code and the second cancels. Before the second round, the
    // first application is stopped and its exit requests are cleared. One streamer serves both
    // rounds, so handshakes are counted relative to handshakesBefore.
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "typed the right code" : "cancelled");
        if (!confirm) {
            stopApp();
            exits.clear();
            settle(300);
        }
        const size_t handshakesBefore = streamer->records("handshake").size();
        startApp();
        delegate->handleURLEvent(url(QStringLiteral("not-the-code")));
        ASSERT_TRUE(waitUntil([] { return visiblePasswordSheet() != nullptr; }, 30000)) << streamer->log().toStdString();
        app::ConnectionPasswordDelegate* sheet = visiblePasswordSheet();
        // The error line is shown because the link carried a code, and OK stays disabled while the
        // field is empty.
        EXPECT_TRUE(sheet->errorTextField()->isVisible());
        EXPECT_FALSE(sheet->passwordOK()->isEnabled());
        ASSERT_EQ(wiring->sessionWindows().size(), 1);
        EXPECT_EQ(sheet->parentWidget(), wiring->sessionWindows().first()) << "not a sheet on the session window";
        const auto handshakes = streamer->records("handshake");
        ASSERT_EQ(handshakes.size(), handshakesBefore + 1);
        EXPECT_EQ(handshakes.back().value("digest").toString(), "wrong");
        EXPECT_TRUE(visibleAlerts().isEmpty()) << "an alert besides the prompt";
        EXPECT_TRUE(exitsAfterSettling().isEmpty());

        if (confirm) {
            sheet->passwordField()->setText(QStringLiteral("fielddesk"));
            // Typing any text enables OK.
            EXPECT_TRUE(sheet->passwordOK()->isEnabled());
            sheet->passwordOK()->click();
            veskStreamWindow* window = wiring->sessionWindows().first();
            ASSERT_TRUE(waitUntil([&] { return window->isVideoRunning(); }, 30000)) << streamer->log().toStdString();
            EXPECT_EQ(streamer->records("handshake").back().value("digest").toString(), "ok");
            // One session start for this streamer: the refused handshake started no session.
            EXPECT_EQ(streamer->records("session-start").size(), 1u);
            EXPECT_FALSE(sheet->isVisible());
            EXPECT_TRUE(exits.isEmpty());
        } else {
            sheet->passwordCancel()->click();
            ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 10000)) << "the program did not end";
            EXPECT_EQ(wiring->manager().getCurrentConnectionCount(), 0);
            EXPECT_TRUE(wiring->sessionWindows().isEmpty());
            // After a cancel, no further handshake reaches the streamer.
            EXPECT_EQ(streamer->records("handshake").size(), handshakesBefore + 1) << "connected again after a cancel";
        }
    }
}

// ---- Which way the session travels -----------------------------------------------------

// A link to a streamer that speaks TLS gives a TLS session, its certificate
// pinned on first use; the window's lock says so, and the next session
// meets the pinned certificate.
TEST_F(ConnectionWiringTest, ATlsStreamerGivesAPinnedSessionTheWindowMarksEncrypted) {
    const testpeers::CertFiles cert = streamerCert("a");
    ASSERT_NO_FATAL_FAILURE(useTlsStreamer(cert));
    // Both rounds use the same streamer and certificate. The first session pins it on first use,
    // so pinMatched is false, and the second finds the pin, so it is true.
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second session" : "first session");
        startApp();
        veskStreamWindow* window = openByUrl();
        ASSERT_TRUE(window);
        const session::LinkSecurity link = window->linkSecurity();
        EXPECT_EQ(link.path, session::LinkSecurity::Path::LanTls);
        EXPECT_EQ(link.certificateSha256, testpeers::sha256OfPem(cert.cert));
        EXPECT_EQ(link.pinMatched, second);
        ASSERT_TRUE(window->linkSecurityButton());
        EXPECT_TRUE(window->linkSecurityButton()->isVisible());
        EXPECT_EQ(window->linkSecurityButton()->text(), QStringLiteral("Encrypted"));
        EXPECT_TRUE(window->linkSecurityButton()->toolTip().contains(
            session::LinkSecurity::fingerprintText(link.certificateSha256)));
        // The pin is the SHA-256 of the certificate the streamer showed.
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate(pinId()).value_or(QByteArray()),
                  testpeers::sha256OfPem(cert.cert));
        const auto transports = streamer->records("transport");
        ASSERT_FALSE(transports.empty());
        // The streamer's own record confirms TLS on its side too.
        EXPECT_EQ(transports.back().value("mode").toString(), QStringLiteral("tls"));
        expectBars(window);
        window->closeWindowButtonAction();
        // Each round ends its session and its application, so the next round starts a new one
        // against the same pins.
        ASSERT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 20000));
        stopApp();
        exits.clear();
    }
}

// A streamer that never spoke TLS is reached in the clear and marked so; once
// its address has a pinned certificate it is never spoken to in the clear
// again (an attacker cannot take TLS away).
TEST_F(ConnectionWiringTest, APlainStreamerIsMarkedAndAPinnedAddressNeverFallsBackToPlain) {
    startApp();
    veskStreamWindow* window = openByUrl();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->linkSecurity().path, session::LinkSecurity::Path::PlainLan);
    EXPECT_EQ(window->linkSecurityButton()->text(), QStringLiteral("Not encrypted"));
    // A plain session stores no pin for the address.
    EXPECT_FALSE(transport::StreamerPins::hasPin(pinId()));
    window->closeWindowButtonAction();
    ASSERT_TRUE(waitUntil([&] { return wiring->manager().getCurrentConnectionCount() == 0; }, 20000));
    stopApp();
    exits.clear();

    // Any 32-byte value will do as the pinned digest, since a plain streamer shows no certificate
    // to compare with it.
    ASSERT_TRUE(transport::StreamerPins::acceptNewCertificate(pinId(), QByteArray(32, '\x5a')));
    const size_t handshakesBefore = streamer->records("handshake").size();
    startApp();
    delegate->handleURLEvent(url());
    ASSERT_TRUE(waitUntil([] { return !visibleAlerts().isEmpty(); }, 30000)) << streamer->log().toStdString();
    // The handshake count is unchanged: the client refused before any handshake and raised an
    // alert instead.
    EXPECT_EQ(streamer->records("handshake").size(), handshakesBefore) << "spoke to a pinned streamer in the clear";
    EXPECT_EQ(visibleCertificatePrompt(), nullptr) << "nothing to accept: the streamer showed no certificate";
}

// A streamer that shows another certificate than the pinned one asks, with
// both fingerprints and "Don't Connect" as the default: trusting it pins the
// new one and connects; refusing keeps the old pin and ends the program.
TEST_F(ConnectionWiringTest, AChangedCertificateAsksBeforeConnecting) {
    const testpeers::CertFiles pinned = streamerCert("old");
    const testpeers::CertFiles shown = streamerCert("new");
    ASSERT_NO_FATAL_FAILURE(useTlsStreamer(shown));
    const QByteArray pinnedSha = testpeers::sha256OfPem(pinned.cert);
    const QByteArray shownSha = testpeers::sha256OfPem(shown.cert);
    // The refusal is tested first. Each round re-pins the old digest, so both rounds meet a
    // changed certificate.
    for (const bool trust : {false, true}) {
        SCOPED_TRACE(trust ? "trusted" : "refused");
        ASSERT_TRUE(transport::StreamerPins::acceptNewCertificate(pinId(), pinnedSha));
        startApp();
        delegate->handleURLEvent(url());
        ASSERT_TRUE(waitUntil([] { return visibleCertificatePrompt() != nullptr; }, 30000))
            << streamer->log().toStdString();
        QMessageBox* prompt = visibleCertificatePrompt();
        EXPECT_TRUE(prompt->informativeText().contains(session::LinkSecurity::fingerprintText(pinnedSha)));
        EXPECT_TRUE(prompt->informativeText().contains(session::LinkSecurity::fingerprintText(shownSha)));
        ASSERT_TRUE(prompt->defaultButton());
        EXPECT_EQ(prompt->defaultButton()->objectName(), QStringLiteral("dontConnect"));
        // No session starts while the prompt waits for an answer.
        EXPECT_EQ(streamer->records("session-start").size(), 0u);
        if (!trust) {
            prompt->defaultButton()->click();
            ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 10000)) << "the program did not end";
            // After a refusal the old pin stays and no session started.
            EXPECT_EQ(transport::StreamerPins::pinnedCertificate(pinId()).value_or(QByteArray()), pinnedSha);
            EXPECT_EQ(streamer->records("session-start").size(), 0u);
            stopApp();
            exits.clear();
            settle(300);
            continue;
        }
        // The trust button is found by object name. Choosing it replaces the pin and goes on
        // connecting.
        prompt->findChild<QPushButton*>(QStringLiteral("trustNewCertificate"))->click();
        ASSERT_EQ(wiring->sessionWindows().size(), 1);
        veskStreamWindow* window = wiring->sessionWindows().first();
        ASSERT_TRUE(waitUntil([&] { return window->isVideoRunning(); }, 30000)) << streamer->log().toStdString();
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate(pinId()).value_or(QByteArray()), shownSha);
        EXPECT_EQ(window->linkSecurity().path, session::LinkSecurity::Path::LanTls);
        // The pin was replaced before the session checked it, so the session matches the new pin.
        EXPECT_TRUE(window->linkSecurity().pinMatched);
        EXPECT_TRUE(exits.isEmpty());
    }
}

// With the auto-reconnect marker, a streamer that goes away and comes back on
// its port gets the session back: the window says it is reconnecting while
// the retries run, then shows fresh pictures and takes keys again.
TEST_F(ConnectionWiringTest, AfterAnAutomaticReconnectTheWindowShowsPicturesAndTakesKeysAgain) {
    // The marker is only an empty file whose presence turns on automatic reconnection. It is
    // created with owner read-write and read-only for the rest.
    const QString marker = QDir(platform::markers::folder()).filePath(QStringLiteral("com.quenlo-client.auto-reconnect"));
    QDir().mkpath(platform::markers::folder());
    {
        QFile f(marker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QFile::setPermissions(marker, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    ASSERT_TRUE(platform::markers::exists(QStringLiteral("com.quenlo-client.auto-reconnect")));

    startApp();
    veskStreamWindow* window = openByUrl();
    ASSERT_TRUE(window);
    const int port = streamer->port();
    streamer->kill();
    ASSERT_TRUE(waitUntil([&] { return window->isReconnecting(); }, 20000)) << "no reconnecting state";
    EXPECT_TRUE(window->messageText().contains(QStringLiteral("Reconnecting"))) << window->messageText().toStdString();
    // Waiting a while shows the retries keep going without raising an alert.
    settle(1500);
    EXPECT_TRUE(visibleAlerts().isEmpty()) << "an alert while the retries run";
    EXPECT_TRUE(window->messageText().contains(QStringLiteral("Reconnecting"))) << window->messageText().toStdString();

    QString error;
    streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--port", QString::number(port)},
                                      &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    // The same port, so the retries, aimed at the old address, reach the new streamer.
    ASSERT_EQ(streamer->port(), port);
    const int before = shown;
    // Five new pictures after the restart show that the video path resumed and did not just
    // reconnect.
    ASSERT_TRUE(waitUntil([&] { return window->isVideoRunning() && shown >= before + 5; }, 40000))
        << "no pictures after the streamer came back: " << window->messageText().toStdString();
    EXPECT_FALSE(window->isReconnecting());
    EXPECT_TRUE(window->isShowingMessage() == false) << window->messageText().toStdString();
    expectBars(window);

    window->activateWindow();
    window->raise();
    // The window's X id goes to xdotool, which gives it the keyboard focus so the key press goes
    // to the view.
    xdotool({"windowfocus", "--sync", QString::number(window->winId())});
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow() && window->videoView()->hasFocus(); }, 5000));
    ASSERT_TRUE(xdotool({"key", "--delay", "30", "k"}));
    // The test waits for two "key" records from the single keystroke typed.
    EXPECT_TRUE(streamer->waitForRecords(QStringLiteral("key"), 2, 10000)) << "the key did not reach the streamer";
    EXPECT_EQ(wiring->manager().getCurrentConnectionCount(), 1);
    EXPECT_TRUE(exits.isEmpty());
    // The marker is removed so it does not turn on reconnection for later tests.
    QFile::remove(marker);
}

TEST_F(ConnectionWiringTest, SleepClosesTheSessionAndItsWindow) {
    startApp();
    QPointer<veskStreamWindow> window = openByUrl();
    ASSERT_TRUE(window);
    // From the event loop, as the sleep watcher's signal arrives.
    int before = -1, after = -1;
    // The call is queued on the event loop with the wiring as context, as the sleep watcher's
    // signal would arrive. before and after start at -1, so the wait ends once the call has run.
    QTimer::singleShot(0, wiring.get(), [&] {
        before = wiring->manager().getCurrentConnectionCount();
        wiring->manager().prepareForSleep();
        after = wiring->manager().getCurrentConnectionCount();
    });
    ASSERT_TRUE(waitUntil([&] { return after >= 0; }, 10000));
    EXPECT_EQ(before, 1);
    // The count is read right after prepareForSleep returns, so sessions must be closed
    // synchronously.
    EXPECT_EQ(after, 0) << "sessions were left for after the sleep";
    // Either deleted already or at least hidden.
    EXPECT_FALSE(window && window->isVisible());
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000));
    EXPECT_TRUE(wiring->sessionWindows().isEmpty());
    EXPECT_TRUE(waitForSessionEnds(1)) << "the streamer did not see the session end";
    // Going to sleep is nothing to report.
    settle(300);
    EXPECT_TRUE(visibleAlerts().isEmpty());
    EXPECT_EQ(wiring->openErrorMessages(), 0);
    // The delegate's own count of sessions falls to zero too.
    EXPECT_EQ(delegate->sessionCount(), 0);
}

TEST_F(ConnectionWiringTest, TheSameUrlAgainBringsTheOpenWindowForward) {
    startApp();
    veskStreamWindow* window = openByUrl();
    ASSERT_TRUE(window);
    // Minimizing first makes bringing the window forward visible as a state change.
    window->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return window->isMinimized(); }, 5000));

    delegate->handleURLEvent(url());
    EXPECT_EQ(wiring->manager().getCurrentConnectionCount(), 1);
    ASSERT_EQ(wiring->sessionWindows().size(), 1);
    EXPECT_EQ(wiring->sessionWindows().first(), window);
    EXPECT_TRUE(waitUntil([&] { return !window->isMinimized(); }, 5000)) << "the window was not brought forward";
    // The pause gives any late second connection time to show up as a handshake.
    settle(500);
    EXPECT_EQ(streamer->records("handshake").size(), 1u) << "a second session was opened";

    // Another computer's link opens its own session next to it.
    QString error;
    // A second streamer on its own port counts as another computer, so its link gets a separate
    // session and window.
    auto other = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight)}, &error);
    ASSERT_TRUE(other) << error.toStdString();
    delegate->handleURLEvent(
        QString("fielddesk://com.quenlo.remote?ip=127.0.0.1&port=%1&securitycode=fielddesk&name=Other")
            .arg(other->port()));
    EXPECT_EQ(wiring->manager().getCurrentConnectionCount(), 2);
    EXPECT_EQ(wiring->sessionWindows().size(), 2);
    EXPECT_TRUE(other->waitForRecords(QStringLiteral("session-start"), 1, 30000));
    EXPECT_EQ(other->records("session-start").size(), 1u);
    // The first streamer still saw only its one handshake.
    EXPECT_EQ(streamer->records("handshake").size(), 1u);
    EXPECT_TRUE(exits.isEmpty());
}

} // namespace
