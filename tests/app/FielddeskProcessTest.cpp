// The fielddesk program itself, started twice on Qt's offscreen platform: the
// second start hands its launch URL to the first and exits. On the test X
// server (real xcb platform) against the test streamer: the URL's session
// shows the streamer's picture on screen, and closing its window ends the
// program.
#include "WindowManagerClose.h"
#include "e2e/StreamerProcess.h"
#include "streamer/TestPattern.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUrl>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using testsupport::waitUntil;
namespace pattern = streamer::pattern;

namespace {

class FielddeskProcess : public testing::Test {
protected:
    void SetUp() override {
        root = testsupport::freshDir("fielddesk-run");
        for (const char* sub : {"home", "run", "markers", "data", "state", "config"}) {
            QDir().mkpath(root + "/" + sub);
            QFile::setPermissions(root + "/" + sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", root + "/home");
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_STATE_HOME", root + "/state");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("FIELDDESK_MARKER_DIR", root + "/markers");
        // Nothing here may reach a real password store.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
    }
    QString binary() const { return qEnvironmentVariable("FIELDDESK_BINARY_DIR") + "/src/app/fielddesk"; }
    QString socketPath() const { return root + "/run/fielddesk/instance-" + QString::number(::getuid()); }
    QByteArray logText() const { return testsupport::readFile(root + "/state/fielddesk/Logs/QLClient.log"); }

    // Starts the first instance and waits until it is the program; `starts`
    // counts the starts that have written the shared log so far, this one
    // included, so a restart does not mistake the old instance's lines (and
    // its left-over socket) for the new one being ready.
    void startFirst(const QStringList& args = {}, int starts = 1) {
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(binary(), args);
        ASSERT_TRUE(first.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            return QFile::exists(socketPath()) && logText().count("Client info dict") >= starts;
        }, 20000));
    }
    // Runs a later start to its end; its exit code.
    int runSecond(const QStringList& args) {
        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(binary(), args);
        if (!second.waitForStarted(10000)) return -1;
        waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000);
        if (second.state() != QProcess::NotRunning) {
            second.kill();
            second.waitForFinished(5000);
            return -2;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -3;
    }
    int stopFirst() {
        first.terminate();  // SIGTERM: the program quits the ordinary way
        waitUntil([&] { return first.state() == QProcess::NotRunning; }, 20000);
        return first.state() == QProcess::NotRunning && first.exitStatus() == QProcess::NormalExit
                   ? first.exitCode()
                   : -1;
    }

    struct Run {
        int exitCode = -1;  // -1: did not end normally
        QByteArray out, err;
    };
    // Runs the program to its end with `input` on its standard input.
    Run runCaptured(const QStringList& args, const QProcessEnvironment& environment, const QByteArray& input = {}) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.start(binary(), args);
        Run run;
        if (!p.waitForStarted(10000)) return run;
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        run.out = p.readAllStandardOutput();
        run.err = p.readAllStandardError();
        if (p.exitStatus() == QProcess::NormalExit) run.exitCode = p.exitCode();
        return run;
    }
    // The program's command line as other local users see it in the process list.
    static QByteArray commandLine(const QProcess& process) {
        QByteArray line = testsupport::readFile(QString("/proc/%1/cmdline").arg(process.processId()));
        return line.replace('\0', ' ');
    }

    QString root;
    QProcessEnvironment env;
    QProcess first;
};

TEST_F(FielddeskProcess, HelpAndVersionArePrintedWithoutADisplay) {
    QProcessEnvironment bare = env;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) bare.remove(name);
    const Run version = runCaptured({"--version"}, bare);
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_TRUE(version.out.startsWith("fielddesk " FIELDDESK_VERSION)) << version.out.toStdString();
    const Run help = runCaptured({"--help"}, bare);
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.contains("--url-stdin")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("--from-url-handler"));
    // Nothing was started: no log was written.
    EXPECT_FALSE(logText().contains("Client info dict"));
}

TEST_F(FielddeskProcess, ALinkRefusedOnTheCommandLineSaysWhyAndFails) {
    struct Case {
        const char* url;
        const char* why;
    } cases[] = {
        {"fielddesk://com.example.remote?ip=127.0.0.1", "com.example.remote"},
        {"fielddesk://com.quenlo.remote?port=7000", "\"ip\""},
        {"fielddesk://com.quenlo.remote?ip=127.0.0.1&port=18000x", "port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Run run = runCaptured({c.url}, env);
        EXPECT_EQ(run.exitCode, 65);
        EXPECT_TRUE(run.err.contains(c.why)) << run.err.toStdString();
    }
    // The same through standard input.
    const Run piped = runCaptured({"--url-stdin"}, env, "fielddesk://com.quenlo.remote?port=7000\n");
    EXPECT_EQ(piped.exitCode, 65);
    EXPECT_TRUE(piped.err.contains("\"ip\"")) << piped.err.toStdString();
    const Run empty = runCaptured({"--url-stdin"}, env, "");
    EXPECT_EQ(empty.exitCode, 64);
    EXPECT_TRUE(empty.err.contains("--url-stdin")) << empty.err.toStdString();
    // None of them started the program.
    EXPECT_FALSE(logText().contains("Client info dict"));
}

TEST_F(FielddeskProcess, ALaterStartHandsItsUrlToTheRunningOneAndExits) {
    startFirst();
    EXPECT_EQ(runSecond({"fielddesk://com.quenlo.remote?ip=127.0.0.1&port=7000&name=Desk&securitycode=s3cr3t"}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().contains("Start connecting to computer: Desk"); }, 20000))
        << logText().toStdString();
    EXPECT_TRUE(logText().contains("handleURLEvent host com.quenlo.remote"));
    EXPECT_FALSE(logText().contains("s3cr3t"));
    // Only the first start became the program.
    EXPECT_EQ(logText().count("Client info dict"), 1);
    EXPECT_EQ(first.state(), QProcess::Running);

    // Through the desktop handler the running one asks first: nothing connects.
    EXPECT_EQ(runSecond({"--from-url-handler", "--", "fielddesk://com.quenlo.remote?ip=127.0.0.9"}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().count("Handle URL Event") == 2; }, 20000));
    EXPECT_EQ(logText().count("Start connecting to"), 1);
    // A refused link from the desktop is explained by the running one.
    EXPECT_EQ(runSecond({"--from-url-handler", "--", "fielddesk://com.example.remote?ip=127.0.0.9"}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().contains("The link could not be opened: the link is meant for"); },
                          20000))
        << logText().toStdString();

    EXPECT_EQ(stopFirst(), 0);
    // Saved computers are written on the way out.
    EXPECT_TRUE(QFile::exists(root + "/data/fielddesk/vesk.dat"));
    EXPECT_TRUE(QFile::exists(root + "/data/fielddesk/veskbyap.dat"));
}

TEST_F(FielddeskProcess, TheFirstStartHandlesItsOwnUrl) {
    startFirst({"fielddesk://com.quenlo.remote?ip=127.0.0.1&port=7001"});
    ASSERT_TRUE(waitUntil([&] { return logText().contains("Start connecting to"); }, 20000));
    EXPECT_EQ(stopFirst(), 0);
}

TEST_F(FielddeskProcess, ASocketLeftByACrashedInstanceDoesNotStopTheNextStart) {
    startFirst();
    first.kill();
    first.waitForFinished(5000);
    ASSERT_TRUE(QFile::exists(socketPath()));
    startFirst({}, 2);
    EXPECT_EQ(runSecond({}), 0);  // no URL: only brings the running one forward
    EXPECT_EQ(stopFirst(), 0);
}

// ---- On the test X server ---------------------------------------------------------

// Runs a helper program to its end; its standard output, or none on failure.
std::optional<QByteArray> run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return std::nullopt;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput();
}

// The visible top-level windows titled exactly `title`.
std::vector<uint32_t> windowsTitled(const QString& title) {
    std::vector<uint32_t> ids;
    const auto out = run("xdotool", {"search", "--onlyvisible", "--name",
                                     "^" + QRegularExpression::escape(title) + "$"});
    if (!out) return ids;  // xdotool exits 1 when nothing matches
    for (const QByteArray& line : out->split('\n')) {
        bool ok = false;
        const uint32_t id = line.trimmed().toUInt(&ok);
        if (ok) ids.push_back(id);
    }
    return ids;
}

// The window's place on the screen.
std::optional<QRect> windowRect(uint32_t id) {
    const auto out = run("xdotool", {"getwindowgeometry", "--shell", QString::number(id)});
    if (!out) return std::nullopt;
    QMap<QByteArray, int> v;
    for (const QByteArray& line : out->split('\n'))
        if (const int eq = line.indexOf('='); eq > 0) v[line.left(eq)] = line.mid(eq + 1).trimmed().toInt();
    if (!v.contains("X") || !v.contains("WIDTH")) return std::nullopt;
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
}

QImage screenshot() {
    const auto png = run("import", {"-window", "root", "png:-"});
    return png ? QImage::fromData(*png, "PNG") : QImage();
}

// Which bar colour a pixel shows (-1: none).
int barAt(QRgb c) {
    for (int i = 0; i < pattern::kBarCount; ++i) {
        const pattern::Rgb b = pattern::kBars[i];
        if (std::abs(qRed(c) - b.r) <= 48 && std::abs(qGreen(c) - b.g) <= 48 && std::abs(qBlue(c) - b.b) <= 48)
            return i;
    }
    return -1;
}

// Whether some row of the area shows the eight bars side by side in their
// order, wherever the window placed and however it scaled the picture.
bool showsBars(const QImage& shot, const QRect& area) {
    const QRect r = area.intersected(shot.rect());
    const int minRun = std::max(4, r.width() / 40);
    for (int y = r.top(); y <= r.bottom(); y += 2) {
        std::vector<int> runs;  // bar indices of long runs, neighbours merged
        int current = -2, length = 0;
        auto flush = [&] {
            if (length >= minRun && (runs.empty() || runs.back() != current)) runs.push_back(current);
        };
        for (int x = r.left(); x <= r.right(); ++x) {
            const int bar = barAt(shot.pixel(x, y));
            if (bar == current) {
                ++length;
                continue;
            }
            flush();
            current = bar;
            length = 1;
        }
        flush();
        for (size_t start = 0; start + pattern::kBarCount <= runs.size(); ++start) {
            bool all = true;
            for (int i = 0; i < pattern::kBarCount && all; ++i) all = runs[start + i] == i;
            if (all) return true;
        }
    }
    return false;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIELDDESK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FIELDDESK_TEST_ASAN 1
#endif

// What the sanitizers reported about the program in report files under
// prefix: every error, and every leak with a frame in a known module (the
// DRI driver's leaks have none: it is unloaded before the check).
QStringList sanitizerFindings(const QString& folder, const QString& prefix) {
    QStringList findings;
    for (const QString& name : QDir(folder).entryList({prefix + ".*"}, QDir::Files)) {
        const QString report = QString::fromUtf8(testsupport::readFile(folder + "/" + name));
        const QStringList lines = report.split('\n');
        QString block;
        bool leak = false, known = false;
        auto finish = [&] {
            if (leak && known) findings << block;
            block.clear();
            leak = known = false;
        };
        for (const QString& line : lines) {
            if (line.contains("runtime error:") ||
                (line.contains("ERROR: AddressSanitizer") && !line.contains("LeakSanitizer"))) {
                finish();
                findings << report;
                break;
            }
            if (line.startsWith("Direct leak of") || line.startsWith("Indirect leak of")) {
                finish();
                leak = true;
            }
            if (!leak) continue;
            block += line + '\n';
            const QString frame = line.trimmed();
            if (frame.startsWith('#') && !frame.startsWith("#0 ") && !frame.contains("<unknown module>"))
                known = true;
        }
        finish();
    }
    return findings;
}

class FielddeskOnScreen : public FielddeskProcess {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (run under Xvfb)";
        FielddeskProcess::SetUp();
        env.insert("QT_QPA_PLATFORM", "xcb");
#ifdef FIELDDESK_TEST_ASAN
        // The program's sanitizer reports go to files that the test reads
        // (sanitizerFindings), with the allowance for libxkbcommon-x11 that
        // every real-window test needs. Its exit status stays that of the
        // program: Mesa's DRI driver, unloaded with the display, leaves
        // allocations without a module that only the reports can tell apart.
        const QString options = ":exitcode=0:log_path=" + root + "/sanitizer";
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + options +
                                       ":suppressions=" FIELDDESK_SOURCE_DIR "/tests/support/asan.supp");
        env.insert("UBSAN_OPTIONS", env.value("UBSAN_OPTIONS") + options);
#endif
        QString error;
        streamer = e2e::StreamerProcess::start({"--size", "640x400"}, &error);
        ASSERT_TRUE(streamer) << error.toStdString();
    }
    void TearDown() override {
        FielddeskProcess::TearDown();
        const QStringList findings = sanitizerFindings(root, "sanitizer");
        EXPECT_TRUE(findings.isEmpty()) << findings.join("\n").toStdString();
    }
    QString url() const {
        return QString("fielddesk://com.quenlo.remote?ip=127.0.0.1&port=%1&securitycode=fielddesk&name=%2")
            .arg(streamer->port())
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(kTitle)));
    }
    int sessionRecords(const QString& event) const { return int(streamer->records(event).size()); }

    const QString kTitle = QStringLiteral("Desk on screen");
    std::unique_ptr<e2e::StreamerProcess> streamer;
};

TEST_F(FielddeskOnScreen, TheUrlsSessionShowsTheRemotePictureAndClosingItsWindowEndsTheProgram) {
    startFirst({url()});
    std::vector<uint32_t> windows;
    ASSERT_TRUE(waitUntil([&] { return !(windows = windowsTitled(kTitle)).empty(); }, 30000))
        << "no session window titled \"" << kTitle.toStdString() << "\"\n" << logText().toStdString();
    ASSERT_EQ(windows.size(), 1u);
    const uint32_t window = windows[0];

    std::optional<QRect> rect;
    QImage shot;
    const bool bars = waitUntil(
        [&] {
            rect = windowRect(window);
            shot = screenshot();
            return rect && !shot.isNull() && showsBars(shot, *rect);
        },
        30000);
    if (!bars && !shot.isNull()) shot.save(testsupport::sandboxRoot() + "/screen.png");
    ASSERT_TRUE(bars) << "the streamer's colour bars are not on screen; streamer log:\n"
                      << streamer->log().toStdString();
    const auto handshakes = streamer->records("handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].value("digest").toString(), "ok");

    // A later start with the same link hands it over and ends; the running
    // one brings its window forward instead of opening a second session.
    EXPECT_EQ(runSecond({url()}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().count("Handle URL Event") == 2; }, 20000));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(windowsTitled(kTitle).size(), 1u);
    EXPECT_EQ(sessionRecords("handshake"), 1);

    // Closed the way a window manager's close button does it.
    QString error;
    ASSERT_TRUE(apptest::askWindowToClose(window, &error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning; }, 30000))
        << "the URL-launched program did not end with its session\n" << logText().toStdString();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(streamer->waitForRecords(QStringLiteral("session-end"), 1, 10000))
        << "the streamer did not see the session end";
    EXPECT_TRUE(logText().contains("The session opened by the launch URL has ended"));
}

// While the session runs, the security code of the link is in no process
// list: overwritten in the command line, or never there with --url-stdin.
TEST_F(FielddeskOnScreen, TheSecurityCodeDoesNotShowInTheProcessList) {
    auto sessionRuns = [&](int handshakes) {
        return streamer->waitForRecords(
            [&](const std::vector<QJsonObject>& all) {
                int n = 0;
                for (const QJsonObject& r : all) n += r.value("event").toString() == "handshake";
                return n >= handshakes;
            },
            30000);
    };
    startFirst({url()});
    ASSERT_TRUE(sessionRuns(1)) << streamer->log().toStdString();
    // The streamer checked the digest of the real code.
    EXPECT_EQ(streamer->records("handshake").at(0).value("digest").toString(), "ok");
    QByteArray line = commandLine(first);
    EXPECT_TRUE(line.contains("securitycode=*********&")) << line.toStdString();
    EXPECT_FALSE(line.contains("securitycode=fielddesk")) << line.toStdString();
    EXPECT_EQ(stopFirst(), 0);

    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(binary(), {"--url-stdin"});
    ASSERT_TRUE(first.waitForStarted(10000));
    first.write(url().toUtf8() + "\n");
    first.closeWriteChannel();
    ASSERT_TRUE(sessionRuns(2)) << logText().toStdString();
    EXPECT_EQ(streamer->records("handshake").at(1).value("digest").toString(), "ok");
    line = commandLine(first);
    EXPECT_FALSE(line.contains("securitycode")) << line.toStdString();
    EXPECT_EQ(stopFirst(), 0);
}

TEST_F(FielddeskOnScreen, TerminatedDuringASessionItSaysGoodbyeToTheStreamerAndExitsCleanly) {
    startFirst({url()});
    ASSERT_TRUE(streamer->waitForRecords(
        [](const std::vector<QJsonObject>& all) {
            int frames = 0;
            for (const QJsonObject& r : all) frames += r.value("event").toString() == "frame";
            return frames >= 10;
        },
        30000))
        << streamer->log().toStdString();
    EXPECT_EQ(stopFirst(), 0);
    EXPECT_TRUE(streamer->waitForRecords(QStringLiteral("session-end"), 1, 10000))
        << "the streamer did not see the session end";
    EXPECT_TRUE(QFile::exists(root + "/data/fielddesk/vesk.dat"));
}

} // namespace
