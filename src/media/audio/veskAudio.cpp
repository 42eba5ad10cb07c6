/*
 * Receives a session's audio channel, decodes it with CELT and feeds the PCM to an output device.
 * start() launches a worker thread running Core::run, which reads the format header, sets up a
 * decoder and an output, then decodes one frame per loop into a byte buffer. The output pulls from
 * that buffer through getBufferData on its own thread. The buffer, format and stamp bookkeeping
 * are therefore guarded by Core::lock, while flags and volume are atomics. stop(), which the
 * destructor also calls, cancels and joins the thread and empties the buffer.
 */
#include "media/audio/veskAudio.h"

#include "diagnostics/ConnectionLog.h"
#include "media/audio/CeltLibrary.h"
#include "platform/MarkerFiles.h"
#include "platform/WorkerThread.h"

#include <QByteArray>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace media {

using namespace audiowire;

namespace {
constexpr double kReadThreadJoin = 15.0;
} // namespace

// The thread lambda holds its own shared_ptr to Core, so Core outlives the veskAudio if the thread
// has not ended by the time the object is destroyed.
struct veskAudio::Core {
    std::shared_ptr<AudioConnection> conn_handler;
    QString conn_key;
    bool useJingle = false;
    bool enableAVSync = false;
    uint32_t av_delay = kLanAvDelayMs;
    AudioOutput::Factory outputFactory;
    std::chrono::milliseconds outputStall{2000};

    std::atomic<int32_t> framesperpacket{1};
    std::atomic<int32_t> audioIsRunning{0};
    std::atomic<bool> isStopping{false};
    std::atomic<bool> isAudioAvailable{false};
    std::atomic<bool> isAudioProcessing{false};
    // Stays Pending until the read thread has checked the format and set up CELT and the output.
    std::atomic<int> startResult{Pending};
    std::atomic<float> volume{1.0f};
    std::atomic<bool> mute{false};

    mutable std::mutex lock;  // guards the fields below
    AudioFormat format;
    QByteArray audioBufferData;
    std::chrono::steady_clock::time_point lastTake;
    // Stamps of the frames in the buffer, by the running byte count at
    // which each starts (only with an observer).
    std::function<void(uint32_t)> playedObserver;
    // Each entry pairs the running byte count at which a frame starts with that frame's stamp.
    // Entries are popped in order once the output has taken bytes past that count.
    std::deque<std::pair<uint64_t, uint32_t>> pendingStamps;
    uint64_t bytesAppended = 0;
    uint64_t bytesTaken = 0;

    // Read thread state.
    uint32_t audioMS = 0;
    // The index of the next frame within the current block; 0 makes the next call read a fresh
    // block.
    int framenum = 0;
    int audiodataoffset = 0;
    std::vector<uint8_t> audiodata = std::vector<uint8_t>(kBlockSize);
    // Sized for the largest payload checkPayload lets through, so any Read packet fits.
    std::vector<uint8_t> celtBuffer = std::vector<uint8_t>(kMaxPacketPayload);

    void log(const QString& line) const { diagnostics::logKeyed(conn_key, line); }

    void run(const std::atomic<bool>& cancelled);
    int checkFormat(AudioFormat* out);
    bool decodeFrame(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm, uint32_t* stamp);
    bool audioDecode(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm, uint32_t* stamp);
    bool audioJingleDecode(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm);
    int64_t getBufferData(char* destination, int64_t wanted);
    void append(const uint8_t* pcm, int size, uint32_t stamp);
};

// A null output factory falls back to the default device. lanMode chooses the 200 ms or the 800 ms
// allowance for AV sync.
veskAudio::veskAudio(std::shared_ptr<AudioConnection> connection, Settings settings)
    : core_(std::make_shared<Core>()), readDataThread(std::make_unique<platform::WorkerThread>()) {
    core_->conn_handler = std::move(connection);
    core_->conn_key = settings.connKey;
    core_->useJingle = settings.useJingle;
    core_->enableAVSync = settings.enableAVSync;
    core_->av_delay = settings.lanMode ? kLanAvDelayMs : kWanAvDelayMs;
    core_->outputStall = std::chrono::milliseconds(settings.outputStallMs);
    core_->outputFactory = settings.outputFactory ? settings.outputFactory : AudioOutput::Factory(&AudioOutput::openDefault);
}

std::unique_ptr<veskAudio> veskAudio::initWithConnection(std::shared_ptr<AudioConnection> connection,
                                                         Settings settings) {
    // Without a connection no object is made; every later call uses conn_handler without a null
    // check.
    if (!connection) return nullptr;
    return std::unique_ptr<veskAudio>(new veskAudio(std::move(connection), std::move(settings)));
}

veskAudio::~veskAudio() { stop(); }

void veskAudio::setFramesInPacket(int32_t count) { core_->framesperpacket = framesPerPacket(count); }

// When the disable-audio marker exists, start reports Started and returns 0 without launching a
// thread, so the session runs without audio.
int veskAudio::start() {
    if (platform::markers::exists(QStringLiteral("com.quenlo-client.disable-audio"))) {
        diagnostics::logLine(2, QStringLiteral("Audio: Disabled (com.quenlo-client.disable-audio)"));
        core_->startResult = Started;
        return 0;
    }
    // A second start while audio is running raises a stream error instead of being ignored.
    if (core_->audioIsRunning || readDataThread->isExecuting()) {
        core_->conn_handler->raiseStreamError();
        return -1;
    }
    // This is set before the thread starts, so the thread's own reset to 0 when it ends is never
    // overwritten.
    core_->audioIsRunning = 1;
    std::shared_ptr<Core> core = core_;
    if (!readDataThread->start("veskAudio - Read data thread",
                               [core](const std::atomic<bool>& cancelled) { core->run(cancelled); })) {
        core_->audioIsRunning = 0;
        core_->conn_handler->raiseStreamError();
        return -1;
    }
    return 0;
}

void veskAudio::setIsStopping(bool stopping) { core_->isStopping = stopping; }

// isStopping is set first. getBufferData then returns silence, and the read loop treats the output
// as stalled instead of waiting on it while the thread is joined.
void veskAudio::stop() {
    core_->isStopping = true;
    if (readDataThread->isExecuting()) {
        readDataThread->cancel();
        if (!readDataThread->join(kReadThreadJoin))
            core_->log(QStringLiteral("Audio: read thread did not end in time"));
    }
    // The buffer is emptied under the lock because the output may still be pulling from it.
    core_->audioIsRunning = 0;
    std::lock_guard lock(core_->lock);
    core_->audioBufferData.clear();
    core_->pendingStamps.clear();
}

void veskAudio::setVolume(double volume) { core_->volume = float(std::clamp(volume, 0.0, 1.0)); }
void veskAudio::setMute(bool mute) { core_->mute = mute; }
int veskAudio::startResult() const { return core_->startResult; }
bool veskAudio::audioIsRunning() const { return core_->audioIsRunning != 0; }
bool veskAudio::isStopping() const { return core_->isStopping; }
bool veskAudio::readThreadRunning() const { return readDataThread->isExecuting(); }

AudioFormat veskAudio::format() const {
    std::lock_guard lock(core_->lock);
    return core_->format;
}

int64_t veskAudio::getBufferData(char* destination, int64_t wanted) {
    return core_->getBufferData(destination, wanted);
}

void veskAudio::setPlayedObserver(std::function<void(uint32_t)> observer) {
    std::lock_guard lock(core_->lock);
    core_->playedObserver = std::move(observer);
}

// ---- Read thread ----------------------------------------------------------------------------

int veskAudio::Core::checkFormat(AudioFormat* out) {
    // A short read of the 8-byte header or an unsupported format gives Failed, and rate 0 gives
    // NoAudio. Only Started writes *out.
    uint8_t header[kFormatHeaderSize];
    if (conn_handler->readAudioData(header, kFormatHeaderSize) != kFormatHeaderSize) {
        log(QStringLiteral("Audio:read format fail"));
        return Failed;
    }
    const AudioFormat format = parseFormatHeader(header);
    log(QStringLiteral("Audio:format[%1,%2,%3]").arg(format.sampleRate).arg(format.bitsPerSample).arg(format.frameSize));
    switch (audiowire::checkFormat(format)) {
    case FormatVerdict::NoAudio:
        log(QStringLiteral("Audio:streamer not open/support"));
        return NoAudio;
    case FormatVerdict::Unsupported:
        log(QStringLiteral("Audio: format[%1,%2,%3] not support!!!")
                .arg(format.sampleRate)
                .arg(format.bitsPerSample)
                .arg(format.frameSize));
        return Failed;
    case FormatVerdict::Play:
        break;
    }
    *out = format;
    return Started;
}

void veskAudio::Core::run(const std::atomic<bool>& cancelled) {
    AudioFormat format;
    const int checked = checkFormat(&format);
    // NoAudio ends the thread quietly; only Failed also raises a stream error on the connection.
    if (checked != Started) {
        audioIsRunning = 0;
        startResult = checked;
        if (checked == Failed) conn_handler->raiseStreamError();
        return;
    }
    {
        std::lock_guard guard(lock);
        this->format = format;
        audioBufferData.clear();
    }
    const int frameBytes = decodedFrameBytes(format);

    // CELT and the output: either missing leaves the session silent, with
    // the channel still read so that it never backs up.
    std::unique_ptr<CeltStereoDecoder> decoder;
    std::unique_ptr<AudioOutput> output;
    bool silent = false;
    if (auto celt = CeltLibrary::shared()) {
        decoder = std::make_unique<CeltStereoDecoder>(celt, format.sampleRate, format.frameSize);
        if (!decoder->isValid()) {
            log(QStringLiteral("Audio: CELT refuses format[%1,%2,%3], playing no sound")
                    .arg(format.sampleRate)
                    .arg(format.bitsPerSample)
                    .arg(format.frameSize));
            decoder.reset();
            silent = true;
        }
    } else {
        log(QStringLiteral("Audio: no CELT library, playing no sound"));
        silent = true;
    }
    if (!silent) {
        QString why;
        // The output is told the rate, whether samples are 32-bit floats, and the size of one
        // decoded frame. Its callback captures this Core, which is safe because run() resets the
        // output before it returns.
        AudioOutputFormat outputFormat{format.sampleRate, format.bitsPerSample == 32, frameBytes};
        output = outputFactory(
            outputFormat, [this](char* data, int64_t wanted) { return getBufferData(data, wanted); }, &why);
        if (!output) {
            log(QStringLiteral("Audio:component find fail"));
            log(QStringLiteral("Audio: %1, playing no sound").arg(why));
            silent = true;
        }
    }
    startResult = silent ? Silent : Started;
    {
        std::lock_guard guard(lock);
        // The stall timer counts from this point, not from any earlier value of lastTake.
        lastTake = std::chrono::steady_clock::now();
    }

    // The buffer is zero-filled before each frame, so an empty packet or a missing decoder leaves
    // silence rather than the previous frame.
    std::vector<uint8_t> audioBuffer(static_cast<size_t>(frameBytes), 0);
    bool stallLogged = false;
    while (!cancelled && !conn_handler->streamError()) {
        if (output) {
            std::unique_lock guard(lock);
            // Back-pressure: decoding waits while more than one frame is queued. With 4096-byte
            // frames the buffer grows to 8192 bytes (4096 is not more than 4096) and then waits
            // for the output to take some.
            if (audioBufferData.size() > frameBytes) {
                // Stalled means the output reports failure, a stop is under way, or no pull has
                // arrived within outputStall.
                const bool stalled = output->failed() || isStopping ||
                                     std::chrono::steady_clock::now() - lastTake > outputStall;
                if (!stalled) {
                    guard.unlock();
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                    continue;
                }
                // Nobody drains the buffer: drop it and keep the channel moving.
                if (!stallLogged && !isStopping) {
                    log(QStringLiteral("Audio: output not playing, dropping sound"));
                    stallLogged = true;
                }
                audioBufferData.clear();
                pendingStamps.clear();
            }
        }
        std::fill(audioBuffer.begin(), audioBuffer.end(), 0);
        isAudioProcessing = true;
        uint32_t stamp = 0;
        const bool ok = decodeFrame(decoder.get(), format, audioBuffer.data(), &stamp);
        isAudioProcessing = false;
        // A false return means the channel failed or broke its format, so the loop ends and the
        // thread tears down.
        if (!ok) break;
        if (output) append(audioBuffer.data(), frameBytes, stamp);
    }
    // The output goes first (it pulls from this state), then the decoder.
    output.reset();
    decoder.reset();
    audioIsRunning = 0;
}

// Block frames carry no stamps, so they are appended and reported with stamp 0.
bool veskAudio::Core::decodeFrame(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm,
                                  uint32_t* stamp) {
    if (useJingle) {
        *stamp = 0;
        return audioJingleDecode(decoder, format, pcm);
    }
    return audioDecode(decoder, format, pcm, stamp);
}

// The standard protocol: header, payload, stamp check. False when the
// channel failed or broke its format (the thread ends).
bool veskAudio::Core::audioDecode(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm,
                                  uint32_t* stamp) {
    // A packet dropped by AV sync loops back for the next one, so one call can consume several
    // packets before it returns a frame.
    for (;;) {
        if (conn_handler->streamError()) return false;
        uint8_t header[kPacketHeaderSize];
        if (conn_handler->readAudioData(header, kPacketHeaderSize) != kPacketHeaderSize) return false;
        const PacketHeader packet = parsePacketHeader(header);
        const PayloadVerdict verdict = checkPayload(packet.length);
        if (verdict == PayloadVerdict::Bad) {
            // The payload cannot be skipped without reading it, and reading
            // it would overrun the frame buffer: the stream is lost.
            log(QStringLiteral("Audio: packet length %1 refused").arg(packet.length));
            conn_handler->raiseStreamError();
            return false;
        }
        // An Empty packet has no payload to read. A short read of a Read payload ends the thread.
        if (verdict == PayloadVerdict::Read &&
            conn_handler->readAudioData(celtBuffer.data(), int(packet.length)) != int(packet.length))
            return false;
        audioMS = packet.stamp;
        if (enableAVSync && !shouldPlay(packet.stamp, av_delay, conn_handler->videoMS())) continue;
        *stamp = packet.stamp;
        // An empty packet or a missing decoder yields a frame of silence, which still counts as a
        // frame.
        if (verdict == PayloadVerdict::Empty || !decoder) return true;
        // Samples are floats for a 32-bit format and 16-bit integers otherwise. Either way a
        // stereo frame fills frameBytes bytes.
        if (format.bitsPerSample == 32)
            decoder->decodeFloat(celtBuffer.data(), int(packet.length), reinterpret_cast<float*>(pcm));
        else
            decoder->decode(celtBuffer.data(), int(packet.length), reinterpret_cast<int16_t*>(pcm));
        return true;
    }
}

// The block format: 2048-byte blocks of length-prefixed frames.
bool veskAudio::Core::audioJingleDecode(const CeltStereoDecoder* decoder, const AudioFormat& format, uint8_t* pcm) {
    if (conn_handler->streamError()) return false;
    // A framenum of 0 marks the start of a block: a whole 2048-byte block is read, and parsing
    // restarts at its first prefix.
    if (framenum == 0) {
        if (conn_handler->readAudioData(audiodata.data(), kBlockSize) != kBlockSize) return false;
        audiodataoffset = 0;
    }
    const BlockFrame frame = takeBlockFrame(audiodata.data(), kBlockSize, audiodataoffset);
    // A prefix or length that does not fit abandons the rest of the block.
    if (frame.result != BlockFrame::Frame) {
        // Silence for this frame; the next call reads a new block.
        framenum = 0;
        audiodataoffset = 0;
        return true;
    }
    if (decoder) {
        if (format.bitsPerSample == 32)
            decoder->decodeFloat(audiodata.data() + frame.offset, frame.length, reinterpret_cast<float*>(pcm));
        else
            decoder->decode(audiodata.data() + frame.offset, frame.length, reinterpret_cast<int16_t*>(pcm));
    }
    // After framesperpacket frames, the rest of the block is ignored. With 2, frames come from
    // offset 0 and from the first frame's nextOffset, and then a new block is read.
    if (++framenum >= framesperpacket) {
        framenum = 0;
        audiodataoffset = 0;
    } else {
        audiodataoffset = frame.nextOffset;
    }
    return true;
}

// The stamp is keyed to bytesAppended before the add, which is the frame's first byte. It is
// therefore reported as soon as the output takes any part of that frame.
void veskAudio::Core::append(const uint8_t* pcm, int size, uint32_t stamp) {
    std::lock_guard guard(lock);
    if (playedObserver) pendingStamps.emplace_back(bytesAppended, stamp);
    audioBufferData.append(reinterpret_cast<const char*>(pcm), size);
    bytesAppended += uint64_t(size);
}

// ---- Output side ----------------------------------------------------------------------------

int64_t veskAudio::Core::getBufferData(char* destination, int64_t wanted) {
    if (!destination || wanted <= 0) return 0;
    // The destination is zeroed first, so whatever the buffer cannot supply plays as silence.
    std::memset(destination, 0, size_t(wanted));
    if (isStopping) return 0;
    int64_t n = 0;
    bool floatSamples = false;
    std::vector<uint32_t> played;
    std::function<void(uint32_t)> observer;
    {
        std::lock_guard guard(lock);
        // lastTake is updated on every pull, even an empty one, so the read thread judges a stall
        // by missing pulls, not by missing data.
        lastTake = std::chrono::steady_clock::now();
        if (audioBufferData.isEmpty()) return 0;
        n = std::min<int64_t>(wanted, audioBufferData.size());
        std::memcpy(destination, audioBufferData.constData(), size_t(n));
        audioBufferData.remove(0, qsizetype(n));
        // Records whether another request of the same size could be met in full.
        isAudioAvailable = audioBufferData.size() >= wanted;
        floatSamples = format.bitsPerSample == 32;
        const uint64_t end = bytesTaken + uint64_t(n);
        // Example: with bytesTaken 0 and n 1000, a frame starting at 0 is reported, while one
        // starting at 4096 waits until a later pull takes past it.
        while (!pendingStamps.empty() && pendingStamps.front().first < end) {
            played.push_back(pendingStamps.front().second);
            pendingStamps.pop_front();
        }
        bytesTaken = end;
        // The observer is copied and called after the lock is released. An observer that calls
        // format() or setPlayedObserver would otherwise deadlock on the non-recursive mutex.
        if (!played.empty()) observer = playedObserver;
    }
    // Volume and mute on what leaves the buffer.
    const float gain = mute ? 0.0f : volume.load();
    if (gain < 1.0f) {
        if (floatSamples) {
            auto* samples = reinterpret_cast<float*>(destination);
            for (int64_t i = 0; i < n / 4; ++i) samples[i] *= gain;
        } else {
            auto* samples = reinterpret_cast<int16_t*>(destination);
            // 16-bit samples are scaled and rounded to the nearest integer; any trailing odd byte
            // is left as copied.
            for (int64_t i = 0; i < n / 2; ++i) samples[i] = int16_t(std::lround(samples[i] * gain));
        }
    }
    if (observer)
        for (uint32_t stamp : played) observer(stamp);
    return n;
}

} // namespace media
