// Remote sound: what the client's audio path costs and how long a packet
// waits, against CELT decoding alone in the same run.
//
// A 1 kHz tone is CELT encoded in memory (48 kHz, 16-bit stereo, 10 ms
// frames, as the test streamer sends it). Then:
//  - reference: the same frames decoded by CELT alone, back to back; CPU
//    time per second of audio;
//  - client path: the audio receiver (veskAudio) fed by a connection that
//    releases one packet every 10 ms, stamped with the time it is released
//    (as a streamer stamps it), drained by an output that takes 10 ms of
//    sound every 10 ms; CPU time of the process per second of audio (from
//    the first packet played to the last), and
//    the latency from a packet's stamp to the moment its first byte is
//    handed to the output (the sink write);
//  - with PULSE_SERVER set, the same through QAudioSink to that server,
//    once Qt's audio set-up is done (the sink's own buffer comes on top of
//    the latency figure: it is the sink write, not the loudspeaker).
// Output: "name: value unit" lines.
#include "media/audio/CeltLibrary.h"
#include "media/audio/veskAudio.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

using namespace media;
using namespace media::audiowire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int kFrameBytes = kFrame * 4;

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

uint32_t nowMs() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Releases packet i at start + i x 10 ms, stamped at release.
class PacedChannel : public AudioConnection {
public:
    explicit PacedChannel(const std::vector<std::vector<uint8_t>>& frames) : frames_(frames) {}
    int readAudioData(void* buffer, int size) override {
        if (error_) return 0;
        if (pending_.empty()) {
            if (!sentHeader_) {
                uint8_t h[8];
                writeFormatHeader(h, AudioFormat{kRate, 16, kFrame});
                pending_.assign(h, h + 8);
                sentHeader_ = true;
                start_ = Clock::now();
            } else {
                if (next_ >= frames_.size()) {
                    error_ = true;
                    return 0;
                }
                std::this_thread::sleep_until(start_ + std::chrono::milliseconds(10 * next_));
                const auto& f = frames_[next_++];
                uint8_t h[8];
                writePacketHeader(h, PacketHeader{uint32_t(f.size()), nowMs() | 1});
                pending_.assign(h, h + 8);
                pending_.insert(pending_.end(), f.begin(), f.end());
            }
        }
        if (int(pending_.size()) < size) {
            error_ = true;
            return 0;
        }
        std::copy_n(pending_.begin(), size, static_cast<uint8_t*>(buffer));
        pending_.erase(pending_.begin(), pending_.begin() + size);
        return size;
    }
    bool streamError() const override { return error_; }
    void raiseStreamError() override { error_ = true; }
    uint32_t videoMS() const override { return 0; }

private:
    const std::vector<std::vector<uint8_t>>& frames_;
    std::vector<uint8_t> pending_;
    bool sentHeader_ = false;
    size_t next_ = 0;
    Clock::time_point start_;
    std::atomic<bool> error_{false};
};

// Takes 10 ms of sound every 10 ms on a thread of its own.
class PacedSink : public AudioOutput {
public:
    explicit PacedSink(Pull pull) : pull_(std::move(pull)) {
        thread_ = std::thread([this] {
            std::vector<char> buf(kFrameBytes);
            auto due = Clock::now();
            while (!stop_) {
                pull_(buf.data(), int64_t(buf.size()));
                due += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(due);
            }
        });
    }
    ~PacedSink() override {
        stop_ = true;
        thread_.join();
    }
    bool failed() const override { return false; }

private:
    Pull pull_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct PathResult {
    double cpuPerAudioSecond = 0;
    double p50 = 0, p99 = 0;
    size_t played = 0;
};

PathResult runPath(const std::vector<std::vector<uint8_t>>& frames, bool qtSink) {
    auto channel = std::make_shared<PacedChannel>(frames);
    veskAudio::Settings settings;
    settings.connKey = "bench";
    if (!qtSink)
        settings.outputFactory = [](const AudioOutputFormat&, AudioOutput::Pull pull, QString*) {
            return std::make_unique<PacedSink>(std::move(pull));
        };
    auto audio = veskAudio::initWithConnection(channel, settings);
    std::mutex lock;
    std::vector<double> latencies;
    // CPU is counted from the first packet played (the output's opening is
    // not part of the steady cost) to the last.
    double cpu0 = 0;
    audio->setPlayedObserver([&](uint32_t stamp) {
        const uint32_t now = nowMs();
        std::lock_guard guard(lock);
        if (latencies.empty()) cpu0 = cpuSeconds();
        latencies.push_back(double(uint32_t(now - (stamp & ~1u))));
    });
    audio->start();
    while (audio->readThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpu1 = cpuSeconds();
    audio->stop();
    PathResult r;
    {
        std::lock_guard guard(lock);
        if (latencies.size() > 1) r.cpuPerAudioSecond = (cpu1 - cpu0) / (double(latencies.size() - 1) * 0.01);
    }
    std::sort(latencies.begin(), latencies.end());
    r.played = latencies.size();
    if (!latencies.empty()) {
        r.p50 = latencies[latencies.size() / 2];
        r.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto celt = CeltLibrary::shared();
    if (!celt) {
        fprintf(stderr, "audio_bench: libcelt0.so.0.7.0 not found in %s\n", qPrintable(CeltLibrary::folder()));
        return 1;
    }
    // 10 ms each; FIELDDESK_AUDIO_BENCH_FRAMES sets another count.
    const int count = std::max(100, qEnvironmentVariableIntValue("FIELDDESK_AUDIO_BENCH_FRAMES") > 0
                                        ? qEnvironmentVariableIntValue("FIELDDESK_AUDIO_BENCH_FRAMES")
                                        : 500);
    CeltStereoEncoder encoder(celt, kRate, kFrame);
    std::vector<std::vector<uint8_t>> frames;
    int16_t pcm[kFrame * 2];
    uint64_t sample = 0;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < kFrame; ++j, ++sample)
            pcm[2 * j] = pcm[2 * j + 1] = int16_t(16000 * std::sin(2 * M_PI * 1000.0 * double(sample) / kRate));
        std::vector<uint8_t> out(120);
        out.resize(size_t(std::max(0, encoder.encode(pcm, out.data(), 120))));
        frames.push_back(std::move(out));
    }

    // Reference: CELT decoding alone, several passes for a steady figure.
    CeltStereoDecoder decoder(celt, kRate, kFrame);
    const int passes = 20;
    const double cpu0 = cpuSeconds();
    for (int p = 0; p < passes; ++p)
        for (const auto& f : frames) decoder.decode(f.data(), int(f.size()), pcm);
    const double decodePerSecond = (cpuSeconds() - cpu0) / (double(passes) * double(count) * 0.01);

    const PathResult path = runPath(frames, false);
    printf("audio_celt_decode_cpu: %.3f ms per audio second\n", decodePerSecond * 1000);
    printf("audio_client_path_cpu: %.3f ms per audio second\n", path.cpuPerAudioSecond * 1000);
    printf("audio_client_path_cpu_vs_celt_decode: %.2f x\n", path.cpuPerAudioSecond / decodePerSecond);
    printf("audio_latency_stamp_to_sink_write_p50: %.0f ms\n", path.p50);
    printf("audio_latency_stamp_to_sink_write_p99: %.0f ms\n", path.p99);
    printf("audio_frames_played: %zu of %d\n", path.played, count);
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        // Qt's one-time set-up (plugins, the server connection, the device
        // list) is not the path's cost: done before the measurement.
        QString why;
        AudioOutput::openDefault({kRate, false, kFrameBytes}, [](char*, int64_t) { return int64_t(0); }, &why);
        const PathResult qt = runPath(frames, true);
        printf("audio_qaudiosink_path_cpu: %.3f ms per audio second\n", qt.cpuPerAudioSecond * 1000);
        printf("audio_qaudiosink_latency_stamp_to_sink_write_p50: %.0f ms\n", qt.p50);
        printf("audio_qaudiosink_latency_stamp_to_sink_write_p99: %.0f ms\n", qt.p99);
        printf("audio_qaudiosink_frames_played: %zu of %d\n", qt.played, count);
    }
    return 0;
}
