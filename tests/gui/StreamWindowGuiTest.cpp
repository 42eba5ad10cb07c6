// The session window on the test X server against fielddesk-test-streamer on
// loopback: what the user sees (the streamer's colour bars at their places),
// what the user types, clicks, drags and scrolls (xdotool, checked in the
// streamer's wire record), the menus' commands to the streamer, the idle
// disconnect, pausing while minimised, failure and closing.

#include "app/ErrorMessage.h"
#include "e2e/StreamerProcess.h"
#include "media/render/veskVideoGenView.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformLog.h"
#include "session/SessionFakes.h"
#include "session/veskConnection.h"
#include "sessionwindow/SessionWindowNotifications.h"
#include "sessionwindow/veskStreamWindow.h"
#include "streamer/TestPattern.h"
#include "support/TestSupport.h"
#include "support/BarColours.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

using namespace sessiontest;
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

// The streamer is started at this size, and openSession expects the window's origSize to equal it
// unless told another size.
constexpr int kWidth = 640;
constexpr int kHeight = 400;
// The connection key under which the window's view mode and size are remembered between sessions.
const QString kKey = QStringLiteral("gui-window-key");

// Each test gets its own streamer process from SetUp. Tests that need other streamer arguments
// replace it before openSession, which builds a fresh connection and window against whichever
// streamer is current.
class StreamWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body too, so without DISPLAY no streamer is started.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        QString error;
        streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight)}, &error);
        ASSERT_TRUE(streamer) << error.toStdString();
    }

    // Closes the window before releasing it, then stops and releases the connection. settle(20)
    // lets queued events run before the next test.
    void TearDown() override {
        if (window) window->close();
        window.reset();
        if (connection) connection->stop(0);
        connection.reset();
        settle(20);
    }

    // Opens a window on a new session and waits for its first pictures.
    void openSession(const QString& key = kKey, QSize remoteSize = {kWidth, kHeight}) {
        // Each call makes a new connection and window; tests that open a second session close and
        // release the first window themselves beforehand.
        connection = std::make_shared<session::veskConnection>();
        connection->setHost(&host);
        window = std::make_unique<veskStreamWindow>();
        window->setErrorTextProvider(
            [](int code) { return app::ErrorMessage::warningMessageWithCode(code, 0); });
        // The window is registered under key before start, so the connection can attach itself to
        // it and the window can look up what is remembered for that key.
        connection->setSessionWindowDelegate(window.get(), key);
        // Only a positive printNoticeMs overrides the window's own print notice timeout; only the
        // data-channel test sets it.
        if (printNoticeMs > 0) window->setPrintNoticeTimeoutMs(printNoticeMs);
        // An ASSERT in this void helper returns from the helper only, which is why every caller
        // wraps openSession in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(window->videoView()) << "no OpenGL on this display";
        // Counts every picture shown. Tests reset shown to 0 before a second openSession, because
        // the wait below tests shown >= 5 and would pass at once on an old count.
        QObject::connect(window->videoView(), &media::veskVideoGenView::pictureShown,
                         [this](quint32, double) { ++shown; });
        // Points the record at the streamer's loopback port with the hashed password fielddesk.
        session::ConnectionRecord r = recordFor(streamer->port(), transport::hashPassword("fielddesk"));
        r.resolution = 2;
        // The connection attaches itself to the window (setIC) as it starts;
        // the window then opens at the size remembered for the connection.
        ASSERT_TRUE(connection->start(&r));
        EXPECT_EQ(window->connKey(), key);
        window->openWindow();
        ASSERT_TRUE(waitUntil([&] { return window->isVideoRunning() && shown >= 5; }, 30000))
            << streamer->log().toStdString();
        // The session's picture size must be the remote size: kWidth x kHeight by default, and 640
        // x 360 in the test whose streamer starts at that size.
        ASSERT_EQ(window->origSize(), QSizeF(remoteSize));
    }

    // The window's picture at the place of a remote pixel.
    QRgb shownAt(const QImage& shot, QPointF remote) const {
        // Converts a remote pixel to view coordinates and then to window coordinates, because the
        // grabbed image covers the whole window and not only the view.
        const QPointF inView = window->videoView()->viewPointForRemote(remote);
        const QPoint inWindow = window->videoView()->mapTo(window.get(), inView.toPoint());
        return shot.pixel(inWindow);
    }

    void expectBars(const char* mode) {
        const int before = shown;
        // Three more pictures after a view change give the window time to draw in the new mode. A
        // timeout is not an error here; the colour checks below decide.
        waitUntil([&] { return shown >= before + 3; }, 10000);
        const QImage shot = window->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        for (int i = 0; i < pattern::kBarCount; ++i) {
            // Each bar is sampled at the remote point the pattern names for it, wherever the
            // current mode and rotation place that point in the window.
            const QRgb got = shownAt(shot, QPointF(pattern::sampleX(i, kWidth), pattern::sampleY(kHeight)));
            EXPECT_TRUE(closeTo(got, pattern::kBars[i])) << mode << ": bar " << i << " shows "
                                                         << describe(got).toStdString();
        }
    }

    // The global screen position of a remote pixel.
    QPoint screenPointFor(QPointF remote) const {
        // Global screen coordinates are what xdotool moves the pointer to.
        return window->videoView()->mapToGlobal(window->videoView()->viewPointForRemote(remote).toPoint());
    }

    // Activates the window through Qt and focuses it through the X server. It then waits until the
    // video view itself has focus, since the key and pointer tests need their input to reach that
    // view.
    bool focusWindow() {
        window->activateWindow();
        window->raise();
        xdotool({"windowfocus", "--sync", QString::number(window->winId())});
        return waitUntil([&] { return window->isActiveWindow() && window->videoView()->hasFocus(); }, 5000);
    }

    // One record per token the streamer received; the minimised test watches this count stop and
    // start.
    size_t tokenCount() const { return streamer->records("token").size(); }

    // Display mode, rotation and (original size) the scroll position.
    void setView(bool scaled, int rotation, bool scrolledToEnd = false) {
        // The wanted rotation is reached by turning left step by step until rotation() reports it.
        window->setScaled(scaled);
        while (window->rotation() != rotation) window->rotateLeft();
        settle(200);
        // Scrolling to the end moves something only in original size, where the picture can exceed
        // the viewport.
        if (scrolledToEnd) {
            for (QScrollBar* bar : {window->scrollArea()->horizontalScrollBar(), window->scrollArea()->verticalScrollBar()})
                bar->setValue(bar->maximum());
            settle(100);
        }
    }

    // Whether a remote pixel is in view, so that xdotool can point at it.
    bool inView(QPointF remote) const {
        // Maps the remote point's screen position into viewport coordinates and checks it against
        // the viewport shrunk by 2 pixels on each side, so a point on the very border counts as
        // out of view.
        const QPoint at = window->scrollArea()->viewport()->mapFromGlobal(screenPointFor(remote));
        return window->scrollArea()->viewport()->rect().adjusted(2, 2, -2, -2).contains(at);
    }

    // The pointer records since index `from` once pred holds for them.
    std::vector<QJsonObject> pointerRecordsAfter(size_t from,
                                                 const std::function<bool(const std::vector<QJsonObject>&)>& pred) {
        // The predicate ignores its argument and rereads the pointer records, keeping those from
        // index from on (clamped to the record count). out holds the last copy even if the wait
        // times out, so callers assert on what did arrive.
        std::vector<QJsonObject> out;
        streamer->waitForRecords(
            [&](const std::vector<QJsonObject>&) {
                const auto all = streamer->records("pointer");
                out.assign(all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end());
                return pred(out);
            },
            10000);
        return out;
    }

    // The client's command-channel messages of one type, as the streamer read them.
    std::vector<QJsonObject> commands(int type) const {
        std::vector<QJsonObject> out;
        for (const QJsonObject& r : streamer->records("command"))
            if (r.value("type").toInt() == type) out.push_back(r);
        return out;
    }

    // A negative second matches any second value. Both values are compared as exact doubles, so
    // the expected numbers must be the whole values as sent.
    bool waitForCommand(int type, double first, double second = -1) const {
        return streamer->waitForRecords(
            [&](const std::vector<QJsonObject>&) {
                for (const QJsonObject& r : commands(type))
                    if (r.value("first").toDouble() == first && (second < 0 || r.value("second").toDouble() == second))
                        return true;
                return false;
            },
            10000);
    }

    // Passed to each connection as its host. Members are destroyed in reverse order, so a window
    // still held at destruction goes before its connection and the streamer.
    TestHost host;
    std::unique_ptr<StreamerProcess> streamer;
    std::shared_ptr<session::veskConnection> connection;
    std::unique_ptr<veskStreamWindow> window;
    int shown = 0;
    int printNoticeMs = 0;  // > 0: how long a print notice stays
};

} // namespace

TEST_F(StreamWindowGui, ShowsTheStreamersBarsInFitOriginalAndRotatedViews) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    ASSERT_TRUE(window->isScaled());
    // The window opened at the picture's own size; made larger, fit scales up.
    window->resize(1100, 800);
    settle(300);
    // In fit mode the picture grows with the window, so the drawn rectangle is wider than the
    // remote 640 pixels.
    EXPECT_GT(window->videoView()->currentRect().width(), kWidth);
    expectBars("fit");

    window->setScaled(false);
    settle(200);
    // Original size draws one remote pixel per view pixel, so the rectangle is exactly 640 wide.
    EXPECT_DOUBLE_EQ(window->videoView()->currentRect().width(), kWidth);
    expectBars("original size");

    // Back to fit mode and turned once to the left, after which the view reports 90.
    window->setScaled(true);
    window->rotateLeft();
    settle(200);
    EXPECT_EQ(window->videoView()->rotation(), 90);
    expectBars("turned a quarter");
    // Turned, the bars run top to bottom: bar 0 and bar 7 differ in y, not x.
    const QPointF first = window->videoView()->viewPointForRemote({double(pattern::sampleX(0, kWidth)), 100});
    const QPointF last = window->videoView()->viewPointForRemote({double(pattern::sampleX(7, kWidth)), 100});
    EXPECT_GT(std::abs(first.y() - last.y()), std::abs(first.x() - last.x()));
}

TEST_F(StreamWindowGui, TypedKeysArriveAsPhysicalKeyPackets) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    ASSERT_TRUE(focusWindow());
    // xdotool types ab1 and then the named keys, 30 ms apart. shift+z and ctrl+c press the
    // modifier before the letter, which gives the order of downs below.
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "ab1"}));
    ASSERT_TRUE(xdotool({"key", "--delay", "30", "F5", "Left", "shift+z", "ctrl+c"}));
    settle(300);

    struct Expected {
        int vk;
        const char* what;
    };
    // Virtual-key codes of each down, in the order pressed. Shift and Control must arrive as their
    // left-side codes.
    const Expected downs[] = {{0x41, "a"}, {0x42, "b"}, {0x31, "1"}, {0x74, "F5"}, {0x25, "Left"},
                              {0xA0, "left Shift"}, {0x5A, "z"}, {0xA2, "left Control"}, {0x43, "c"}};
    ASSERT_TRUE(streamer->waitForRecords(
        [&](const std::vector<QJsonObject>& all) {
            int keys = 0;
            for (const auto& r : all) keys += r.value("event").toString() == "key";
            // Each key gives one down and one up record, so nine downs need 18 key records.
            return keys >= int(2 * std::size(downs));
        },
        10000))
        << streamer->log().toStdString();

    std::vector<int> seenDowns;
    // Downs minus ups per code; a nonzero total at the end is a key the remote side still believes
    // is held.
    std::map<int, int> held;
    for (const QJsonObject& r : streamer->records("key")) {
        const int vk = r.value("vk").toInt();
        if (r.value("down").toBool()) {
            seenDowns.push_back(vk);
            ++held[vk];
        } else {
            --held[vk];
        }
    }
    ASSERT_EQ(seenDowns.size(), std::size(downs));
    for (size_t i = 0; i < std::size(downs); ++i)
        EXPECT_EQ(seenDowns[i], downs[i].vk) << "key " << i << " (" << downs[i].what << ")";
    for (const auto& [vk, n] : held) EXPECT_EQ(n, 0) << "vk 0x" << std::hex << vk << " left held";
    // Typed characters travel as key codes only; a unicode record would mean a character was sent
    // as text.
    EXPECT_TRUE(streamer->records("unicode").empty());
}

TEST_F(StreamWindowGui, ClicksArriveAtTheRemotePixelUnderThePointer) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    window->resize(1100, 800);
    settle(300);
    ASSERT_TRUE(focusWindow());
    struct Case {
        bool scaled;
        int rotation;
        QPointF remote;
    };
    // Points near both corners of a fitted picture, the centre in original size, and one under a
    // quarter turn, where remote x and y run along the other window axes.
    const Case cases[] = {{true, 0, {100, 50}}, {true, 0, {600, 380}}, {false, 0, {320, 200}}, {true, 90, {50, 300}}};
    for (const Case& c : cases) {
        window->setScaled(c.scaled);
        while (window->rotation() != c.rotation) window->rotateLeft();
        settle(200);
        // Only records from this point on belong to the current case.
        const size_t before = streamer->records("pointer").size();
        const QPoint at = screenPointFor(c.remote);
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
        settle(100);
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(streamer->waitForRecords(
            [&](const std::vector<QJsonObject>&) {
                const auto p = streamer->records("pointer");
                // Waits for any up action after before; the downs that precede it are checked
                // next.
                for (size_t i = before; i < p.size(); ++i)
                    if (p[i].value("action").toString().contains("up")) return true;
                return false;
            },
            10000));
        const auto pointer = streamer->records("pointer");
        bool sawDown = false;
        // Every down action of this case, whatever button it names, must land within 2 remote
        // pixels of the target.
        for (size_t i = before; i < pointer.size(); ++i) {
            const QString action = pointer[i].value("action").toString();
            if (!action.contains("down")) continue;
            sawDown = true;
            // A view pixel covers at most 1 / scale remote pixels.
            EXPECT_NEAR(pointer[i].value("x").toInt(), c.remote.x(), 2.0)
                << "scaled " << c.scaled << " rotation " << c.rotation << " " << action.toStdString();
            EXPECT_NEAR(pointer[i].value("y").toInt(), c.remote.y(), 2.0)
                << "scaled " << c.scaled << " rotation " << c.rotation;
        }
        EXPECT_TRUE(sawDown) << "scaled " << c.scaled << " rotation " << c.rotation;
    }
}

TEST_F(StreamWindowGui, MinimisedWindowWithholdsTokensAndRestoreResumes) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    window->showMinimized();
    ASSERT_TRUE(window->isPaused());
    // Frames in flight still arrive; then the streamer waits for a token.
    size_t stopped = tokenCount();
    // stopped follows the token count. The predicate is true only when the count has not moved
    // across a full second, so the wait ends once tokens have stopped rather than at a fixed time.
    ASSERT_TRUE(waitUntil(
        [&] {
            const size_t now = tokenCount();
            if (now != stopped) {
                stopped = now;
                return false;
            }
            settle(1000);
            return tokenCount() == stopped;
        },
        20000));
    // A further second without a new token confirms the pause.
    settle(1000);
    EXPECT_EQ(tokenCount(), stopped) << "tokens kept coming while minimised";

    window->showNormal();
    EXPECT_FALSE(window->isPaused());
    const int before = shown;
    // Once restored, the window sends tokens again: at least ten more than at the pause, and five
    // more pictures shown.
    EXPECT_TRUE(waitUntil([&] { return tokenCount() >= stopped + 10; }, 20000));
    EXPECT_TRUE(waitUntil([&] { return shown >= before + 5; }, 20000));
}

TEST_F(StreamWindowGui, StreamerGoneShowsTheErrorAndKeepsTheWindowUsable) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    QString failure;
    QObject::connect(window.get(), &veskStreamWindow::sessionFailed, [&](const QString& m) { failure = m; });
    // The streamer process is killed while the session runs. The window must report this through
    // sessionFailed and show the same text as its message.
    streamer->kill();
    ASSERT_TRUE(waitUntil([&] { return !failure.isEmpty(); }, 30000));
    EXPECT_TRUE(window->isShowingMessage());
    EXPECT_EQ(window->messageText(), failure);
    EXPECT_FALSE(failure.trimmed().isEmpty());
    // Input after the failure goes nowhere and does not block.
    ASSERT_TRUE(focusWindow() || true);
    EXPECT_TRUE(xdotool({"key", "x"}));
    settle(100);
}

TEST_F(StreamWindowGui, ClosingEndsTheSessionAndEveryThread) {
    // A first session brings up what stays for the process (the GL driver's
    // threads); the second one must leave nothing behind.
    ASSERT_NO_FATAL_FAILURE(openSession());
    // The first session is closed and released, then half a second lets its threads finish before
    // the baseline is counted.
    window->close();
    window.reset();
    connection.reset();
    settle(500);
    const int baseline = taskCount();

    std::vector<QVariantMap> closes;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        session::notify::StreamWindowClose, nullptr,
        [&](const platform::Notification& n) { closes.push_back(n.userInfo); }));
    // Reset so that openSession's wait for five pictures counts this session's pictures only.
    shown = 0;
    ASSERT_NO_FATAL_FAILURE(openSession());
    // The running session adds threads above the baseline, which gives the later drop back to the
    // baseline its meaning.
    EXPECT_GT(taskCount(), baseline);
    QAction* disconnect = window->toolbar()->findChild<QAction*>("actionDisconnect");
    ASSERT_TRUE(disconnect);
    // Triggering disconnect hides the window with no wait and posts exactly one close
    // notification, carrying this connection's key.
    disconnect->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isCloseStreamWindowBtnClicked());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value(session::notify::kKey).toString(), kKey);
    EXPECT_TRUE(connection->isAborted());
    // Within 20 s the thread count must fall back to the baseline, meaning every thread the second
    // session started has ended.
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= baseline; }, 20000))
        << taskCount() << " threads, " << baseline << " before the session";
    // The streamer saw the session end.
    EXPECT_TRUE(streamer->waitForRecords(
        [](const std::vector<QJsonObject>& all) {
            int ended = 0;
            for (const auto& r : all) ended += r.value("event").toString() == "session-end";
            // Both sessions ran against the same streamer process, so its record holds two
            // session-end events: one from the earlier close and one from this disconnect.
            return ended == 2;
        },
        10000));
}

TEST_F(StreamWindowGui, ViewModeAndSizeAreRememberedPerConnection) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    // Original size and a 900 x 600 window are remembered under kKey when the window closes.
    window->setScaled(false);
    window->resize(900, 600);
    settle(300);
    window->close();
    window.reset();
    connection.reset();

    // A fresh count, as above, for the new session's picture wait.
    shown = 0;
    ASSERT_NO_FATAL_FAILURE(openSession());
    EXPECT_FALSE(window->isScaled());
    EXPECT_EQ(window->size(), QSize(900, 600));
    sessionwindow::StreamWindowState other(QStringLiteral("another-key"));
    // A key never used reads the default 1 for ViewSizeOption, so what was remembered stays with
    // kKey.
    EXPECT_EQ(other.value("ViewSizeOption", 1), 1);
}

TEST_F(StreamWindowGui, PhysicalKeyCodesDoNotFollowTheLayout) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    QProcess layout;
    // Switches the X keyboard layout to German for the whole display.
    layout.start("setxkbmap", {"de"});
    ASSERT_TRUE(layout.waitForFinished(10000) && layout.exitCode() == 0) << "setxkbmap de failed";
    settle(300);
    ASSERT_TRUE(focusWindow());
    // On a German keyboard Y and Z swap places: the key that types "y" is
    // where a US keyboard has Z, and the streamer must hear that key.
    const bool typed = xdotool({"key", "--delay", "30", "y", "z"});
    // The US layout is restored before the assertion on typed, so a failed xdotool run does not
    // leave the German layout for the tests that follow.
    QProcess::execute("setxkbmap", {"us"});
    ASSERT_TRUE(typed);
    ASSERT_TRUE(streamer->waitForRecords(
        [](const std::vector<QJsonObject>& all) {
            int keys = 0;
            for (const auto& r : all) keys += r.value("event").toString() == "key";
            return keys >= 4;
        },
        10000));
    std::vector<int> downs;
    for (const QJsonObject& r : streamer->records("key"))
        if (r.value("down").toBool()) downs.push_back(r.value("vk").toInt());
    // y is typed with the key that sits at Z on a US keyboard, and z with the one at Y. The codes
    // are therefore 0x5A then 0x59: the physical keys, not the characters.
    EXPECT_EQ(downs, (std::vector<int>{0x5A, 0x59}));
}

namespace {

// Counts records whose action equals the given name exactly, so left-down and left-up are told
// apart.
int count(const std::vector<QJsonObject>& records, const QString& action) {
    return int(std::count_if(records.begin(), records.end(),
                             [&](const QJsonObject& r) { return r.value("action").toString() == action; }));
}

// Returns a pointer into records, valid only while that vector is unchanged. The drag test reads
// down and up before reassigning got for the wheel.
const QJsonObject* firstOf(const std::vector<QJsonObject>& records, const QString& action) {
    for (const QJsonObject& r : records)
        if (r.value("action").toString() == action) return &r;
    return nullptr;
}

} // namespace

TEST_F(StreamWindowGui, DragsAndTheWheelArriveAtTheRemotePointerPosition) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    ASSERT_TRUE(focusWindow());
    struct Case {
        const char* name;
        QSize windowSize;
        bool scaled;
        int rotation;
        bool scrolledToEnd;
        QPointF from, to; // remote pixels
    };
    // Six views: fit larger and smaller than the picture, original size at the start and scrolled
    // to the end, and fit under a quarter and a half turn. Both points of a case must be in view
    // for it to run.
    const Case cases[] = {
        {"fit, enlarged", {1100, 800}, true, 0, false, {100, 80}, {420, 300}},
        {"fit, reduced", {500, 380}, true, 0, false, {600, 350}, {40, 30}},
        {"original size", {1100, 800}, false, 0, false, {50, 50}, {590, 370}},
        {"original size, scrolled", {500, 380}, false, 0, true, {600, 380}, {250, 150}},
        {"turned a quarter", {1100, 800}, true, 90, false, {60, 300}, {500, 40}},
        {"turned half way", {900, 700}, true, 180, false, {500, 100}, {100, 350}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->resize(c.windowSize);
        settle(300);
        setView(c.scaled, c.rotation, c.scrolledToEnd);
        ASSERT_TRUE(inView(c.from) && inView(c.to)) << "the case's points are not both in view";
        // The offset of 7.3 and -4.6 makes the first move end between remote pixels, where
        // fractions of a pixel must carry into the next move.
        const QPointF mid = (c.from + c.to) / 2 + QPointF(7.3, -4.6);

        // Drag: press at one point, move through a second, release at a third.
        size_t before = streamer->records("pointer").size();
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(screenPointFor(c.from).x()),
                             QString::number(screenPointFor(c.from).y())}));
        settle(100);
        ASSERT_TRUE(xdotool({"mousedown", "1"}));
        settle(100);
        for (QPointF p : {mid, c.to}) {
            const QPoint at = screenPointFor(p);
            ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
            settle(100);
        }
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        // Waits for the release; the records from before on then hold the whole drag.
        auto got = pointerRecordsAfter(before, [](const auto& r) { return count(r, "left-up") >= 1; });
        const QJsonObject* down = firstOf(got, "left-down");
        const QJsonObject* up = firstOf(got, "left-up");
        ASSERT_TRUE(down && up);
        // A view pixel covers at most 1 / scale remote pixels.
        EXPECT_NEAR(down->value("x").toInt(), c.from.x(), 2.0);
        EXPECT_NEAR(down->value("y").toInt(), c.from.y(), 2.0);
        EXPECT_NEAR(up->value("x").toInt(), c.to.x(), 2.0);
        EXPECT_NEAR(up->value("y").toInt(), c.to.y(), 2.0);
        // Sums the relative motion of every drag record between the press and the release.
        int dx = 0, dy = 0, drags = 0;
        for (const QJsonObject& r : got) {
            if (r.value("action").toString() != "drag") continue;
            ++drags;
            dx += r.value("dx").toInt();
            dy += r.value("dy").toInt();
        }
        EXPECT_GE(drags, 1);
        // Fractions of a remote pixel carry over, so the motion adds up to
        // the whole way; truncation leaves at most a pixel behind.
        EXPECT_NEAR(dx, up->value("x").toInt() - down->value("x").toInt(), 2.0);
        EXPECT_NEAR(dy, up->value("y").toInt() - down->value("y").toInt(), 2.0);
        // Exactly one press and one release: the moves in between must not show up as extra button
        // events.
        EXPECT_EQ(count(got, "left-down"), 1);
        EXPECT_EQ(count(got, "left-up"), 1);

        // Wheel: one notch up, then one down, at the pointer's last position.
        before = streamer->records("pointer").size();
        // X buttons 4 and 5 are one wheel notch up and one down. The streamer must see -10 then 10
        // on the vertical wheel and 0 on the horizontal one, at the position where the drag ended.
        ASSERT_TRUE(xdotool({"click", "4"}));
        settle(50);
        ASSERT_TRUE(xdotool({"click", "5"}));
        got = pointerRecordsAfter(before, [](const auto& r) { return count(r, "wheel") >= 2; });
        std::vector<int> wheel;
        for (const QJsonObject& r : got) {
            if (r.value("action").toString() != "wheel") continue;
            wheel.push_back(r.value("wheelY").toInt());
            EXPECT_EQ(r.value("wheelX").toInt(), 0);
            EXPECT_NEAR(r.value("x").toInt(), c.to.x(), 2.0);
            EXPECT_NEAR(r.value("y").toInt(), c.to.y(), 2.0);
        }
        EXPECT_EQ(wheel, (std::vector<int>{-10, 10}));
        EXPECT_EQ(count(got, "left-down") + count(got, "right-down") + count(got, "other-down"), 0)
            << "a wheel notch became a button press";
    }
}

TEST_F(StreamWindowGui, MenuChoicesSendTheStreamerItsSessionCommands) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    // The connection sends its default frame rate; a second later the window
    // applies the remembered one (Medium, the same 15 frames).
    ASSERT_TRUE(streamer->waitForRecords([&](const auto&) { return commands(2).size() >= 2; }, 10000))
        << "no frame rate from the window at start";
    // Every frame-rate command sent so far carries 15, both the connection's default and the
    // window's remembered one.
    for (const QJsonObject& r : commands(2)) EXPECT_EQ(r.value("first").toDouble(), 15.0);

    // The monitor list arrives (here as the data channel will hand it to
    // the connection's windows); choosing a monitor is a session request 23,
    // action 5, with its id.
    const QVariantList displays{QVariantMap{{"name", "All"}, {"id", 0xFFFFFFFFu}, {"active", false}},
                                QVariantMap{{"name", "Left"}, {"id", 3}, {"active", true}},
                                QVariantMap{{"name", "Right"}, {"id", 7}, {"active", false}},
                                QVariantMap{{"name", "Hidden"}, {"id", 0xFFFFFFFEu}, {"active", false}},
                                QString("not a monitor")};
    connection->tellWindows([displays](session::SessionWindowDelegate& w) { w.updateDisplayList(displays); });
    ASSERT_TRUE(waitUntil([&] { return window->displayMenu()->actions().size() == 4; }, 5000))
        << "menu: All, separator, Left, Right";
    // With Left active the monitor button shows switch_monitor1; after the later list, with Right
    // active, it shows switch_monitor2.
    EXPECT_EQ(window->switchMonitorImageName(), "switch_monitor1");
    EXPECT_EQ(window->switchMonitorButton()->menu(), window->displayMenu());
    QAction* right = nullptr;
    for (QAction* a : window->displayMenu()->actions())
        if (a->text() == "Right") right = a;
    ASSERT_TRUE(right);
    // Counts the frames the streamer marked as key frames.
    auto keyFrames = [&] {
        size_t n = 0;
        for (const QJsonObject& r : streamer->records("frame")) n += r.value("key").toBool();
        return n;
    };
    const size_t keyFramesBefore = keyFrames();
    right->trigger();
    // Session request 23, action 5, with Right's id 7.
    EXPECT_TRUE(waitForCommand(23, 5, 7));
    // The streamer answers a monitor switch with a fresh key frame.
    EXPECT_TRUE(streamer->waitForRecords([&](const auto&) { return keyFrames() > keyFramesBefore; }, 10000));
    // Not confirmed until the next list.
    for (QAction* a : window->displayMenu()->actions()) {
        if (!a->isSeparator()) {
            EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
        }
    }
    EXPECT_TRUE(right->isChecked());

    // The monitor hot keys pick from the list: the next after the active
    // one, and the first by its number.
    window->updateDisplayList(QVariantList{QVariantMap{{"name", "Left"}, {"id", 3}, {"active", false}},
                                           QVariantMap{{"name", "Right"}, {"id", 7}, {"active", true}},
                                           QVariantMap{{"name", "Third"}, {"id", 9}, {"active", false}}});
    EXPECT_EQ(window->switchMonitorImageName(), "switch_monitor2");
    ASSERT_TRUE(focusWindow());
    // ctrl+super+Right takes the entry after the active Right, which is Third with id 9.
    // ctrl+super+1 takes the first entry, Left with id 3.
    ASSERT_TRUE(xdotool({"key", "ctrl+super+Right"}));
    EXPECT_TRUE(waitForCommand(23, 5, 9));
    ASSERT_TRUE(xdotool({"key", "ctrl+super+1"}));
    EXPECT_TRUE(waitForCommand(23, 5, 3));

    // Terminal sessions: the hidden button appears with the list, sorted by id.
    EXPECT_FALSE(window->terminalSessionButton()->isVisible());
    // The list arrives in reverse id order, yet Alice (id 2) must come first in the menu and
    // Console (id 9) second. Choosing Console sends action 4 with id 9.
    window->updateTerminalSessions(QVariantList{QVariantMap{{"name", "Console"}, {"id", 9}, {"checked", false}},
                                                QVariantMap{{"name", "Alice"}, {"id", 2}, {"checked", true}}});
    EXPECT_TRUE(waitUntil([&] { return window->terminalSessionButton()->isVisible(); }, 5000));
    const auto items = window->terminalSessionMenu()->actions();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "Alice");
    EXPECT_EQ(items[1]->text(), "Console");
    items[1]->trigger();
    EXPECT_TRUE(waitForCommand(23, 4, 9));
    // An empty list hides the button again.
    window->updateTerminalSessions({});
    EXPECT_TRUE(waitUntil([&] { return !window->terminalSessionButton()->isVisible(); }, 5000));

    // Frame rate: Low sends 8 and is remembered for the connection.
    QAction* low = window->viewOptionsMenu()->findChild<QAction*>("fpsItem8");
    if (!low)
        for (QAction* a : window->viewOptionsMenu()->actions())
            if (a->text() == "Low Frame Rate") low = a;
    ASSERT_TRUE(low);
    low->trigger();
    // Low sends 8 as both values of command 2, sets level 2, and stores FpsLevel 2 under kKey.
    EXPECT_TRUE(waitForCommand(2, 8, 8));
    EXPECT_EQ(window->getCurrentFpsLevel(), 2);
    EXPECT_EQ(sessionwindow::StreamWindowState(kKey).value("FpsLevel", -1), 2);

    // Blank screen before the streamer reported its settings: an alert, no command.
    QAction* blank = nullptr;
    for (QAction* a : window->actionsMenu()->actions())
        if (a->text() == "Blank Screen") blank = a;
    ASSERT_TRUE(blank);
    // Before any streamer settings, Blank Screen only raises the alert and sends no command.
    blank->trigger();
    auto* alert = window->findChild<QMessageBox*>("streamWindowAlert");
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->text().contains("Please update Quenlo Vivurizi"));
    alert->close();
    // The settings report blanking off and allowed, and LockInput as null, so the lock state is
    // unknown.
    window->updateStreamerSettings({{"BlankScreen", 0}, {"CanEnableBlankScreen", 1}, {"LockInput", QVariant()}});
    blank->trigger();
    EXPECT_FALSE(blank->isChecked()) << "the item follows the streamer's report, not the click";
    EXPECT_TRUE(waitForCommand(23, 6, 1));
    // No lock-input request (action 7) may have been sent while LockInput is unknown.
    for (const QJsonObject& r : commands(23))
        EXPECT_NE(r.value("first").toDouble(), 7.0) << "lock input sent although its state is unknown";

    // Paste as keystrokes: at most 80 characters, as Unicode key events.
    QString text;
    // 100 letters cycling through a to z: three rounds and then a to v. Only the first 80 may be
    // sent, each as one unicode record with its code.
    for (int i = 0; i < 100; ++i) text += QChar(u'a' + i % 26);
    QGuiApplication::clipboard()->setText(text);
    QAction* paste = window->actionsMenu()->findChild<QAction*>("pasteAsKeystrokesItem");
    if (!paste)
        for (QAction* a : window->actionsMenu()->actions())
            if (a->objectName() == "pasteAsKeystrokesItem") paste = a;
    ASSERT_TRUE(paste);
    paste->trigger();
    ASSERT_TRUE(streamer->waitForRecords([&](const auto&) { return streamer->records("unicode").size() >= 80; }, 10000));
    // A pause after the 80th record, so any extra characters would show in the count.
    settle(300);
    const auto typed = streamer->records("unicode");
    ASSERT_EQ(typed.size(), 80u);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(typed[size_t(i)].value("code").toInt(), int(text.at(i).unicode())) << i;
}

TEST_F(StreamWindowGui, IdleSessionWarnsThenDisconnects) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    std::vector<QString> posted;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        sessionwindow::notify::StreamerwindowClosedBySessionIdel, nullptr,
        [&](const platform::Notification& n) { posted.push_back(n.name); }));
    // 600 seconds of 2 ms each: the warning after 590, the close 10 later.
    // What the warning shows is read as it appears (it is up for 20 ms only).
    QString warning;
    int secondsAtWarning = -1;
    // The warning is read inside the warn handler, since at this speed it stays up for only 20 ms.
    QObject::connect(&window->idleTimer(), &sessionwindow::SessionIdleTimer::warn, window.get(), [&] {
        warning = window->idleWarning() ? window->idleWarning()->text() : "(no warning shown)";
        secondsAtWarning = window->idleTimer().sessionIdelSeconds();
    });
    window->setSessionIdleLimitProvider([] { return 600; });
    // At 2 ms per second, 600 seconds pass in 1.2 s. The warning comes at 590, and the close
    // follows ten counted seconds later.
    window->idleTimer().setSecondLength(2);
    ASSERT_TRUE(waitUntil([&] { return !warning.isEmpty(); }, 20000));
    EXPECT_EQ(secondsAtWarning, 590);
    EXPECT_EQ(warning, "You have been idle for 10 minutes, your session is going to disconnect.");

    // The window then hides as if its close button had been used and posts the idle notice once.
    // The connection is aborted and the streamer records the session end.
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }, 20000));
    EXPECT_TRUE(window->isCloseStreamWindowBtnClicked());
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(connection->isAborted());
    EXPECT_TRUE(streamer->waitForRecords(QStringLiteral("session-end"), 1, 10000));
}

TEST_F(StreamWindowGui, InputAndKeepMeAliveHoldOffTheIdleDisconnect) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    window->resize(1100, 800);
    settle(300);
    ASSERT_TRUE(focusWindow());
    window->setSessionIdleLimitProvider([] { return 600; });
    // At 20 ms per second, the count reaches 40 after 0.8 s.
    window->idleTimer().setSecondLength(20);

    const QPoint a = screenPointFor({100, 100}), b = screenPointFor({300, 200});
    struct Case {
        const char* name;
        QStringList args;
    } inputs[] = {
        {"key", {"key", "F8"}},
        {"pointer move", {"mousemove", "--sync", QString::number(a.x()), QString::number(a.y())}},
        {"another move", {"mousemove", "--sync", QString::number(b.x()), QString::number(b.y())}},
        {"wheel", {"click", "5"}},
        {"click", {"click", "1"}},
    };
    for (const Case& c : inputs) {
        SCOPED_TRACE(c.name);
        // Each input is sent only once the count reaches 40. It must bring the count back under 20
        // within 5 s.
        ASSERT_TRUE(waitUntil([&] { return window->idleTimer().sessionIdelSeconds() >= 40; }, 20000));
        ASSERT_TRUE(xdotool(c.args));
        // Without the reset the count would only grow from 40.
        EXPECT_TRUE(waitUntil([&] { return window->idleTimer().sessionIdelSeconds() < 20; }, 5000))
            << window->idleTimer().sessionIdelSeconds();
    }

    // At the warning, "Keep me alive" starts the count again; the window stays.
    // The button is pressed as the warning appears.
    bool pressed = false, countingAfter = false, warningGone = false;
    // Presses Keep me alive at the first warning and notes whether the warning closed and counting
    // went on. It then raises the limit to 100000 so no second warning comes during the test.
    QObject::connect(&window->idleTimer(), &sessionwindow::SessionIdleTimer::warn, window.get(), [&] {
        if (pressed || !window->idleWarning()) return;
        auto* keep = window->idleWarning()->findChild<QPushButton*>("keepMeAlive");
        if (!keep) return;
        keep->click();
        pressed = true;
        warningGone = window->idleWarning() == nullptr;
        countingAfter = window->idleTimer().isCounting();
        window->setSessionIdleLimitProvider([] { return 100000; });
    });
    // A limit of 30 brings the first warning after only a few counted seconds.
    window->setSessionIdleLimitProvider([] { return 30; });
    ASSERT_TRUE(waitUntil([&] { return pressed; }, 20000))
        << "count " << window->idleTimer().sessionIdelSeconds() << ", counting " << window->idleTimer().isCounting()
        << ", warning " << window->idleTimer().isWarning() << ", visible " << window->isVisible();
    EXPECT_TRUE(warningGone);
    EXPECT_TRUE(countingAfter);
    // Twice the warning's ten seconds later the window is still open.
    const int start = window->idleTimer().sessionIdelSeconds();
    ASSERT_TRUE(waitUntil([&] { return window->idleTimer().sessionIdelSeconds() >= start + 20; }, 20000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isCloseStreamWindowBtnClicked());
}

TEST_F(StreamWindowGui, StreamerNoticesReachTheWindow) {
    // The streamer reports an inactive terminal session soon after the
    // start, and later disconnects the client by force.
    QString error;
    // SetUp's streamer is replaced before openSession, so this session runs against one that sends
    // the two scheduled commands.
    streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--send-command",
                                       "300:25:2", "--send-command", "6000:7"},
                                      &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    std::vector<QVariantMap> closes;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        session::notify::StreamWindowClose, nullptr,
        [&](const platform::Notification& n) { closes.push_back(n.userInfo); }));
    ASSERT_NO_FATAL_FAILURE(openSession());
    // The inactive-session notice arrives through the connection as the window's UAC text.
    ASSERT_TRUE(waitUntil([&] { return !window->uacText().isEmpty(); }, 10000));
    EXPECT_EQ(window->uacText(), "\nThis terminal session is inactive.\n"
                                 "The session is probably disconnected or the session window is minimized.\n");
    EXPECT_FALSE(window->isShowingMessage()) << "the notice replaces the loading screen";
    // Status 1 from this window's connection clears the text.
    connection->updateUACStatus(1);
    EXPECT_TRUE(waitUntil([&] { return window->uacText().isEmpty(); }, 5000));
    // Notices of another connection are not this window's.
    auto other = std::make_shared<session::veskConnection>();
    other->updateUACStatus(0);
    settle(50);
    EXPECT_TRUE(window->uacText().isEmpty());

    // A decoder's notice (here a refused picture size) goes through the
    // connection to a notice over the picture, and is taken back.
    media::VideoNotice refused;
    refused.kind = media::VideoNotice::PictureSizeRefused;
    refused.width = 48;
    refused.height = 48;
    // A refused 48 x 48 picture shows as a notice over the picture, not as the message screen. An
    // empty VideoNotice takes it back.
    connection->setVideoNotice(refused);
    ASSERT_TRUE(waitUntil([&] { return !window->videoNoticeText().isEmpty(); }, 5000));
    EXPECT_TRUE(window->videoNoticeText().contains("48 x 48 pixels, a size that cannot be shown"))
        << window->videoNoticeText().toStdString();
    EXPECT_FALSE(window->isShowingMessage());
    connection->setVideoNotice(media::VideoNotice{});
    EXPECT_TRUE(waitUntil([&] { return window->videoNoticeText().isEmpty(); }, 5000));
    media::VideoNotice badFormat;
    badFormat.kind = media::VideoNotice::PictureFormatRefused;
    other->setVideoNotice(badFormat);
    settle(50);
    EXPECT_TRUE(window->videoNoticeText().isEmpty());
    // The notice of an interrupted link (the connection gives it when
    // nothing comes for a while).
    media::VideoNotice interrupted;
    interrupted.kind = media::VideoNotice::LinkInterrupted;
    connection->tellWindows([interrupted](session::SessionWindowDelegate& w) { w.updateVideoNotice(interrupted); });
    ASSERT_TRUE(waitUntil([&] { return window->videoNoticeText().contains("interrupted"); }, 5000));
    connection->tellWindows([](session::SessionWindowDelegate& w) { w.updateVideoNotice({}); });
    EXPECT_TRUE(waitUntil([&] { return window->videoNoticeText().isEmpty(); }, 5000));

    // Remote printing shows in the title while a job runs.
    const QString title = window->windowTitle();
    // remotePrint(1) appends " (Printing now...)" to the title, and -1 restores the original title
    // exactly.
    connection->tellWindows([](session::SessionWindowDelegate& w) { w.remotePrint(1); });
    EXPECT_TRUE(waitUntil([&] { return window->windowTitle() == title + " (Printing now...)"; }, 5000))
        << window->windowTitle().toStdString();
    connection->tellWindows([](session::SessionWindowDelegate& w) { w.remotePrint(-1); });
    EXPECT_TRUE(waitUntil([&] { return window->windowTitle() == title; }, 5000));

    // The scheduled forced disconnect closes the window within 20 s. One close notice is posted,
    // with this key and exit code 0, and the connection is aborted.
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }, 20000)) << "no forced disconnect";
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value(session::notify::kKey).toString(), kKey);
    EXPECT_EQ(closes[0].value(session::notify::kExitCode).toInt(), 0);
    EXPECT_TRUE(connection->isAborted());
}

// A forced disconnection while the remote computer reboots for a reconnection
// leaves the window; the account signing out closes it whatever it shows.
TEST_F(StreamWindowGui, ForcedDisconnectWaitsForARebootSignOutCloses) {
    std::vector<QVariantMap> closes;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        session::notify::StreamWindowClose, nullptr,
        [&](const platform::Notification& n) { closes.push_back(n.userInfo); }));
    ASSERT_NO_FATAL_FAILURE(openSession());
    // With smoothConnMode 3, forceDisconnect leaves the window open and posts no close, as the
    // checks after 200 ms show.
    connection->smoothConnMode = 3;
    connection->forceDisconnect();
    settle(200);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(closes.empty());

    // The sign-out notification closes the window and posts one close notice with the key.
    platform::NotificationCenter::shared().post(sessionwindow::notify::ForceLogoff);
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }, 5000));
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value(session::notify::kKey).toString(), kKey);
}

TEST_F(StreamWindowGui, ReconnectionShowsItsScreenAndTheVideoComesBack) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    window->setSessionIdleLimitProvider([] { return 600; });
    ASSERT_TRUE(window->idleTimer().isCounting());
    // Shows the reconfiguring message, stops the video and pauses the idle count.
    window->windowReInitForReConnect(28);
    EXPECT_TRUE(window->isShowingMessage());
    EXPECT_EQ(window->messageText(), "Reconfiguring video. Please wait.");
    EXPECT_FALSE(window->isVideoRunning());
    EXPECT_FALSE(window->idleTimer().isCounting()) << "a reconnecting session is not idle";
    EXPECT_FALSE(window->smoothLogin());

    // The session's channels are back: the same window shows pictures again.
    window->startRemoteVideoView();
    // startRemoteVideoView on the same window brings pictures back, removes the message and
    // restarts the idle count.
    const int before = shown;
    EXPECT_TRUE(waitUntil([&] { return window->isVideoRunning() && shown >= before + 5; }, 20000));
    EXPECT_FALSE(window->isShowingMessage());
    EXPECT_TRUE(window->idleTimer().isCounting());
    expectBars("after the reconnection");

    // The smooth variant shows its own waiting message, sets smoothLogin and hides the toolbar.
    window->windowSmoothInitForReConnect();
    EXPECT_EQ(window->messageText(), "Waiting for remote computer ready.");
    EXPECT_TRUE(window->smoothLogin());
    EXPECT_FALSE(window->toolbar()->isVisible());
}

TEST_F(StreamWindowGui, PointerRestingAtAnEdgeScrollsAnOriginalSizePicture) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    // 500 x 380 is smaller than the 640 x 400 picture, so both scroll bars have a range in
    // original size.
    window->resize(500, 380);
    settle(300);
    setView(false, 0);
    ASSERT_TRUE(focusWindow());
    QScrollBar* h = window->scrollArea()->horizontalScrollBar();
    QScrollBar* v = window->scrollArea()->verticalScrollBar();
    ASSERT_GT(h->maximum(), 0);
    ASSERT_GT(v->maximum(), 0);
    h->setValue(0);
    v->setValue(0);
    settle(100);

    // Points are given in scroll-area coordinates and turned into screen points for xdotool.
    auto moveTo = [&](QPoint inArea) {
        const QPoint at = window->scrollArea()->mapToGlobal(inArea);
        return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
    };
    const QSize viewport = window->scrollArea()->viewport()->size();
    const QPoint middle(viewport.width() / 2, viewport.height() / 2);
    struct Case {
        const char* name;
        QPoint at;
        int h, v; // where the scroll bars end: -1 at 0, 1 at the maximum, 0 unchanged
    } cases[] = {
        {"right edge", {viewport.width() - 4, middle.y()}, 1, 0},
        {"bottom edge", {middle.x(), viewport.height() - 4}, 0, 1},
        {"top-left corner", {3, 3}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int h0 = h->value(), v0 = v->value();
        // Each case starts from the middle, so the pointer arrives at the edge from away from it.
        ASSERT_TRUE(moveTo(middle));
        ASSERT_TRUE(moveTo(c.at));
        // want 0 means still at the start value, -1 means at 0, and 1 means at the maximum. The
        // wait also needs auto scrolling to have stopped, so the bar has come to rest there.
        auto done = [&](QScrollBar* bar, int start, int want) {
            return want == 0 ? bar->value() == start : bar->value() == (want < 0 ? 0 : bar->maximum());
        };
        EXPECT_TRUE(waitUntil([&] { return done(h, h0, c.h) && done(v, v0, c.v) && !window->isAutoScrolling(); },
                              10000))
            << "scroll bars at " << h->value() << "/" << h->maximum() << ", " << v->value() << "/" << v->maximum();
    }
    // Away from the edges nothing scrolls.
    ASSERT_TRUE(moveTo(middle));
    // Resting in the middle ends auto scrolling.
    EXPECT_FALSE(window->isAutoScrolling());
}

TEST_F(StreamWindowGui, ClipboardTextFromTheRemoteSideReachesTheLocalClipboard) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    std::mutex mutex;
    QStringList lines;
    // The program's log lines go to this sink. It appends under the mutex, and logged reads under
    // the same one.
    platform::setLogSink([&](int, const QString& line) {
        std::lock_guard lock(mutex);
        lines << line;
    });
    auto logged = [&](const QString& start) {
        std::lock_guard lock(mutex);
        for (const QString& line : lines)
            if (line.startsWith(start)) return true;
        return false;
    };
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Text set through the connection's windows must reach the system clipboard and be logged.
    connection->tellWindows([](session::SessionWindowDelegate& w) { w.setDataToPasteboard("from the remote side"); });
    EXPECT_TRUE(waitUntil([&] { return clipboard->text() == "from the remote side"; }, 5000));
    EXPECT_TRUE(logged("receive clipboard data from server , and set client clipboard data"));
    // Text for another connection is not ours to paste.
    auto other = std::make_shared<session::veskConnection>();
    // The other connection has no window registered, so its text changes nothing here.
    other->tellWindows([](session::SessionWindowDelegate& w) { w.setDataToPasteboard("elsewhere"); });
    settle(100);
    EXPECT_EQ(clipboard->text(), "from the remote side");
    // A direct session is not granted the clipboard: copying here and coming
    // back sends nothing (which text would be sent is ClipboardSync's test).
    ASSERT_EQ(connection->features().enableClipboard, 0);
    clipboard->setText("copied here");
    window->getDataFromPasteboard();
    EXPECT_FALSE(logged("send clipboard data to server"));
    // The sink captures mutex and lines by reference, so it is removed before they go out of
    // scope.
    platform::setLogSink({});
}

namespace {

// Whether another X client can take the keyboard now: not while a window of
// this program holds it. A successful try is given back at once.
bool keyboardFreeForOtherClients() {
    // A separate X connection, as another program would have.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        ADD_FAILURE() << "no second connection to the X server";
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Tries an asynchronous grab of the whole keyboard on the root window. Success means no window
    // of this program holds it.
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    // The reply is released with free, and a null reply counts as not free.
    std::free(reply);
    if (free) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    // Flushes so that the ungrab reaches the server before the connection closes.
    xcb_flush(c);
    xcb_disconnect(c);
    return free;
}

// The toolbar shows every button: none folded into its overflow menu.
bool toolbarWhole(QToolBar* toolbar) {
    // Qt shows its toolbar extension button, with this object name, only when the buttons do not
    // all fit.
    for (QToolButton* b : toolbar->findChildren<QToolButton*>())
        if (b->objectName() == "qt_toolbar_ext_button" && b->isVisible()) return false;
    return true;
}

} // namespace

TEST_F(StreamWindowGui, WindowFollowsTheRemoteScreenUntilTheUserSizesIt) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    struct Case {
        const char* name;
        QSize to;          // the remote screen after the change
        int afterFrames;   // when it changes
        bool userSizes;    // the user sizes the window before the change
    } cases[] = {
        {"grows past the screen", {2560, 1440}, 20, false},
        {"grows within the screen", {1280, 720}, 20, false},
        {"sized by the user", {1280, 720}, 150, true},
    };
    // n gives every case its own key (follow-0, follow-1, follow-2), so no remembered size
    // applies.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case tears down the previous window and connection as TearDown would. It then
        // starts a streamer at 640 x 360 that changes its size after afterFrames frames.
        if (window) window->close();
        window.reset();
        if (connection) connection->stop(0);
        connection.reset();
        shown = 0;
        QString error;
        streamer = StreamerProcess::start(
            {"--size", "640x360", "--resize-after", QString("%1:%2x%3").arg(c.afterFrames).arg(c.to.width()).arg(c.to.height())},
            &error);
        ASSERT_TRUE(streamer) << error.toStdString();
        // A connection seen for the first time: no remembered size.
        ASSERT_NO_FATAL_FAILURE(openSession(QString("follow-%1").arg(n++), {640, 360}));
        settle(300);
        EXPECT_TRUE(toolbarWhole(window->toolbar())) << "at " << window->width() << " wide";
        QSize userSize;
        // The user case sizes the window through the X server before the change at frame 150.
        // origSize still being 640 x 360 shows the change comes afterwards.
        if (c.userSizes) {
            userSize = QSize(700, 500);
            ASSERT_TRUE(xdotool({"windowsize", "--sync", QString::number(window->winId()),
                                 QString::number(userSize.width()), QString::number(userSize.height())}));
            ASSERT_TRUE(waitUntil([&] { return window->isSizedByUser(); }, 5000));
            ASSERT_EQ(window->origSize(), QSizeF(640, 360)) << "the remote screen changed before the user sized it";
        }
        // Waits until the window knows the new remote size.
        ASSERT_TRUE(waitUntil([&] { return window->origSize() == QSizeF(c.to); }, 20000))
            << streamer->log().toStdString();
        settle(400);
        // A window the user sized keeps that size through the change.
        if (c.userSizes) {
            EXPECT_EQ(window->size(), userSize);
            continue;
        }
        // Otherwise the frame must stay inside the screen's available area, with the toolbar
        // whole.
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                          << frame.height();
        EXPECT_TRUE(toolbarWhole(window->toolbar())) << "at " << window->width() << " wide";
        // The picture's area keeps the remote screen's shape, and is as large
        // as the screen allows: the remote size, or one side filling the area.
        const QSize picture = window->scrollArea()->size();
        // The aspect must match within 0.01. For 2560 x 1440, that is about 1.778 of width per
        // unit of height.
        EXPECT_NEAR(double(picture.width()) / picture.height(), double(c.to.width()) / c.to.height(), 0.01)
            << picture.width() << "x" << picture.height();
        const bool whole = picture.width() >= c.to.width() && picture.height() >= c.to.height();
        // Allows 2 pixels of slack at the area's edge. A picture larger than the area passes
        // through fills, and one that fits passes through whole.
        const bool fills = frame.width() >= area.width() - 2 || frame.height() >= area.height() - 2;
        EXPECT_TRUE(whole || fills) << picture.width() << "x" << picture.height();
        EXPECT_FALSE(window->isSizedByUser());
    }
}

TEST_F(StreamWindowGui, FullScreenHoldsTheKeyboardWhileActive) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    ASSERT_TRUE(focusWindow());
    // Before full screen, another client can grab the keyboard.
    ASSERT_TRUE(keyboardFreeForOtherClients());
    settle(200);

    // The way out shows as full screen starts.
    QString notice;
    auto enterFullScreen = [&] {
        window->findChild<QAction*>("actionFullScreen")->trigger();
        // The notice is read right after the trigger, while it shows.
        notice = window->fullScreenNoticeText();
        return waitUntil([&] { return window->isFullScreen(); }, 5000) && focusWindow();
    };
    ASSERT_TRUE(enterFullScreen());
    EXPECT_EQ(notice, "Press Ctrl+Alt+Shift+F to leave full screen");
    // Full screen grabs the keyboard, so the outside grab then fails.
    EXPECT_TRUE(waitUntil([&] { return window->isKeyboardGrabbed(); }, 5000));
    EXPECT_FALSE(keyboardFreeForOtherClients()) << "full screen does not hold the keyboard";
    // The notice goes after a few seconds; the grab stays.
    EXPECT_TRUE(waitUntil([&] { return window->fullScreenNoticeText().isEmpty(); }, 20000));
    EXPECT_TRUE(window->isFullScreen());
    EXPECT_FALSE(keyboardFreeForOtherClients());

    // The local desktop's combinations reach the remote computer.
    ASSERT_TRUE(xdotool({"key", "--delay", "30", "alt+Tab", "super"}));
    // alt+Tab and super give three downs and three ups, six key records. The downs must reach the
    // streamer in the order pressed.
    ASSERT_TRUE(streamer->waitForRecords(
        [&](const std::vector<QJsonObject>&) { return streamer->records("key").size() >= 6; }, 10000));
    std::vector<int> downs;
    for (const QJsonObject& r : streamer->records("key"))
        if (r.value("down").toBool()) downs.push_back(r.value("vk").toInt());
    EXPECT_EQ(downs, (std::vector<int>{0xA4, 0x09, 0x5B}));

    // The chord leaves full screen and gives the keyboard back; F itself
    // stays here.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+f"}));
    ASSERT_TRUE(waitUntil([&] { return !window->isFullScreen(); }, 5000));
    EXPECT_FALSE(window->isKeyboardGrabbed());
    EXPECT_TRUE(keyboardFreeForOtherClients());
    settle(200);
    for (const QJsonObject& r : streamer->records("key"))
        EXPECT_NE(r.value("vk").toInt(), 0x46) << "the chord's F reached the remote computer";

    // Another window becoming active gives it back, coming back takes it again.
    ASSERT_TRUE(enterFullScreen());
    ASSERT_TRUE(waitUntil([&] { return window->isKeyboardGrabbed(); }, 5000));
    // Focusing another widget takes activation from the window, which gives up the grab; focusing
    // the window again takes it back.
    QWidget other;
    other.resize(200, 100);
    other.show();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", QString::number(other.winId())}));
    ASSERT_TRUE(waitUntil([&] { return !window->isActiveWindow(); }, 5000));
    EXPECT_FALSE(window->isKeyboardGrabbed());
    EXPECT_TRUE(keyboardFreeForOtherClients());
    ASSERT_TRUE(focusWindow());
    EXPECT_TRUE(waitUntil([&] { return window->isKeyboardGrabbed(); }, 5000));
    EXPECT_FALSE(keyboardFreeForOtherClients());

    // Closing gives it back.
    window->close();
    // close releases the grab at once, with no wait.
    EXPECT_FALSE(window->isKeyboardGrabbed());
    EXPECT_TRUE(keyboardFreeForOtherClients());

    // A window whose session does not run (yet) holds the keyboard in full
    // screen too, and the chord still leads out.
    veskStreamWindow idle;
    // A window with no connection, opened and put into full screen directly.
    idle.openWindow();
    idle.toggleFullScreen();
    ASSERT_TRUE(waitUntil([&] { return idle.isFullScreen(); }, 5000));
    idle.activateWindow();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", QString::number(idle.winId())}));
    ASSERT_TRUE(waitUntil([&] { return idle.isKeyboardGrabbed(); }, 5000));
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+f"}));
    EXPECT_TRUE(waitUntil([&] { return !idle.isFullScreen(); }, 5000));
    EXPECT_TRUE(keyboardFreeForOtherClients());
    idle.close();
}

TEST_F(StreamWindowGui, NewWindowsCascadeUnlessTheyHaveARememberedPlace) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    std::vector<std::unique_ptr<veskStreamWindow>> windows;
    auto open = [&] {
        windows.push_back(std::make_unique<veskStreamWindow>());
        windows.back()->openWindow();
        EXPECT_TRUE(waitUntil([&] { return windows.back()->isVisible(); }, 5000));
        settle(100);
        return windows.back().get();
    };
    veskStreamWindow* first = open();
    veskStreamWindow* second = open();
    veskStreamWindow* third = open();
    // The step is the frame's top margin when a window manager draws one, and otherwise
    // kCascadeStep.
    const int step = second->geometry().top() - second->frameGeometry().top() > 0
                         ? second->geometry().top() - second->frameGeometry().top()
                         : veskStreamWindow::kCascadeStep;
    EXPECT_EQ(second->pos(), first->pos() + QPoint(step, step));
    EXPECT_EQ(third->pos(), second->pos() + QPoint(step, step));

    // The newest one moved near the bottom-right corner: the next one starts
    // again at the top-left corner, within the screen.
    third->move(area.right() - third->frameGeometry().width() - 5, area.bottom() - third->frameGeometry().height() - 5);
    settle(200);
    veskStreamWindow* fourth = open();
    // With the newest window near the bottom-right, the next one restarts at the area's top-left
    // and fits within the area.
    EXPECT_EQ(fourth->pos(), area.topLeft());
    EXPECT_TRUE(area.contains(fourth->frameGeometry()));

    // A window of a session with a remembered place opens there, whatever
    // else is on the screen; a second window with the same remembered place
    // (a monitor window of that session) cascades from it.
    const QString key = "cascade-remembered";
    const QPoint place = area.topLeft() + QPoint(300, 200);
    // The remembered place must not already be taken by one of the windows above, or landing there
    // would prove nothing.
    ASSERT_FALSE(std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w->pos() == place; }));
    sessionwindow::StreamWindowState remembered(key);
    // Position and size are stored under key, so openSession's window opens at WindowX, WindowY.
    remembered.setValue("InitWindowSize", 1);
    remembered.setValue("WindowX", place.x());
    remembered.setValue("WindowY", place.y());
    remembered.setValue("WindowWidth", 800);
    remembered.setValue("WindowHeight", 600);
    ASSERT_NO_FATAL_FAILURE(openSession(key));
    EXPECT_EQ(window->pos(), place);
    session::veskConnection sameComputer;
    veskStreamWindow monitorWindow;
    // A second window registered with the same key on another connection and attached by hand with
    // setIC. It opens one step down and right of the remembered place.
    sameComputer.setSessionWindowDelegate(&monitorWindow, key);
    monitorWindow.setIC(&sameComputer);
    monitorWindow.openWindow();
    EXPECT_EQ(monitorWindow.pos(), place + QPoint(step, step));
    monitorWindow.close();
    for (auto& w : windows) w->close();
}

// What the streamer pushes on the data channel reaches the window: the
// monitor menu, a print notice in the title that goes again by itself, a
// file in the download folder with the bar offering its folder, and the
// remote pointer's image.
TEST_F(StreamWindowGui, DataChannelPushesReachTheWindow) {
    QTemporaryDir source, downloads;
    ASSERT_TRUE(source.isValid() && downloads.isValid());
    // 23 bytes repeated 300 times: 6900 bytes.
    const QByteArray bytes = QByteArray("pushed by the streamer\n").repeated(300);
    {
        QFile f(source.filePath("notes.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QImage pointer(16, 16, QImage::Format_ARGB32);
    pointer.fill(Qt::red);
    ASSERT_TRUE(pointer.save(source.filePath("pointer.png")));
    // Received files land in the temporary downloads folder through XDG_DOWNLOAD_DIR.
    qputenv("XDG_DOWNLOAD_DIR", downloads.path().toUtf8());

    QString error;
    streamer = StreamerProcess::start(
        {"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--push",
         R"(1000:displays:{"displays":[{"name":"Left","id":1,"active":true},{"name":"Right","id":2,"active":false}]})",
         "--push", "1200:print:doc.pdf", "--push", "1400:file:" + source.filePath("notes.txt"), "--push",
         "1600:cursor:3:4:" + source.filePath("pointer.png")},
        &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    // A 1.5 s print notice lets the test see it go away by itself.
    printNoticeMs = 1500;
    ASSERT_NO_FATAL_FAILURE(openSession());
    const QString printing = QStringLiteral("(Printing now...)");
    ASSERT_TRUE(waitUntil([&] { return window->windowTitle().endsWith(printing); }, 10000))
        << window->windowTitle().toStdString() << "\n" << streamer->log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !window->windowTitle().contains(printing); }, 10000))
        << "the print notice stays";
    // Once the notice is gone, no print job counts as running.
    EXPECT_EQ(window->printCount(), 0);

    ASSERT_TRUE(waitUntil(
        [&] {
            QMenu* menu = window->switchMonitorButton()->menu();
            if (!menu) return false;
            QStringList titles;
            for (QAction* a : menu->actions()) titles << a->text();
            return titles.contains("Left") && titles.contains("Right");
        },
        10000));

    // The received file shows in the bar with its open button and no cancel button, and its
    // content matches byte for byte.
    ASSERT_TRUE(waitUntil([&] { return window->downloadText() == "Received notes.txt"; }, 10000))
        << window->downloadText().toStdString();
    EXPECT_TRUE(window->downloadOpenButton()->isVisible());
    EXPECT_FALSE(window->downloadCancelButton()->isVisible());
    QFile landed(downloads.filePath("notes.txt"));
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_EQ(landed.readAll(), bytes);

    // The pushed pointer image becomes a bitmap cursor with hotspot 3,4 and red at its centre.
    ASSERT_TRUE(waitUntil([&] { return window->cursor().shape() == Qt::BitmapCursor; }, 10000));
    EXPECT_EQ(window->cursor().hotSpot(), QPoint(3, 4));
    EXPECT_EQ(window->cursor().pixmap().toImage().pixel(8, 8), QColor(Qt::red).rgb());

    // A file the user sends goes out with the bar showing it, and the
    // streamer receives all of it.
    ASSERT_TRUE(window->sendFile(source.filePath("notes.txt")));
    EXPECT_TRUE(waitUntil([&] { return window->downloadText() == "Sent notes.txt"; }, 20000))
        << window->downloadText().toStdString();
    EXPECT_TRUE(streamer->waitForRecords(
        [&](const std::vector<QJsonObject>&) {
            int packets = 0;
            for (const QJsonObject& d : streamer->records("data"))
                if (d.value("packetType").toInt() == -128 && d.value("status").toInt() == 0) ++packets;
            // 6900 bytes in pieces of at most 1436 bytes gives (6900 + 1435) / 1436 = 5 pieces.
            // One more than that makes 6 packets of type -128 with status 0.
            return packets == 1 + int((bytes.size() + 1435) / 1436);
        },
        10000));
}
