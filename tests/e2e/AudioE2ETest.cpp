// Remote sound end to end: fielddesk-test-streamer sends a CELT tone, the
// client's session plays it through QAudioSink into a private PulseAudio
// server's null sink, and parec records the sink back. Only the first
// session plays; a disconnect ends the sound and the audio threads.

#include "e2e/SessionE2E.h"
#include "media/audio/AudioOutput.h"
#include "audio/Goertzel.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

using namespace session;
using e2e::StreamerProcess;
using testsupport::waitUntil;

namespace {

constexpr int kRate = 48000;

// A pulseaudio of this test alone: its runtime folder in the sandbox, one
// null sink, an anonymous socket; the process's PULSE_SERVER points at it.
class PrivatePulse {
public:
    ~PrivatePulse() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool start(QString* why) {
        dir_ = testsupport::freshDir("pulse");
        QFile::setPermissions(dir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        socket_ = dir_ + "/native";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir_);
        env.insert("PULSE_RUNTIME_PATH", dir_);
        env.insert("PULSE_STATE_PATH", dir_ + "/state");
        env.insert("PULSE_CONFIG_PATH", dir_ + "/config");
        env.remove("PULSE_SERVER");
        // Not on the session bus (and no bus started through the display): a
        // daemon that finds its bus name taken by another test's daemon exits.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.remove("DISPLAY");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("pulseaudio",
                       {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                        "--log-target=stderr", "--load=module-null-sink sink_name=fdtest rate=48000 channels=2",
                        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_});
        if (!process_.waitForStarted(10000)) {
            *why = "pulseaudio did not start";
            return false;
        }
        if (!waitUntil([&] { return QFile::exists(socket_) || process_.state() == QProcess::NotRunning; }, 20000) ||
            !QFile::exists(socket_)) {
            *why = "pulseaudio did not come up: " + QString::fromLocal8Bit(process_.readAll());
            return false;
        }
        // The socket exists before the daemon serves it: a client that comes
        // too early is cut off ("Connection terminated") and Qt then keeps
        // reporting no output device. Wait until the server answers.
        const bool answers = waitUntil(
            [&] {
                QProcess info;
                info.start("pactl", {"--server=unix:" + socket_, "info"});
                return info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit &&
                       info.exitCode() == 0;
            },
            20000);
        if (!answers) {
            *why = "pulseaudio does not answer: " + QString::fromLocal8Bit(process_.readAll());
            return false;
        }
        qputenv("PULSE_SERVER", ("unix:" + socket_).toLocal8Bit());
        return true;
    }
    // Records the null sink for `ms` milliseconds: interleaved 16-bit stereo.
    std::vector<int16_t> record(int ms) {
        QProcess parec;
        parec.start("parec", {"--server=unix:" + socket_, "-d", "fdtest.monitor", "--raw", "--format=s16le",
                              "--rate=48000", "--channels=2", "--latency-msec=20"});
        if (!parec.waitForStarted(5000)) return {};
        QByteArray bytes;
        waitUntil(
            [&] {
                bytes += parec.readAllStandardOutput();
                return false;
            },
            ms);
        parec.terminate();
        parec.waitForFinished(5000);
        bytes += parec.readAllStandardOutput();
        bytes.truncate(bytes.size() / 4 * 4);
        std::vector<int16_t> pcm(size_t(bytes.size() / 2));
        if (!bytes.isEmpty()) memcpy(pcm.data(), bytes.constData(), size_t(bytes.size()));
        return pcm;
    }
    QString log() { return QString::fromLocal8Bit(process_.readAll()); }

private:
    QProcess process_;
    QString dir_, socket_;
};

struct Heard {
    double rms = 0;
    double p1000 = 0, p1500 = 0;
    double loudest = 0;
};

// The last second or so of a recording (the start holds what the sink
// played before).
Heard listen(const std::vector<int16_t>& pcm) {
    Heard h;
    const size_t frames = pcm.size() / 2;
    const size_t skip = frames > size_t(kRate / 4) ? size_t(kRate / 4) : 0;
    const auto left = audiotest::leftChannel(pcm.data() + skip * 2, frames - skip);
    h.rms = audiotest::rms(left);
    h.p1000 = audiotest::goertzel(left, 1000, kRate);
    h.p1500 = audiotest::goertzel(left, 1500, kRate);
    h.loudest = audiotest::loudest(left, {300, 700, 1000, 1500, 2500}, kRate);
    return h;
}

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const QString& prefix) {
    int n = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).startsWith(prefix)) ++n;
    }
    return n;
}

class AudioE2E : public e2e::SessionE2E<veskConnection> {
protected:
    // One sound server for the suite: Qt keeps its connection to the first
    // server it met for the life of the process.
    static void SetUpTestSuite() {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || QStandardPaths::findExecutable("parec").isEmpty() ||
            QStandardPaths::findExecutable("pactl").isEmpty()) {
            skipWhy = "pulseaudio and parec are not installed (scripts/setup.sh installs pulseaudio and "
                      "pulseaudio-utils): the audio output is not tested here";
            return;
        }
        pulse = new PrivatePulse;
        QString why;
        if (!pulse->start(&why)) {
            failWhy = why;
            return;
        }
        // Qt's sound server connection lives as long as the process: bring it
        // up before any test counts threads and descriptors.
        auto warm = media::AudioOutput::openDefault(
            {kRate, false, 1920}, [](char*, int64_t) { return int64_t(0); }, &why);
        if (!warm) failWhy = why;
    }
    static void TearDownTestSuite() {
        delete pulse;
        pulse = nullptr;
    }
    void SetUp() override {
        if (!skipWhy.isEmpty()) GTEST_SKIP() << skipWhy.toStdString();
        ASSERT_TRUE(failWhy.isEmpty()) << failWhy.toStdString();
    }
    void TearDown() override {
        if (second) second->stop(0);
        second.reset();
        e2e::SessionE2E<veskConnection>::TearDown();
    }
    std::unique_ptr<StreamerProcess> streamerWithTone(int hz, const QStringList& extra = {}) {
        QString error;
        auto s = StreamerProcess::start(QStringList{"--size", "320x240", "--tone", QString::number(hz)} + extra, &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }

    static inline PrivatePulse* pulse = nullptr;
    static inline QString skipWhy, failWhy;
    std::shared_ptr<veskConnection> second;
};

TEST_F(AudioE2E, TheFirstSessionPlaysTheToneASecondNoneAndDisconnectEndsIt) {
    auto a = streamerWithTone(1000);
    auto b = streamerWithTone(1500);
    ASSERT_TRUE(a && b);
    const e2e::ProcessLoad before = e2e::ProcessLoad::now();

    connection = newConnection("first");
    const ConnectionRecord ra = sessiontest::recordFor(a->port(), transport::hashPassword("fielddesk"));
    ASSERT_TRUE(connection->start(&ra));
    ASSERT_TRUE(waitRunning([&] { return a->log(); }));
    ASSERT_TRUE(a->waitForRecords("audio-start", 1, 10000)) << a->log().toStdString();
    ASSERT_TRUE(waitUntil([] { return threadsNamed("veskAudio - Rea") == 1; }, 10000));

    std::vector<int16_t> heard = pulse->record(1500);
    Heard h = listen(heard);
    EXPECT_EQ(h.loudest, 1000) << "rms " << h.rms << ", " << heard.size() << " samples\n" << pulse->log().toStdString();
    EXPECT_GT(h.rms, 0.05);  // the tone is a 0.5 sine (rms 0.35)

    // A second session while the first runs: its streamer sends a 1500 Hz
    // tone, which must not be heard.
    second = newConnection("second");
    const ConnectionRecord rb = sessiontest::recordFor(b->port(), transport::hashPassword("fielddesk"));
    ASSERT_TRUE(second->start(&rb));
    ASSERT_TRUE(waitUntil([&] { return second->connectionStep() == kStepRunning; }, 30000)) << b->log().toStdString();
    ASSERT_TRUE(b->waitForRecords("audio-start", 1, 10000));
    h = listen(pulse->record(1500));
    EXPECT_EQ(h.loudest, 1000);
    EXPECT_LT(h.p1500, h.p1000 / 100) << "the second session's tone is heard";
    EXPECT_EQ(threadsNamed("veskAudio - Rea"), 1);

    // The first session ends: its sound and its audio threads with it; the
    // second, still running, stays silent.
    connection->stop(0);
    connection.reset();
    EXPECT_TRUE(waitUntil([] { return threadsNamed("veskAudio") == 0; }, 15000));
    pulse->record(300);  // what the sink still held
    h = listen(pulse->record(1200));
    EXPECT_LT(h.rms, 0.001) << "sound outlived its session";
    EXPECT_EQ(second->connectionStep(), kStepRunning);

    second->stop(0);
    second.reset();
    e2e::expectBackTo(before);
    EXPECT_EQ(recorder.count(e2e::kErrorNotification), 0u);
}

// A connection stopped and started again plays again: the second start
// finds no audio of the first one left.
TEST_F(AudioE2E, TheToneAgainAfterStopAndStart) {
    auto a = streamerWithTone(1500);
    ASSERT_TRUE(a);
    const ConnectionRecord ra = sessiontest::recordFor(a->port(), transport::hashPassword("fielddesk"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        connection = newConnection("again");
        ASSERT_TRUE(connection->start(&ra));
        ASSERT_TRUE(waitRunning([&] { return a->log(); }));
        ASSERT_TRUE(a->waitForRecords("audio-start", size_t(round + 1), 10000));
        const Heard h = listen(pulse->record(1200));
        EXPECT_EQ(h.loudest, 1500);
        EXPECT_GT(h.rms, 0.05);
        connection->stop(0);
        connection.reset();
        EXPECT_TRUE(waitUntil([] { return threadsNamed("veskAudio") == 0; }, 15000));
    }
}

} // namespace
