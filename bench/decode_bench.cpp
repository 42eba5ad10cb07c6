// The client's video receive and decode path against ffmpeg on the same
// H.264 streams, at the same thread count, in the same run.
//
// Streams (made with the ffmpeg CLI on first use, kept next to this binary):
// 1280x720 baseline, 1920x1080 High at 8 and at 20 Mbit/s; four slices per
// frame, no B-frames, zero-latency tuning, as the streamer sends them.
//
// Per stream and thread count N:
//  - ffmpeg -threads N -thread_type slice -benchmark -f null: the reference
//    (the client decodes with slice threads only); ffmpeg's default (frame
//    threads) is printed too, for information;
//  - pure decode: libavcodec in this process with the client's settings, one
//    access unit at a time; its per-frame time is the floor of the latency;
//  - throughput: the receiver and decoders fed from memory by a fake
//    connection as fast as tokens allow, pictures pushed into a frame sink
//    as the session does, taken by a main thread running its event loop;
//    fps, CPU seconds per frame, peak memory;
//  - latency: the same path paced at 30 fps (a streamer's rate), from a
//    frame's last byte read to its picture in the window delegate, against
//    the pure decode time of the same frames measured in the same process
//    just before; "saturated" latency is the as-fast-as-tokens run, where a
//    frame also waits behind the one or two queued ahead of it.
// Each measurement runs in a child process of its own, so peak memory is
// that of one path.
//
// Output: "name: value unit" lines; ratios are ffmpeg's figure over the
// client's (fps: client over ffmpeg), so above 1 is better for the client.
// Usage: decode_bench [repetitions] (interleaved runs, best of each; default
// 3). FIELDDESK_DECODE_THREADS overrides the thread counts (default "1,2").
#include "FakeVideoConnection.h"
#include "H264Stream.h"
#include "media/H264SizeReader.h"
#include "media/VideoPacket.h"
#include "media/veskVideo.h"
#include "media/veskVideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace mediatest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 300;
constexpr int kPacedFrames = 150;
constexpr double kPaceFps = 30;

struct StreamDef {
    const char* name;
    int width, height;
    QStringList codecArgs;
};

const std::vector<StreamDef>& streams() {
    static const std::vector<StreamDef> defs{
        {"720p_baseline", 1280, 720, {"-profile:v", "baseline", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M"}},
        {"1080p_high_8M", 1920, 1080, {"-profile:v", "high", "-preset", "veryfast", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M"}},
        {"1080p_high_20M", 1920, 1080, {"-profile:v", "high", "-preset", "veryfast", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "20M"}},
    };
    return defs;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// ---- Child processes -------------------------------------------------------------------

struct PureFigures {
    int pictures = 0;
    double fps = 0, cpuPerFrame = 0, p50 = 0, p99 = 0;
};

// libavcodec alone, with the decoder's settings, one access unit at a time.
bool pureDecode(const std::vector<Bytes>& units, size_t count, int threads, PureFigures& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = threads;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    std::vector<Bytes> padded;
    for (const auto& u : units) {
        Bytes b(u);
        b.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        padded.push_back(std::move(b));
    }
    std::vector<double> ms;
    int pictures = 0;
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        pkt->data = padded[i].data();
        pkt->size = int(units[i].size());
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    out.pictures = pictures;
    out.fps = double(pictures) / secs;
    out.cpuPerFrame = (cpuSeconds() - cpu0) / std::max(1, pictures);
    out.p50 = percentile(ms, 0.5);
    out.p99 = percentile(ms, 0.99);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return true;
}

int workerDecode(const std::vector<Bytes>& units, int threads) {
    PureFigures f;
    if (!pureDecode(units, units.size(), threads, f)) return 1;
    std::printf("frames %d\nfps %.3f\ncpu_per_frame %.6f\ndecode_p50 %.3f\ndecode_p99 %.3f\npeak_kb %ld\n",
                f.pictures, f.fps, f.cpuPerFrame, f.p50, f.p99, peakKb());
    return 0;
}

// The receiver and decoder behind a fake connection; pictures go to a main
// thread that runs its event loop, as the window's does.
int workerPipeline(std::vector<Bytes>& units, int threads, bool paced) {
    media::veskVideoDecoder::setSliceThreadCount(threads);
    const size_t frames = paced ? std::min(units.size(), size_t(kPacedFrames)) : units.size();
    // The floor of the latency: the same frames decoded alone, in this
    // process, just before (a shared machine drifts between processes).
    PureFigures pure;
    if (paced && !pureDecode(units, frames, threads, pure)) return 1;
    FakeVideoConnection conn;
    conn.handoff = FakeVideoConnection::Handoff::Sink;
    conn.keepPixels = false;
    if (paced) conn.setPace(kPaceFps);
    // The handshake agrees with the stream, as it does in a session.
    const auto size = media::readH264PictureSize(units[0].data(), units[0].size());
    conn.handshakeWidth = int(size.width);
    conn.handshakeHeight = int(size.height);
    // The frames move into the connection, which drops each once served: the
    // stream is in memory once, as a streamer's send buffer would hold it.
    uint64_t bytes = 0;
    for (size_t i = 0; i < frames; ++i) {
        bytes += units[i].size();
        ServedFrame f;
        f.payload = std::move(units[i]);
        f.ts = uint32_t(2 * i);
        conn.push(std::move(f));
    }
    units.clear();
    units.shrink_to_fit();

    std::vector<double> latencyMs;
    latencyMs.reserve(frames);
    QEventLoop loop;
    Clock::time_point last;
    conn.onPicture = [&](const media::VideoPicture& p) {
        latencyMs.push_back((media::currentSeconds() - p.receivedAt) * 1000.0);
        if (latencyMs.size() == frames) {
            last = Clock::now();
            loop.quit();
        }
    };
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(600000);
    // A picture replaced in the sink before this thread took it is decoded
    // all the same: the run ends when every frame was handed over, at the
    // time the decoder handed over the last one (not when the poll saw it).
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (conn.sinkPictures() < frames) return;
        if (last == Clock::time_point{}) last = conn.lastSinkPicture();
        loop.quit();
    });
    poll.start(5);

    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    auto video = media::veskVideo::initWithConnection(&conn, nullptr);
    if (!video) return 1;
    // The receiver logs every frame for its first three seconds; that
    // diagnostic window is not the steady state measured here.
    conn.waitFor([&] { return !latencyMs.empty(); });
    video->disableDetailLog();
    if (latencyMs.size() < frames && conn.sinkPictures() < frames) loop.exec();
    if (last == Clock::time_point{} && conn.sinkPictures() >= frames) last = conn.lastSinkPicture();
    if (last == Clock::time_point{}) last = Clock::now();
    const double cpu = cpuSeconds() - cpu0;
    const double secs = std::chrono::duration<double>(last - start).count();
    const size_t shown = std::max<size_t>(latencyMs.size(), size_t(conn.sinkPushed()));
    conn.close();
    video->stop();
    video.reset();

    std::printf("frames %zu\nfps %.3f\ncpu_per_frame %.6f\nlatency_p50 %.3f\nlatency_p99 %.3f\npeak_kb %ld\n"
                "stream_kb %llu\ndecode_p50 %.3f\ndecode_p99 %.3f\n",
                shown, double(shown) / std::max(secs, 1e-9), cpu / double(std::max<size_t>(1, shown)),
                percentile(latencyMs, 0.5), percentile(latencyMs, 0.99), peakKb(),
                static_cast<unsigned long long>(bytes / 1024), pure.p50, pure.p99);
    return shown == frames ? 0 : 2;
}

int worker(int argc, char** argv) {
    if (argc < 5) return 64;
    QCoreApplication app(argc, argv);
    const QString file = QString::fromLocal8Bit(argv[2]);
    const int threads = std::atoi(argv[3]);
    const std::string mode = argv[4];
    auto units = splitAccessUnits(readBytes(file));
    if (units.empty()) return 65;
    if (mode == "decode") return workerDecode(units, threads);
    return workerPipeline(units, threads, mode == "paced");
}

// ---- Driver ----------------------------------------------------------------------------

using Figures = std::map<std::string, double>;

Figures parseFigures(const QString& text) {
    Figures f;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const auto parts = line.split(' ', Qt::SkipEmptyParts);
        if (parts.size() == 2) f[parts[0].toStdString()] = parts[1].toDouble();
    }
    return f;
}

bool runWorker(const QString& self, const QString& file, int threads, const char* mode, Figures& out) {
    // The receiver logs; not into the user's own log.
    static QTemporaryDir state;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", state.path());
    p.setProcessEnvironment(env);
    p.start(self, {"--worker", file, QString::number(threads), mode});
    p.waitForFinished(-1);
    out = parseFigures(QString::fromUtf8(p.readAllStandardOutput()));
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "worker %s failed (%d): %s\n", mode, p.exitCode(), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// ffmpeg's own figures: "bench: utime=..s stime=..s rtime=..s" and "bench: maxrss=..kB".
bool runFfmpegBench(const QString& file, int threads, bool sliceOnly, int frames, Figures& out) {
    QStringList args{"-hide_banner", "-nostdin", "-benchmark", "-threads", QString::number(threads)};
    if (sliceOnly) args += QStringList{"-thread_type", "slice"};
    args += QStringList{"-i", file, "-f", "null", "-"};
    QProcess p;
    p.start("ffmpeg", args);
    p.waitForFinished(-1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QRegularExpression times("bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s");
    const QRegularExpression rss("bench: maxrss=([0-9]+)kB");
    const auto t = times.match(err);
    const auto m = rss.match(err);
    if (p.exitCode() != 0 || !t.hasMatch()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", qPrintable(err.right(400)));
        return false;
    }
    const double rtime = t.captured(3).toDouble();
    out["fps"] = double(frames) / rtime;
    out["cpu_per_frame"] = (t.captured(1).toDouble() + t.captured(2).toDouble()) / frames;
    out["peak_kb"] = m.hasMatch() ? m.captured(1).toDouble() : 0;
    return true;
}

void line(const std::string& stream, const char* figure, double value, const char* unit) {
    std::printf("%s_%s: %.3f %s\n", stream.c_str(), figure, value, unit);
    std::fflush(stdout);
}

int driver(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int reps = 3;
    if (argc > 1) reps = std::max(1, std::atoi(argv[1]));
    std::vector<int> threadCounts{1, 2};
    if (const char* env = std::getenv("FIELDDESK_DECODE_THREADS")) {
        threadCounts.clear();
        for (const auto& part : QString::fromLocal8Bit(env).split(',', Qt::SkipEmptyParts))
            threadCounts.push_back(std::max(1, part.toInt()));
    }
    const QString self = QCoreApplication::applicationFilePath();
    const QString dir = QFileInfo(self).absolutePath() + "/decode_streams";
    QDir().mkpath(dir);

    int status = 0;
    for (const auto& def : streams()) {
        const QString file = dir + "/" + def.name + ".h264";
        if (!QFileInfo::exists(file)) {
            EncodeSpec spec;
            spec.width = def.width;
            spec.height = def.height;
            spec.frames = kFrames;
            spec.codecArgs = def.codecArgs;
            // Noise keeps the encoder at the asked rate, as a busy desktop would.
            spec.filterSuffix = ",noise=alls=12:allf=t";
            QString error;
            std::fprintf(stderr, "encoding %s ...\n", def.name);
            if (!encodeTestStream(file, spec, &error)) {
                std::fprintf(stderr, "cannot encode %s: %s\n", def.name, qPrintable(error));
                return 1;
            }
        }
        const std::string name = def.name;
        const double mbit = double(QFileInfo(file).size()) * 8 / 1e6 / (kFrames / 30.0);
        line(name, "bitrate", mbit, "Mbit/s");

        for (int n : threadCounts) {
            const std::string tag = name + "_t" + std::to_string(n);
            Figures ref, refDefault, pure, run, paced;
            bool ok = true;
            // Interleaved, best of each: other work on the machine only ever slows a run down.
            auto best = [](Figures& keep, Figures& f, const char* key, bool higher) {
                if (keep.empty() || (higher ? f[key] > keep[key] : f[key] < keep[key])) keep = f;
            };
            for (int r = 0; r < reps && ok; ++r) {
                Figures a, b, c, d, e;
                ok = runFfmpegBench(file, n, true, kFrames, a) && runWorker(self, file, n, "throughput", b) &&
                     runWorker(self, file, n, "decode", c) && runFfmpegBench(file, n, false, kFrames, d) &&
                     runWorker(self, file, n, "paced", e);
                if (!ok) break;
                best(ref, a, "fps", true);
                best(run, b, "fps", true);
                best(pure, c, "fps", true);
                best(refDefault, d, "fps", true);
                best(paced, e, "latency_p50", false);
            }
            if (!ok) {
                status = 1;
                continue;
            }
            line(tag, "ffmpeg_fps", ref["fps"], "fps");
            line(tag, "client_fps", run["fps"], "fps");
            line(tag, "fps_ratio", run["fps"] / ref["fps"], "x");
            line(tag, "ffmpeg_frame_threads_fps", refDefault["fps"], "fps");
            line(tag, "pure_decode_fps", pure["fps"], "fps");
            line(tag, "pure_decode_p50", paced["decode_p50"], "ms");
            line(tag, "pure_decode_p99", paced["decode_p99"], "ms");
            line(tag, "latency_paced_p50", paced["latency_p50"], "ms");
            line(tag, "latency_paced_p99", paced["latency_p99"], "ms");
            line(tag, "latency_over_decode_p50", paced["latency_p50"] - paced["decode_p50"], "ms");
            line(tag, "latency_saturated_p50", run["latency_p50"], "ms");
            line(tag, "latency_saturated_p99", run["latency_p99"], "ms");
            line(tag, "client_cpu_per_frame", run["cpu_per_frame"] * 1000, "ms");
            line(tag, "ffmpeg_cpu_per_frame", ref["cpu_per_frame"] * 1000, "ms");
            line(tag, "cpu_ratio", ref["cpu_per_frame"] / run["cpu_per_frame"], "x");
            line(tag, "client_peak_memory", run["peak_kb"] / 1024, "MiB");
            line(tag, "client_stream_in_memory", run["stream_kb"] / 1024, "MiB");
            line(tag, "ffmpeg_peak_memory", ref["peak_kb"] / 1024, "MiB");
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--worker") return worker(argc, argv);
    return driver(argc, argv);
}
