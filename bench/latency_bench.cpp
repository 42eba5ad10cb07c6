// End-to-end latency of the demo path: fielddesk-test-streamer on loopback
// with --stamp, a real session connection and session window in this
// process, made from the same launch URL the application takes.
//
// Run (Release build; needs an X display, scripts/bench.sh starts an Xvfb):
//   xvfb-run -a -s "-screen 0 1920x1200x24" build-bench/bench/latency_bench [rounds]
//
// Latency per picture (latency_<size>_*, at 1280x720 and 1920x1080, 30 fps):
//  - the streamer stamps each frame with its CLOCK_REALTIME milliseconds (low
//    32 bits, bit 0 cleared) just before writing it, after encoding; latency
//    is this process's CLOCK_REALTIME minus the stamp, so it covers sending,
//    receiving, decoding, the hand-off to the window and the draw;
//  - p50, p99: when the video view has drawn the picture (pictureShown, at
//    the end of its paint, before Qt composes the window);
//  - decoded_p50, decoded_p99 (the reference, same pictures, same run): when
//    the decoded picture reaches the window's setVideoFrame, before upload
//    and draw; ratio is p50 over decoded_p50 and draw_p50 the median time
//    from that hand-off to the draw of the same picture. The ratio compares
//    the two sets: a picture replaced before it was drawn (the main thread
//    was late, so one of the oldest) counts only in decoded, which can put
//    the ratio below 1;
//  - for information: received_p50, when the receive thread had read the
//    frame's payload (the picture's receivedAt; the rest of decoded_p50 is
//    the decoder's queue, the decode and the wait for the main thread); and
//    swapped_p50, swapped_p99, at the view's next buffer swap after the
//    draw (veskVideoGenView::frameSwapped; the view draws into a window of
//    its own, so this is the picture's own swap, not the composition of the
//    session window's widgets). With a software OpenGL part of the draw's
//    work runs at the swap, not in the paint;
//  - frames_shown_<size>: pictures drawn per second while measuring.
//  Each size is measured twice: through the frame sinks the session uses
//  (the decoder never waits) and, as <size>_handoff, with every picture
//  handed to the main thread while the decoder waits (the path before frame
//  sinks), in alternating turns of the same run.
//  The stamp is whole milliseconds with bit 0 cleared, so every figure reads
//  up to 2 ms high (1 ms on average); differences between them do not.
//  The two sizes take turns, a fresh streamer and session per turn; each turn
//  drops its first second (key frame, first layout) and then measures for
//  5 s. rounds (default 2) is the number of turns per size.
//
// Launch to first picture (launch_to_first_picture, median of 3): the
// fielddesk executable started with a launch URL against a streamer, with
// HOME and the XDG folders in a fresh temporary folder per launch; from just
// before the process is started until the streamer's colour bars appear on
// the X screen (strips of the root window read every 10 ms, so up to 10 ms
// late). launch_to_video_start is the same launch to the client's own log
// line "Stream window: Start video." (the session's channels are open; the
// first picture follows). A fielddesk that logs it has no connection manager
// opens no session: the launch figures are then left out, said on stderr.
//
// LIBGL_ALWAYS_SOFTWARE is set to 1 unless already set, as for render_bench,
// so that figures from a real display and from Xvfb compare.
// Output: "name: value unit" lines only; progress and failures go to stderr.

#include "app/LaunchUrl.h"
#include "media/render/veskVideoGenView.h"
#include "session/ConnectionRecord.h"
#include "session/veskConnection.h"
#include "sessionwindow/veskStreamWindow.h"
#include "streamer/TestPattern.h"
#include "transport/CryptoHelpers.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <time.h>

namespace {

constexpr int kFps = 30;
constexpr int kWarmUpMs = 1000;
constexpr int kTurnMs = 5000;
constexpr int kLaunches = 3;
constexpr int kStartTimeoutMs = 30000;
constexpr int kPollMs = 10;

const QString kSecurityCode = QStringLiteral("fielddesk");

double realtimeMs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// Now minus a stream stamp, in ms: the difference of the low 32 bits of the
// millisecond clocks (wrap-safe), plus this clock's fraction of a millisecond.
double latencyMs(quint32 ts) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    const uint64_t ms = uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
    const uint32_t whole = uint32_t(ms) - (ts & ~1u);
    return double(whole) + double(t.tv_nsec % 1000000) / 1e6;
}

// The same for a receive time in seconds since 2001-01-01 (the video
// receiver's clock, CLOCK_REALTIME based).
double latencyMsAt(double secondsSince2001, quint32 ts) {
    const double unixMs = (secondsSince2001 + 978307200.0) * 1000.0;
    const double whole = std::floor(unixMs);
    return double(uint32_t(uint64_t(whole)) - (ts & ~1u)) + (unixMs - whole);
}

// Stamps from another clock, or a clock stepped meanwhile, give nonsense.
bool plausible(double latency) { return latency >= 0 && latency < 60000; }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

// Runs the event loop for ms milliseconds, or until done() holds (checked
// every few ms); whether done() held.
bool spin(int ms, const std::function<bool()>& done = {}) {
    QEventLoop loop;
    bool held = false;
    QTimer poll;
    if (done) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) {
                held = true;
                loop.quit();
            }
        });
        poll.start(5);
    }
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (done && done()) return true;
    loop.exec();
    return held;
}

QString sizeText(int w, int h) { return QString("%1x%2").arg(w).arg(h); }

QString launchUrl(int port) {
    return QString("fielddesk://com.quenlo.remote?ip=127.0.0.1&port=%1&securitycode=%2&name=Bench")
        .arg(port)
        .arg(kSecurityCode);
}

// HOME and the XDG folders of one client under root.
void sandboxEnvironment(const QString& root, const std::function<void(const char*, const QString&)>& set) {
    for (const char* d : {"/home", "/home/.local/share", "/home/.local/state", "/home/.config", "/home/.cache",
                          "/markers", "/run"})
        QDir().mkpath(root + d);
    ::chmod(QFile::encodeName(root + "/run").constData(), 0700);
    set("HOME", root + "/home");
    set("XDG_DATA_HOME", root + "/home/.local/share");
    set("XDG_STATE_HOME", root + "/home/.local/state");
    set("XDG_CONFIG_HOME", root + "/home/.config");
    set("XDG_CACHE_HOME", root + "/home/.cache");
    set("XDG_RUNTIME_DIR", root + "/run");
    set("FIELDDESK_MARKER_DIR", root + "/markers");
}

// fielddesk-test-streamer on a free loopback port; ended with SIGTERM.
class Streamer {
public:
    bool start(const QStringList& args, const QString& logPath, QString* error) {
        logPath_ = logPath;
        process_.setStandardErrorFile(logPath);
        process_.start(QStringLiteral(FIELDDESK_STREAMER_PROGRAM), QStringList{"--port", "0"} + args);
        if (!process_.waitForStarted(10000)) {
            *error = "the streamer did not start: " + process_.errorString();
            return false;
        }
        QByteArray out;
        QDeadlineTimer deadline(15000);
        while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running)
            if (process_.waitForReadyRead(200)) out += process_.readAllStandardOutput();
        bool ok = false;
        port_ = out.left(out.indexOf('\n')).trimmed().toInt(&ok);
        if (!ok || port_ <= 0) {
            *error = "the streamer printed no port; its log: " + log();
            return false;
        }
        return true;
    }
    ~Streamer() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    int port() const { return port_; }
    QString log() const {
        QFile f(logPath_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
    }

private:
    QProcess process_;
    QString logPath_;
    int port_ = 0;
};

struct Samples {
    std::vector<double> shown, decoded, swapped, draw, received;
    int shownCount = 0;
    double measuredMs = 0;
};

// Who hears of each picture as it is handed over, shared with the sinks
// that decoder threads may still hold when the window goes.
struct HandedHook {
    std::mutex lock;
    std::function<void(const media::VideoPicture&)> fn;  // under lock
    void call(const media::VideoPicture& picture) {
        std::lock_guard guard(lock);
        if (fn) fn(picture);
    }
};

// A frame sink in front of the view's, noting when each decoded picture is
// handed over, once written (on the decoder's thread).
class TimedSink : public media::FrameSink {
public:
    TimedSink(std::shared_ptr<media::FrameSink> inner, std::shared_ptr<HandedHook> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    bool acquire(int width, int height, media::PictureBuffer& buffer) override {
        return inner_->acquire(width, height, buffer);
    }
    bool commit(media::PictureBuffer& buffer, const media::VideoPicture& info) override {
        hook_->call(info);
        return inner_->commit(buffer, info);
    }
    void release(media::PictureBuffer& buffer) override { inner_->release(buffer); }
    const media::FrameSink* inner() const { return inner_.get(); }

private:
    std::shared_ptr<media::FrameSink> inner_;
    std::shared_ptr<HandedHook> hook_;
};

// The session window, also noting when each decoded picture reaches it:
// through its frame sink (the decoder's own thread) or, for the first
// picture of a display, through setVideoFrame on the main thread.
class TimedWindow : public sessionwindow::veskStreamWindow {
public:
    std::shared_ptr<HandedHook> handed = std::make_shared<HandedHook>();
    // Off: no frame sink, every picture waits for the main thread (the
    // reference path).
    bool offerSink = true;
    void setVideoFrame(const media::VideoPicture& picture) override {
        handed->call(picture);
        veskStreamWindow::setVideoFrame(picture);
    }
    std::shared_ptr<media::FrameSink> frameSink() override {
        std::shared_ptr<media::FrameSink> inner = offerSink ? veskStreamWindow::frameSink() : nullptr;
        if (!inner) return nullptr;
        if (!sink_ || sink_->inner() != inner.get()) sink_ = std::make_shared<TimedSink>(inner, handed);
        return sink_;
    }

private:
    std::shared_ptr<TimedSink> sink_;
};

// One turn: a fresh streamer of width x height and a session to it, the
// way a launch URL opens one; adds what was measured after the warm-up.
bool measureTurn(const QString& root, int width, int height, bool throughSink, Samples& into, QString* error) {
    Streamer streamer;
    if (!streamer.start({"--stamp", "--size", sizeText(width, height), "--fps", QString::number(kFps)},
                        root + "/streamer.log", error))
        return false;

    const app::LaunchUrlParse parsed = app::LaunchUrl::parse(launchUrl(streamer.port()));
    if (!parsed.connects() || !parsed.request.securitycode) {
        *error = "the launch URL was not taken: " + parsed.error;
        return false;
    }
    const session::ConnectionRecord record = app::LaunchUrl::createLaunchRecord(
        parsed.request, transport::hashPassword(*parsed.request.securitycode));

    auto connection = std::make_shared<session::veskConnection>();
    auto window = std::make_unique<TimedWindow>();
    window->offerSink = throughSink;
    connection->setSessionWindowDelegate(window.get(), record.uuid);
    if (!window->videoView()) {
        *error = "the session window has no video view (no OpenGL on this display)";
        return false;
    }

    bool measuring = false;
    int shownTotal = 0;
    std::optional<quint32> awaitingSwap;
    std::deque<std::pair<quint32, double>> handedAt;  // stamp, realtime ms
    Samples turn;
    // Filled on decoder threads (under the hook's lock), read on the main thread.
    std::shared_ptr<HandedHook> hook = window->handed;
    std::mutex& handedLock = hook->lock;
    hook->fn = [&](const media::VideoPicture& picture) {
        if (!measuring) return;
        const double l = latencyMs(picture.ts);
        if (plausible(l)) turn.decoded.push_back(l);
        const double r = latencyMsAt(picture.receivedAt, picture.ts);
        if (plausible(r)) turn.received.push_back(r);
        handedAt.emplace_back(picture.ts, realtimeMs());
        if (handedAt.size() > 64) handedAt.pop_front();
    };
    media::veskVideoGenView* view = window->videoView();
    QObject::connect(view, &media::veskVideoGenView::pictureShown, view, [&](quint32 ts, double) {
        ++shownTotal;
        if (!measuring) return;
        const double now = realtimeMs();
        const double l = latencyMs(ts);
        if (plausible(l)) turn.shown.push_back(l);
        ++turn.shownCount;
        std::lock_guard lock(handedLock);
        for (const auto& [stamp, at] : handedAt)
            if (stamp == ts) turn.draw.push_back(now - at);
        awaitingSwap = ts;
    });
    QObject::connect(view, &media::veskVideoGenView::frameSwapped, view, [&] {
        if (!measuring || !awaitingSwap) return;
        const double l = latencyMs(*awaitingSwap);
        if (plausible(l)) turn.swapped.push_back(l);
        awaitingSwap.reset();
    });

    const bool started = connection->start(&record);
    window->openWindow();
    bool ok = started && spin(kStartTimeoutMs, [&] { return shownTotal > 0; });
    if (!ok) {
        *error = QString("no picture shown at %1 within %2 s; streamer log: %3")
                     .arg(sizeText(width, height))
                     .arg(kStartTimeoutMs / 1000)
                     .arg(streamer.log());
    } else {
        spin(kWarmUpMs);
        {
            std::lock_guard lock(handedLock);
            measuring = true;
        }
        const double from = realtimeMs();
        spin(kTurnMs);
        {
            std::lock_guard lock(handedLock);
            measuring = false;
        }
        turn.measuredMs = realtimeMs() - from;
    }

    {
        std::lock_guard lock(handedLock);
        hook->fn = nullptr;
    }
    window->close();
    window.reset();
    connection->stop(0);
    connection.reset();
    spin(50);
    if (!ok) return false;

    for (auto part : {&Samples::shown, &Samples::decoded, &Samples::swapped, &Samples::draw, &Samples::received})
        (into.*part).insert((into.*part).end(), (turn.*part).begin(), (turn.*part).end());
    into.shownCount += turn.shownCount;
    into.measuredMs += turn.measuredMs;
    return true;
}

void printLine(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void report(const char* label, const Samples& s) {
    const std::string n = std::string("latency_") + label;
    const double p50 = percentile(s.shown, 50), decoded50 = percentile(s.decoded, 50);
    printLine(n + "_p50", p50, "ms");
    printLine(n + "_p99", percentile(s.shown, 99), "ms");
    printLine(n + "_decoded_p50", decoded50, "ms");
    printLine(n + "_decoded_p99", percentile(s.decoded, 99), "ms");
    std::printf("%s_ratio: %.2f x\n", n.c_str(), p50 / decoded50);
    printLine(n + "_draw_p50", percentile(s.draw, 50), "ms");
    printLine(n + "_received_p50", percentile(s.received, 50), "ms");
    printLine(n + "_swapped_p50", percentile(s.swapped, 50), "ms");
    printLine(n + "_swapped_p99", percentile(s.swapped, 99), "ms");
    printLine(std::string("frames_shown_") + label, s.measuredMs > 0 ? s.shownCount * 1000.0 / s.measuredMs : 0,
              "fps");
}

// ---- Launch to first picture ----------------------------------------------------

// Whether a row of screen pixels crosses the streamer's colour bars: runs of
// the first seven bar colours (black is also the background), in order.
bool showsBars(const QImage& row) {
    namespace pattern = streamer::pattern;
    constexpr int kTolerance = 60;
    constexpr int kMinRun = 4;
    auto classify = [&](QRgb c) {
        for (int i = 0; i < pattern::kBarCount - 1; ++i) {
            const pattern::Rgb& b = pattern::kBars[i];
            if (std::abs(qRed(c) - b.r) <= kTolerance && std::abs(qGreen(c) - b.g) <= kTolerance &&
                std::abs(qBlue(c) - b.b) <= kTolerance)
                return i;
        }
        return -1;
    };
    int next = 0, current = -1, run = 0;
    for (int x = 0; x < row.width(); ++x) {
        const int c = classify(row.pixel(x, 0));
        run = c == current ? run + 1 : 1;
        current = c;
        if (c < 0 || run != kMinRun) continue;
        if (c == next) {
            if (++next == pattern::kBarCount - 1) return true;
        } else {
            next = c == 0 ? 1 : 0;  // a run out of order starts the search anew
        }
    }
    return false;
}

bool screenShowsBars(QScreen* screen) {
    const QRect g = screen->geometry();
    for (int k = 1; k < 8; ++k) {
        const QImage row = screen->grabWindow(0, 0, g.height() * k / 8, g.width(), 1).toImage();
        if (!row.isNull() && showsBars(row)) return true;
    }
    return false;
}

struct Launch {
    double firstPicture = NAN;
    double videoStart = NAN;
    bool noSession = false;  // this build opens no session from a launch URL
};

std::optional<Launch> launchOnce(const QString& root, QString* error) {
    QDir().mkpath(root);
    Streamer streamer;
    if (!streamer.start({"--size", "1280x720", "--fps", QString::number(kFps)}, root + "/streamer.log", error))
        return std::nullopt;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    sandboxEnvironment(root, [&](const char* name, const QString& value) { env.insert(name, value); });
    const QString logFile = root + "/home/.local/state/fielddesk/Logs/QLClient.log";

    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || screenShowsBars(screen)) {
        *error = screen ? "the colour bars are on the screen before the launch" : "no screen";
        return std::nullopt;
    }

    QProcess client;
    client.setProcessEnvironment(env);
    client.setStandardOutputFile(root + "/client.out");
    client.setStandardErrorFile(root + "/client.err");
    Launch result;
    const double t0 = realtimeMs();
    client.start(QStringLiteral(FIELDDESK_APP_PROGRAM), {launchUrl(streamer.port())});
    const bool seen = spin(kStartTimeoutMs, [&] {
        const double now = realtimeMs();
        if (std::isnan(result.videoStart)) {
            QFile f(logFile);
            const QByteArray lines = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            if (lines.contains("Stream window: Start video.")) result.videoStart = now - t0;
            if (lines.contains("No connection manager:")) result.noSession = true;
        }
        if (std::isnan(result.firstPicture) && screenShowsBars(screen)) result.firstPicture = now - t0;
        return !std::isnan(result.firstPicture) || result.noSession || client.state() == QProcess::NotRunning;
    });
    (void)seen;

    const bool ran = client.state() != QProcess::NotRunning;
    if (ran) {
        client.terminate();
        if (!client.waitForFinished(10000)) {
            client.kill();
            client.waitForFinished(5000);
        }
    }
    // The window is gone before the next launch looks at the screen.
    spin(300);
    if (result.noSession) return result;
    if (std::isnan(result.firstPicture)) {
        QFile log(logFile);
        const QString tail = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(1500)) : "none";
        *error = QString("no picture on the screen within %1 s of the launch%2; the client's log: %3")
                     .arg(kStartTimeoutMs / 1000)
                     .arg(ran ? "" : " (the client exited)")
                     .arg(tail);
        return std::nullopt;
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 2;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "latency_bench: needs an X display (scripts/bench.sh starts Xvfb)\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);

    // The session remembers window sizes and writes its log: into a
    // temporary folder, not the user's.
    char folder[] = "/tmp/fielddesk-latency-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("latency_bench: mkdtemp");
        return 1;
    }
    const QString root = QString::fromLocal8Bit(folder);
    sandboxEnvironment(root + "/bench", [](const char* name, const QString& value) {
        setenv(name, QFile::encodeName(value).constData(), 1);
    });

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName("fielddesk-latency-bench");

        struct Size {
            const char* label;
            int width, height;
            bool throughSink;
            Samples samples;
        };
        // The session's path (frame sinks), and for reference the same
        // pictures waiting for the main thread one by one.
        Size sizes[] = {{"720p", 1280, 720, true, {}},
                        {"1080p", 1920, 1080, true, {}},
                        {"720p_handoff", 1280, 720, false, {}},
                        {"1080p_handoff", 1920, 1080, false, {}}};
        for (int r = 0; r < rounds && status == 0; ++r) {
            for (Size& s : sizes) {
                QString error;
                if (!measureTurn(root + "/bench", s.width, s.height, s.throughSink, s.samples, &error)) {
                    std::fprintf(stderr, "latency_bench: %s\n", qPrintable(error));
                    status = 1;
                    break;
                }
            }
        }
        if (status == 0)
            for (const Size& s : sizes) report(s.label, s.samples);

        std::vector<double> firstPicture, videoStart;
        for (int n = 0; n < kLaunches && status == 0; ++n) {
            QString error;
            const auto launch = launchOnce(root + QString("/launch-%1").arg(n), &error);
            if (!launch) {
                std::fprintf(stderr, "latency_bench: launch %d: %s\n", n + 1, qPrintable(error));
                status = 1;
                break;
            }
            if (launch->noSession) {
                std::fprintf(stderr, "latency_bench: launch_to_first_picture skipped: this fielddesk opens no "
                                     "session from a launch URL (no connection manager)\n");
                break;
            }
            firstPicture.push_back(launch->firstPicture);
            if (!std::isnan(launch->videoStart)) videoStart.push_back(launch->videoStart);
        }
        if (status == 0 && !firstPicture.empty()) {
            printLine("launch_to_first_picture", median(firstPicture), "ms");
            if (!videoStart.empty()) printLine("launch_to_video_start", median(videoStart), "ms");
        }
    }
    QDir(root).removeRecursively();
    return status;
}
