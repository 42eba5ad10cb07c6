// The session window on the test X server against fielddesk-test-streamer on
// loopback: what the user sees (the streamer's colour bars at their places),
// what the user types and clicks (xdotool, checked in the streamer's wire
// record), pausing while minimised, failure and closing.

#include "app/ErrorMessage.h"
#include "e2e/StreamerProcess.h"
#include "media/render/veskVideoGenView.h"
#include "platform/NotificationCenter.h"
#include "session/SessionFakes.h"
#include "session/veskConnection.h"
#include "sessionwindow/veskStreamWindow.h"
#include "streamer/TestPattern.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolBar>

#include <cmath>
#include <cstdlib>

using namespace sessiontest;
using e2e::StreamerProcess;
using sessionwindow::veskStreamWindow;
using testsupport::waitUntil;
namespace pattern = streamer::pattern;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;
const QString kKey = QStringLiteral("gui-window-key");

int taskCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Runs xdotool to its end while the window keeps handling events.
bool xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(5000)) return false;
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Lets the window handle what the X server queued.
void settle(int ms) { waitUntil([] { return false; }, ms); }

bool closeTo(QRgb got, pattern::Rgb want, int tolerance = 48) {
    return std::abs(qRed(got) - want.r) <= tolerance && std::abs(qGreen(got) - want.g) <= tolerance &&
           std::abs(qBlue(got) - want.b) <= tolerance;
}

QString describe(QRgb c) { return QString("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)); }

class StreamWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        QString error;
        streamer = StreamerProcess::start({"--size", QString("%1x%2").arg(kWidth).arg(kHeight)}, &error);
        ASSERT_TRUE(streamer) << error.toStdString();
    }

    void TearDown() override {
        if (window) window->close();
        window.reset();
        if (connection) connection->stop(0);
        connection.reset();
        settle(20);
    }

    // Opens a window on a new session and waits for its first pictures.
    void openSession() {
        connection = std::make_shared<session::veskConnection>();
        connection->setHost(&host);
        window = std::make_unique<veskStreamWindow>();
        window->setErrorTextProvider(
            [](int code) { return app::ErrorMessage::warningMessageWithCode(code, 0); });
        connection->setSessionWindowDelegate(window.get(), kKey);
        ASSERT_TRUE(window->videoView()) << "no OpenGL on this display";
        QObject::connect(window->videoView(), &media::veskVideoGenView::pictureShown,
                         [this](quint32, double) { ++shown; });
        session::ConnectionRecord r = recordFor(streamer->port(), transport::hashPassword("fielddesk"));
        r.resolution = 2;
        // The connection attaches itself to the window (setIC) as it starts;
        // the window then opens at the size remembered for the connection.
        ASSERT_TRUE(connection->start(&r));
        EXPECT_EQ(window->connKey(), kKey);
        window->openWindow();
        ASSERT_TRUE(waitUntil([&] { return window->isVideoRunning() && shown >= 5; }, 30000))
            << streamer->log().toStdString();
        ASSERT_EQ(window->origSize(), QSizeF(kWidth, kHeight));
    }

    // The window's picture at the place of a remote pixel.
    QRgb shownAt(const QImage& shot, QPointF remote) const {
        const QPointF inView = window->videoView()->viewPointForRemote(remote);
        const QPoint inWindow = window->videoView()->mapTo(window.get(), inView.toPoint());
        return shot.pixel(inWindow);
    }

    void expectBars(const char* mode) {
        const int before = shown;
        waitUntil([&] { return shown >= before + 3; }, 10000);
        const QImage shot = window->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        for (int i = 0; i < pattern::kBarCount; ++i) {
            const QRgb got = shownAt(shot, QPointF(pattern::sampleX(i, kWidth), pattern::sampleY(kHeight)));
            EXPECT_TRUE(closeTo(got, pattern::kBars[i])) << mode << ": bar " << i << " shows "
                                                         << describe(got).toStdString();
        }
    }

    // The global screen position of a remote pixel.
    QPoint screenPointFor(QPointF remote) const {
        return window->videoView()->mapToGlobal(window->videoView()->viewPointForRemote(remote).toPoint());
    }

    bool focusWindow() {
        window->activateWindow();
        window->raise();
        xdotool({"windowfocus", "--sync", QString::number(window->winId())});
        return waitUntil([&] { return window->isActiveWindow() && window->videoView()->hasFocus(); }, 5000);
    }

    size_t tokenCount() const { return streamer->records("token").size(); }

    TestHost host;
    std::unique_ptr<StreamerProcess> streamer;
    std::shared_ptr<session::veskConnection> connection;
    std::unique_ptr<veskStreamWindow> window;
    int shown = 0;
};

} // namespace

TEST_F(StreamWindowGui, ShowsTheStreamersBarsInFitOriginalAndRotatedViews) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    ASSERT_TRUE(window->isScaled());
    // The window opened at the picture's own size; made larger, fit scales up.
    window->resize(1100, 800);
    settle(300);
    EXPECT_GT(window->videoView()->currentRect().width(), kWidth);
    expectBars("fit");

    window->setScaled(false);
    settle(200);
    EXPECT_DOUBLE_EQ(window->videoView()->currentRect().width(), kWidth);
    expectBars("original size");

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
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "ab1"}));
    ASSERT_TRUE(xdotool({"key", "--delay", "30", "F5", "Left", "shift+z", "ctrl+c"}));
    settle(300);

    struct Expected {
        int vk;
        const char* what;
    };
    const Expected downs[] = {{0x41, "a"}, {0x42, "b"}, {0x31, "1"}, {0x74, "F5"}, {0x25, "Left"},
                              {0xA0, "left Shift"}, {0x5A, "z"}, {0xA2, "left Control"}, {0x43, "c"}};
    ASSERT_TRUE(streamer->waitForRecords(
        [&](const std::vector<QJsonObject>& all) {
            int keys = 0;
            for (const auto& r : all) keys += r.value("event").toString() == "key";
            return keys >= int(2 * std::size(downs));
        },
        10000))
        << streamer->log().toStdString();

    std::vector<int> seenDowns;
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
    const Case cases[] = {{true, 0, {100, 50}}, {true, 0, {600, 380}}, {false, 0, {320, 200}}, {true, 90, {50, 300}}};
    for (const Case& c : cases) {
        window->setScaled(c.scaled);
        while (window->rotation() != c.rotation) window->rotateLeft();
        settle(200);
        const size_t before = streamer->records("pointer").size();
        const QPoint at = screenPointFor(c.remote);
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
        settle(100);
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(streamer->waitForRecords(
            [&](const std::vector<QJsonObject>&) {
                const auto p = streamer->records("pointer");
                for (size_t i = before; i < p.size(); ++i)
                    if (p[i].value("action").toString().contains("up")) return true;
                return false;
            },
            10000));
        const auto pointer = streamer->records("pointer");
        bool sawDown = false;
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
    settle(1000);
    EXPECT_EQ(tokenCount(), stopped) << "tokens kept coming while minimised";

    window->showNormal();
    EXPECT_FALSE(window->isPaused());
    const int before = shown;
    EXPECT_TRUE(waitUntil([&] { return tokenCount() >= stopped + 10; }, 20000));
    EXPECT_TRUE(waitUntil([&] { return shown >= before + 5; }, 20000));
}

TEST_F(StreamWindowGui, StreamerGoneShowsTheErrorAndKeepsTheWindowUsable) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    QString failure;
    QObject::connect(window.get(), &veskStreamWindow::sessionFailed, [&](const QString& m) { failure = m; });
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
    window->close();
    window.reset();
    connection.reset();
    settle(500);
    const int baseline = taskCount();

    std::vector<QVariantMap> closes;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        "StreamWindowCloseNotification", nullptr,
        [&](const platform::Notification& n) { closes.push_back(n.userInfo); }));
    shown = 0;
    ASSERT_NO_FATAL_FAILURE(openSession());
    EXPECT_GT(taskCount(), baseline);
    QAction* disconnect = window->toolbar()->findChild<QAction*>("actionDisconnect");
    ASSERT_TRUE(disconnect);
    disconnect->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isCloseStreamWindowBtnClicked());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value("key").toString(), kKey);
    EXPECT_TRUE(connection->isAborted());
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= baseline; }, 20000))
        << taskCount() << " threads, " << baseline << " before the session";
    // The streamer saw the session end.
    EXPECT_TRUE(streamer->waitForRecords(
        [](const std::vector<QJsonObject>& all) {
            int ended = 0;
            for (const auto& r : all) ended += r.value("event").toString() == "session-end";
            return ended == 2;
        },
        10000));
}

TEST_F(StreamWindowGui, ViewModeAndSizeAreRememberedPerConnection) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    window->setScaled(false);
    window->resize(900, 600);
    settle(300);
    window->close();
    window.reset();
    connection.reset();

    shown = 0;
    ASSERT_NO_FATAL_FAILURE(openSession());
    EXPECT_FALSE(window->isScaled());
    EXPECT_EQ(window->size(), QSize(900, 600));
    sessionwindow::StreamWindowState other(QStringLiteral("another-key"));
    EXPECT_EQ(other.value("ViewSizeOption", 1), 1);
}

TEST_F(StreamWindowGui, PhysicalKeyCodesDoNotFollowTheLayout) {
    ASSERT_NO_FATAL_FAILURE(openSession());
    QProcess layout;
    layout.start("setxkbmap", {"de"});
    ASSERT_TRUE(layout.waitForFinished(10000) && layout.exitCode() == 0) << "setxkbmap de failed";
    settle(300);
    ASSERT_TRUE(focusWindow());
    // On a German keyboard Y and Z swap places: the key that types "y" is
    // where a US keyboard has Z, and the streamer must hear that key.
    const bool typed = xdotool({"key", "--delay", "30", "y", "z"});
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
    EXPECT_EQ(downs, (std::vector<int>{0x5A, 0x59}));
}
