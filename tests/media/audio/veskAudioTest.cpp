// The audio receiver against a scripted channel: real CELT frames decoded
// and handed out, the A/V sync drops, both block formats, hostile streams,
// no library, no output, the marker, and the end of its thread.

#include "Goertzel.h"
#include "media/audio/CeltLibrary.h"
#include "media/audio/veskAudio.h"
#include "platform/ByteReader.h"
#include "platform/MarkerFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <condition_variable>
#include <mutex>

using namespace media;
using namespace media::audiowire;
using testsupport::waitUntil;

namespace {

// 48 kHz with 480-sample frames gives 10 ms of audio per CELT frame, and kFrameBytes is 480 × 2
// channels × 2 bytes = 1920.
constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int kFrameBytes = kFrame * 4;  // 16-bit stereo

// The audio channel: serves a script, then either fails (a closed channel,
// which latches the stream error) or blocks until hung up.
class ScriptedChannel : public AudioConnection {
public:
    explicit ScriptedChannel(QByteArray script, bool blockAtEnd = false)
        : script_(std::move(script)), blockAtEnd_(blockAtEnd) {}
    // Serves the script in whole reads only. When fewer than `size` bytes remain, it first waits
    // for hangUp() if blockAtEnd was set, then latches error_ and returns 0, and every later read
    // also returns 0. A non-positive size returns 0 without latching.
    int readAudioData(void* buffer, int size) override {
        std::unique_lock lock(mutex_);
        if (size <= 0 || error_) return 0;
        if (script_.size() - pos_ < size) {
            if (blockAtEnd_) wake_.wait(lock, [&] { return hungUp_; });
            error_ = true;
            return 0;
        }
        memcpy(buffer, script_.constData() + pos_, size_t(size));
        pos_ += size;
        return size;
    }
    bool streamError() const override { return error_; }
    // Only the receiver calls this, so raised() counts the errors the receiver reported. The
    // channel's own latch at the end of the script does not add to it.
    void raiseStreamError() override {
        error_ = true;
        ++raised_;
    }
    uint32_t videoMS() const override { return videoMS_; }

    void hangUp() {
        std::lock_guard lock(mutex_);
        hungUp_ = true;
        wake_.notify_all();
    }
    qsizetype consumed() const {
        std::lock_guard lock(mutex_);
        return pos_;
    }
    int raised() const { return raised_; }
    // Public and atomic so play() can set the clock that the receiver reads through videoMS().
    std::atomic<uint32_t> videoMS_{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    QByteArray script_;
    qsizetype pos_ = 0;
    bool blockAtEnd_;
    bool hungUp_ = false;
    // Atomic so streamError() can read it without taking the mutex.
    std::atomic<bool> error_{false};
    std::atomic<int> raised_{0};
};

// An output that never pulls by itself: the test drains the buffer.
class HeldOutput : public AudioOutput {
public:
    // Never reports failure, and nothing here pulls, so decoded sound stays in the receiver's
    // buffer until the test calls getBufferData.
    bool failed() const override { return false; }
};

QByteArray formatHeader(int rate, int bits, int frame) {
    uint8_t h[8];
    writeFormatHeader(h, AudioFormat{rate, bits, frame});
    return QByteArray(reinterpret_cast<const char*>(h), 8);
}

// The explicit length lets a test announce a payload length that differs from the bytes that
// actually follow.
QByteArray packet(const QByteArray& payload, uint32_t stamp, uint32_t length) {
    uint8_t h[8];
    writePacketHeader(h, PacketHeader{length, stamp});
    return QByteArray(reinterpret_cast<const char*>(h), 8) + payload;
}
QByteArray packet(const QByteArray& payload, uint32_t stamp) {
    return packet(payload, stamp, uint32_t(payload.size()));
}

class AudioReceiver : public ::testing::Test {
protected:
    // Every test needs the real CELT library and a stereo encoder matching the 48 kHz, 480-sample
    // format the scripts announce.
    void SetUp() override {
        celt = CeltLibrary::shared();
        ASSERT_TRUE(celt) << "libcelt0.so.0.7.0 not found in " << CeltLibrary::folder().toStdString()
                          << " (scripts/setup.sh puts it there)";
        encoder = std::make_unique<CeltStereoEncoder>(celt, kRate, kFrame);
        ASSERT_TRUE(encoder->isValid());
    }
    void TearDown() override {
        // Hanging up first releases a read blocked at the end of a blockAtEnd script, so stop()
        // can end the read thread.
        if (channel) channel->hangUp();
        if (audio) audio->stop();
    }

    // The next 10 ms of a sine of `hz`, CELT encoded (continuous phase).
    QByteArray toneFrame(double hz, int bytes = 120) {
        // `sample` keeps counting across calls, so consecutive frames continue the sine without a
        // phase jump; tests reset it to 0 for a fresh stream. Both channels get the same
        // half-scale value.
        int16_t pcm[kFrame * 2];
        for (int i = 0; i < kFrame; ++i, ++sample) {
            const auto v = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * hz * double(sample) / kRate)));
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        QByteArray out(bytes, '\0');
        const int n = encoder->encode(pcm, reinterpret_cast<uint8_t*>(out.data()), bytes);
        // The encoder must fill exactly `bytes` bytes, so each packet carries the payload length
        // the script announces.
        EXPECT_EQ(n, bytes);
        return out;
    }

    // Replaces the channel and receiver left by any earlier case. The video clock and
    // frames-per-packet value come from the fixture fields, which must be set before the call.
    void play(QByteArray script, veskAudio::Settings settings = {}, bool blockAtEnd = false) {
        channel = std::make_shared<ScriptedChannel>(std::move(script), blockAtEnd);
        channel->videoMS_ = videoClock;
        settings.connKey = "audio-test";
        settings.outputStallMs = 600000;  // the test drains at its own pace
        if (!settings.outputFactory)
            settings.outputFactory = [this](const AudioOutputFormat& f, AudioOutput::Pull, QString*) {
                ++outputsOpened;
                openedFormat = f;
                return std::make_unique<HeldOutput>();
            };
        audio = veskAudio::initWithConnection(channel, settings);
        // The lock pairs with playedStamps(), which copies the list from the test thread.
        audio->setPlayedObserver([this](uint32_t stamp) {
            std::lock_guard lock(playedLock);
            played.push_back(stamp);
        });
        // Applied before start(), so the read thread begins with the handshake's value.
        audio->setFramesInPacket(framesInPacket);
        ASSERT_EQ(audio->start(), 0);
    }

    // Drains decoded sound until the read thread has ended and the buffer
    // is empty.
    std::vector<int16_t> drain() {
        std::vector<int16_t> pcm;
        std::vector<char> chunk(kFrameBytes);
        EXPECT_TRUE(waitUntil(
            [&] {
                // `ended` is sampled before the read. A zero read after the thread had already
                // ended proves nothing more can arrive, while checking afterwards could miss data
                // added between the read and the check.
                for (;;) {
                    const bool ended = !audio->readThreadRunning();
                    const int64_t n = audio->getBufferData(chunk.data(), int64_t(chunk.size()));
                    const auto* s = reinterpret_cast<const int16_t*>(chunk.data());
                    // n counts bytes, so n / 2 is the number of 16-bit samples added.
                    pcm.insert(pcm.end(), s, s + n / 2);
                    if (n == 0) return ended;
                }
            },
            30000));
        return pcm;
    }

    std::vector<uint32_t> playedStamps() {
        std::lock_guard lock(playedLock);
        return played;
    }

    std::shared_ptr<const CeltLibrary> celt;
    std::unique_ptr<CeltStereoEncoder> encoder;
    uint64_t sample = 0;
    std::shared_ptr<ScriptedChannel> channel;
    std::unique_ptr<veskAudio> audio;
    uint32_t videoClock = 0;  // the connection's video clock in play()
    int framesInPacket = 0;   // the handshake's value in play()
    int outputsOpened = 0;
    AudioOutputFormat openedFormat;
    std::mutex playedLock;
    std::vector<uint32_t> played;
};

TEST_F(AudioReceiver, DecodesATonePacketByPacketWithVolumeAndMute) {
    struct Case {
        double hz;
        double volume;
        bool mute;
    } cases[] = {{440, 1.0, false}, {1000, 1.0, false}, {1000, 0.25, false}, {1000, 1.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, volume " << c.volume << (c.mute ? ", muted" : ""));
        QByteArray script = formatHeader(kRate, 16, kFrame);
        // Fifty 10 ms packets are stamped 1000, 1010 and so on up to 1490, with default settings,
        // so none is dropped.
        for (int i = 0; i < 50; ++i) script += packet(toneFrame(c.hz), uint32_t(1000 + 10 * i));
        played.clear();
        outputsOpened = 0;
        play(script);
        audio->setVolume(c.volume);
        audio->setMute(c.mute);
        const std::vector<int16_t> pcm = drain();
        EXPECT_EQ(outputsOpened, 1);
        EXPECT_EQ(openedFormat.sampleRate, kRate);
        EXPECT_FALSE(openedFormat.floatSamples);
        EXPECT_EQ(openedFormat.frameBytes, 1920);
        // Each packet decodes to one frame: 50 × 480 × 2 = 48000 samples.
        ASSERT_EQ(pcm.size(), size_t(50 * kFrame * 2));
        EXPECT_EQ(playedStamps().size(), 50u);
        // The decoder settles in the first frames; judge the rest.
        const auto samples = audiotest::leftChannel(pcm.data() + 10 * kFrame * 2, 40 * kFrame);
        const double level = audiotest::rms(samples);
        if (c.mute) {
            // Mute yields exact zeros, not merely a low level.
            EXPECT_EQ(level, 0.0);
        } else {
            // The candidate set includes the tone, so the loudest candidate must be exactly c.hz.
            EXPECT_EQ(audiotest::loudest(samples, {300, 440, 700, 1000, 1500}, kRate), c.hz);
            // A 0.5 sine has an RMS of 0.354; CELT keeps it close.
            EXPECT_NEAR(level, 0.354 * c.volume, 0.06 * c.volume);
        }
        // The channel was read to its end, which the scripted channel reports as a failure.
        EXPECT_EQ(channel->consumed(), script.size());
        EXPECT_FALSE(audio->audioIsRunning());
        audio->stop();
        // Resets the phase so the next case's tone starts again at zero.
        sample = 0;
    }
}

TEST_F(AudioReceiver, PacketsBehindTheVideoClockAreSkipped) {
    struct Case {
        bool avSync;
        bool lan;
        std::vector<uint32_t> expected;
    } cases[] = {
        {true, true, {9800, 0, 10500}},
        {true, false, {9700, 9800, 0, 9799, 10500}},
        {false, true, {9700, 9800, 0, 9799, 10500}},  // without AV sync every packet plays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "avsync " << c.avSync << " lan " << c.lan);
        QByteArray script = formatHeader(kRate, 16, kFrame);
        for (uint32_t stamp : {9700u, 9800u, 0u, 9799u, 10500u}) script += packet(toneFrame(440), stamp);
        played.clear();
        veskAudio::Settings s;
        s.enableAVSync = c.avSync;
        s.lanMode = c.lan;
        // The clock is at 10000 with the LAN delay. 9700 + 200 and 9799 + 200 fall below it and
        // are dropped, while 9800 meets it exactly, 0 has no stamp and 10500 is ahead, so those
        // play. The WAN delay, or turning AV sync off, keeps all five.
        videoClock = 10000;
        play(script, s);
        drain();
        EXPECT_EQ(playedStamps(), c.expected);
        audio->stop();
    }
}

TEST_F(AudioReceiver, BlockFormatFramesAndBrokenBlocks) {
    // Builds one kBlockSize block of 4-byte little-endian length prefixes, each followed by its
    // frame, and leaves the rest zero. An entry in `lengths` replaces the announced length, but
    // the real frame bytes are still written.
    auto block = [](const std::vector<QByteArray>& frames, std::vector<uint32_t> lengths = {}) {
        QByteArray b(kBlockSize, '\0');
        int at = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const uint32_t length = i < lengths.size() ? lengths[i] : uint32_t(frames[i].size());
            platform::putU32le(reinterpret_cast<uint8_t*>(b.data()) + at, length);
            memcpy(b.data() + at + 4, frames[i].constData(), size_t(frames[i].size()));
            at += 4 + frames[i].size();
        }
        return b;
    };
    // framesInPacket 8 gives two frames a block and 0 gives one, as framesPerPacket does. `loud`
    // has one entry per decoded frame, so a refused length still shows up as one silent frame.
    struct Case {
        const char* name;
        int framesInPacket;  // the handshake's value
        std::function<QByteArray()> blocks;
        // Per decoded frame: whether it carries sound.
        std::vector<bool> loud;
    } cases[] = {
        {"two frames a block", 8, [&] { return block({toneFrame(440), toneFrame(440)}) + block({toneFrame(440), toneFrame(440)}); },
         {true, true, true, true}},
        {"one frame a block", 0, [&] { return block({toneFrame(440)}) + block({toneFrame(440)}); }, {true, true}},
        // A length past the block is refused: that frame is silent and the
        // next call starts a new block.
        {"first length past the block", 8,
         [&] { return block({toneFrame(440), toneFrame(440)}, {2045}) + block({toneFrame(440), toneFrame(440)}); },
         {false, true, true}},
        {"second length past the block", 8,
         [&] { return block({toneFrame(440), toneFrame(440)}, {120, 1930}) + block({toneFrame(440), toneFrame(440)}); },
         {true, false, true, true}},
        {"zero length", 8, [&] { return block({toneFrame(440)}, {0}) + block({toneFrame(440), toneFrame(440)}); },
         {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sample = 0;
        // Each case runs with useJingle set, and after the format header the script holds nothing
        // but whole blocks.
        const QByteArray script = formatHeader(kRate, 16, kFrame) + c.blocks();
        veskAudio::Settings s;
        s.useJingle = true;
        played.clear();
        framesInPacket = c.framesInPacket;
        play(script, s);
        const std::vector<int16_t> pcm = drain();
        // A refused frame still takes a frame's place in the output, so the sample count matches
        // the length of `loud`.
        ASSERT_EQ(pcm.size(), c.loud.size() * kFrame * 2);
        for (size_t i = 0; i < c.loud.size(); ++i) {
            // The first frame of a fresh decoder is quiet but not silent.
            const double level = audiotest::rms(audiotest::leftChannel(pcm.data() + i * kFrame * 2, kFrame));
            EXPECT_EQ(level > 0.0, c.loud[i]) << "frame " << i << " level " << level;
        }
        // A bad length inside a block skips the rest of that block but raises no stream error.
        EXPECT_EQ(channel->raised(), 0);
        audio->stop();
    }
}

// Streams that must not reach a buffer: each ends the audio (with a stream
// error where the stream cannot be followed) without decoding past it.
TEST_F(AudioReceiver, HostileStreams) {
    // `result` is the receiver's startResult(), `raised` the stream errors it reported, and
    // `outputs` how many outputs it opened. Bad format headers fail before any output opens, while
    // bad packets arrive after it is open.
    struct Case {
        const char* name;
        QByteArray script;
        int result;
        int raised;
        int outputs;
    } cases[] = {
        {"short format header", QByteArray("\x00\x00\xBB", 3), veskAudio::Failed, 1, 0},
        {"22050 Hz", formatHeader(22050, 16, 480), veskAudio::Failed, 1, 0},
        {"frame size 65534", formatHeader(48000, 32, 65534), veskAudio::Failed, 1, 0},
        {"rate 0: no audio, no error", formatHeader(0, 16, 480), veskAudio::NoAudio, 0, 0},
        {"payload length 1025", formatHeader(kRate, 16, kFrame) + packet(QByteArray(1025, 'x'), 5), veskAudio::Started,
         1, 1},
        {"payload length 4 GiB", formatHeader(kRate, 16, kFrame) + packet(QByteArray(), 5, 0xFFFFFFFFu),
         veskAudio::Started, 1, 1},
        {"payload shorter than announced", formatHeader(kRate, 16, kFrame) + packet(QByteArray(50, 'x'), 5, 120),
         veskAudio::Started, 0, 1},
        // CELT is handed garbage within bounds: no crash, sound or not.
        {"garbage frames", formatHeader(kRate, 16, kFrame) + packet(QByteArray(1024, '\xff'), 5) +
                               packet(QByteArray(1, '\x00'), 6),
         veskAudio::Started, 0, 1},
        {"float garbage", formatHeader(kRate, 32, kFrame) + packet(QByteArray(700, '\x5a'), 5), veskAudio::Started, 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outputsOpened = 0;
        play(c.script);
        drain();
        EXPECT_EQ(audio->startResult(), c.result);
        EXPECT_EQ(channel->raised(), c.raised);
        EXPECT_EQ(outputsOpened, c.outputs);
        EXPECT_FALSE(audio->audioIsRunning());
        audio->stop();
    }
}

TEST_F(AudioReceiver, WithoutLibraryOrOutputTheChannelIsStillRead) {
    QByteArray script = formatHeader(kRate, 16, kFrame);
    for (int i = 0; i < 30; ++i) script += packet(toneFrame(440), uint32_t(i + 1));

    // An empty folder makes the load fail as not found. A folder holding another shared library
    // under the CELT file name makes it fail for the missing symbol.
    const QString empty = testsupport::freshDir("nocelt");
    const QString wrong = testsupport::freshDir("wrongcelt");
    ASSERT_TRUE(QFile::link("/usr/lib/x86_64-linux-gnu/libz.so.1", wrong + "/libcelt0.so.0.7.0"));
    QString why;
    EXPECT_FALSE(CeltLibrary::load(empty, &why));
    EXPECT_TRUE(why.contains("not found")) << why.toStdString();
    EXPECT_FALSE(CeltLibrary::load(wrong, &why));
    EXPECT_TRUE(why.contains("lacks celt_mode_create")) << why.toStdString();

    // The variable is saved here and restored after each case, so the next case and later tests
    // see the real library folder again.
    const QByteArray saved = qgetenv("FIELDDESK_CELT_DIR");
    struct Case {
        const char* name;
        QString celtDir;  // empty: keep the real one
        bool outputFails;
    } cases[] = {{"no library", empty, false}, {"library without CELT", wrong, false}, {"no output", {}, true}};
    // Every case must still read the whole script and drop it, with startResult Silent, no stream
    // error and nothing to hand out. An output is opened only in the case whose factory fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.celtDir.isEmpty()) qputenv("FIELDDESK_CELT_DIR", c.celtDir.toLocal8Bit());
        veskAudio::Settings s;
        if (c.outputFails)
            s.outputFactory = [this](const AudioOutputFormat&, AudioOutput::Pull, QString* reason) {
                ++outputsOpened;
                *reason = "no audio output device";
                return std::unique_ptr<AudioOutput>();
            };
        outputsOpened = 0;
        play(script, s);
        ASSERT_TRUE(waitUntil([&] { return !audio->readThreadRunning(); }, 30000));
        EXPECT_EQ(audio->startResult(), veskAudio::Silent);
        EXPECT_EQ(channel->consumed(), script.size());  // all of it read and dropped
        EXPECT_EQ(channel->raised(), 0);
        EXPECT_EQ(outputsOpened, c.outputFails ? 1 : 0);
        char buf[64];
        EXPECT_EQ(audio->getBufferData(buf, sizeof buf), 0);
        audio->stop();
        qputenv("FIELDDESK_CELT_DIR", saved);
    }
    // The shared library is still available once the variable is restored.
    EXPECT_TRUE(CeltLibrary::shared());
}

TEST_F(AudioReceiver, AnOutputThatStopsTakingDoesNotStallTheChannel) {
    QByteArray script = formatHeader(kRate, 16, kFrame);
    for (int i = 0; i < 40; ++i) script += packet(toneFrame(440), uint32_t(i + 1));
    // Built directly rather than through play(), so no played observer or frames-per-packet value
    // is set.
    channel = std::make_shared<ScriptedChannel>(script);
    veskAudio::Settings s;
    // With a 20 ms stall limit and an output that never pulls, the read must still reach the end
    // of the script within 30 s.
    s.outputStallMs = 20;
    s.outputFactory = [](const AudioOutputFormat&, AudioOutput::Pull, QString*) {
        return std::make_unique<HeldOutput>();  // never pulls
    };
    audio = veskAudio::initWithConnection(channel, s);
    ASSERT_EQ(audio->start(), 0);
    EXPECT_TRUE(waitUntil([&] { return channel->consumed() == script.size(); }, 30000));
}

TEST_F(AudioReceiver, MarkerDisablesAndASecondStartIsAnError) {
    QByteArray script = formatHeader(kRate, 16, kFrame) + packet(toneFrame(440), 1);
    // With the marker file present, start() still returns 0 and startResult is Started, but no
    // read thread runs and the channel is never read.
    const QString marker = platform::markers::folder() + "/com.quenlo-client.disable-audio";
    ASSERT_TRUE(testsupport::writeFile(marker, ""));
    QFile::setPermissions(marker, QFile::ReadOwner | QFile::WriteOwner);
    play(script);
    EXPECT_FALSE(audio->readThreadRunning());
    EXPECT_EQ(audio->startResult(), veskAudio::Started);
    EXPECT_EQ(channel->consumed(), 0);
    audio->stop();
    ASSERT_TRUE(QFile::remove(marker));

    // blockAtEnd keeps the read thread alive at the end of the script, so the second start() finds
    // it running, returns -1 and raises one stream error.
    play(script, {}, /*blockAtEnd=*/true);
    EXPECT_TRUE(audio->readThreadRunning());
    EXPECT_EQ(audio->start(), -1);
    EXPECT_EQ(channel->raised(), 1);
}

TEST_F(AudioReceiver, StopEndsABlockedReadThread) {
    QByteArray script = formatHeader(kRate, 16, kFrame);
    for (int i = 0; i < 3; ++i) script += packet(toneFrame(440), uint32_t(i + 1));
    play(script, {}, /*blockAtEnd=*/true);
    char buf[256];
    // Empties the buffer repeatedly while waiting for the whole script to be read. Because
    // blockAtEnd is set, the read thread then stays blocked in readAudioData.
    ASSERT_TRUE(waitUntil(
        [&] {
            while (audio->getBufferData(buf, sizeof buf) > 0) {
            }
            return channel->consumed() == script.size();
        },
        30000));
    EXPECT_TRUE(audio->readThreadRunning());
    audio->setIsStopping(true);
    EXPECT_EQ(audio->getBufferData(buf, sizeof buf), 0);  // no sound once stopping
    // Hanging up wakes the blocked read, which then fails, so stop() can end the thread.
    channel->hangUp();
    audio->stop();
    EXPECT_FALSE(audio->readThreadRunning());
    EXPECT_FALSE(audio->audioIsRunning());
}

} // namespace
