/*
 * Runs one session's threads over its channels. The video loop answers each 4-byte token from the
 * client with one paced frame, the control loop applies input packets to the desktop state the
 * synthetic source draws from, the data loop records incoming file-data packets, the push loop
 * sends the configured pushes, and the audio loop streams a test tone. The command channel, when
 * present, feeds round-trip probes, key-frame requests and bandwidth queries back through hooks.
 * end() is the single way down: its first caller logs and records the end, closes every channel so
 * the loops' blocking reads return, and wakes the pacing waits; the destructor calls end() and
 * then joins every thread.
 */
#include "Session.h"

#include "AnnexBFileSource.h"
#include "CommandChannel.h"
#include "ControlPacket.h"
#include "DesktopState.h"
#include "HandshakeMessage.h"
#include "Recorder.h"
#include "StreamerLog.h"
#include "StreamerOptions.h"
#include "SyntheticSource.h"
#include "ToneSource.h"

#include "platform/ByteReader.h"

#include <algorithm>
#include <cstring>
#include <sys/time.h>

namespace streamer {

namespace {

// Feature bits tested in granted_.
constexpr uint32_t kAvSync = 0x2;
constexpr uint32_t kCommandChannel = 0x10;

// For example 1 becomes "0x00000001".
QString tokenText(uint32_t token) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", token);
    return text;
}

const char* tokenName(uint32_t token) {
    switch (token) {
    case Session::kTokenNext: return "next";
    case Session::kTokenStart: return "start";
    case Session::kTokenKeyFrame: return "key-frame";
    case Session::kTokenScreenPrevious: return "screen-previous";
    case Session::kTokenScreenNext: return "screen-next";
    default: return "unknown";
    }
}

const char* kindName(uint16_t requestType) {
    switch (requestType) {
    case HandshakeMessage::kRemoteControl: return "remote-control";
    case HandshakeMessage::kChat: return "chat";
    case HandshakeMessage::kFile: return "file";
    case HandshakeMessage::kCommandPrompt: return "command-prompt";
    default: return "other";
    }
}

} // namespace

Session::Session(int id, uint16_t requestType, uint32_t granted, ChannelSet channels, Context context)
    : id_(id), requestType_(requestType), granted_(granted), channels_(std::move(channels)),
      context_(std::move(context)), desktop_(std::make_shared<DesktopState>()),
      started_(std::chrono::steady_clock::now()), rateStart_(started_) {
    if (channels_.commandRead || channels_.commandWrite) {
        CommandChannel::Hooks hooks;
        hooks.roundTripProbe = [this] {
            // A probe is armed only when both features were granted; the next timeStamp() call
            // takes it.
            if ((granted_ & kAvSync) && (granted_ & kCommandChannel)) probePending_ = true;
        };
        // Picked up when videoLoop handles its next token.
        hooks.keyFrameWanted = [this] { keyWanted_ = true; };
        hooks.ended = [this](const std::string& why) { end(why); };
        hooks.bandwidth = [this] { return bandwidthKbps(); };
        command_ = std::make_unique<CommandChannel>(id_, channels_.commandRead, channels_.commandWrite,
                                                    context_.options, context_.recorder, std::move(hooks));
    }
}

Session::~Session() {
    // Ending first closes the channels, so each loop's blocking read returns and the joins below
    // can finish.
    end("released");
    join();
}

void Session::start() {
    logf("session %d: %s session running (%s%s, features 0x%08x)", id_, kindName(requestType_),
         channels_.muxed() ? "single stream" : "direct sockets", channels_.lowerBandwidth ? ", packed headers" : "",
         granted_);
    context_.recorder.write({{"event", "session-start"},
                             {"session", id_},
                             {"kind", kindName(requestType_)},
                             {"granted", double(granted_)},
                             {"singleStream", channels_.muxed()},
                             {"lowerBandwidth", channels_.lowerBandwidth}});
    if (channels_.audio) {
        if (context_.options.toneHz > 0) {
            // The thread writes the format header itself, before the tone.
            audio_ = std::thread([this] { audioLoop(); });
        } else {
            // Sample rate 0: this streamer offers no sound, and the client leaves the channel alone.
            const uint8_t noAudio[8] = {};
            channels_.audio->writeAll(noAudio, sizeof noAudio);
        }
    }
    if (command_) command_->start();
    if (channels_.video) video_ = std::thread([this] { videoLoop(); });
    if (channels_.control) control_ = std::thread([this] { controlLoop(); });
    if (channels_.dataWrite) data_ = std::thread([this] { dataLoop(); });
    // The push thread starts only when pushes are configured and a data channel can carry them.
    if (channels_.dataRead && !context_.options.pushes.empty()) push_ = std::thread([this] { pushLoop(); });
}

void Session::stop(const std::string& why, bool announceExit) {
    // The exit notice is sent while the channels are still open, and only if the session has not
    // already ended.
    if (!ended_ && announceExit && command_) command_->announceExit();
    end(why);
}

void Session::end(const std::string& why) {
    // The exchange lets exactly one caller, on any thread, do the shutdown; later calls return at
    // once.
    if (ended_.exchange(true)) return;
    logf("session %d: ended (%s)", id_, why.c_str());
    context_.recorder.write({{"event", "session-end"}, {"session", id_}, {"reason", QString::fromStdString(why)}});
    channels_.closeAll();
    // Taking the lock before notifying keeps a waiter that has just checked ended_ from missing
    // the wake.
    std::lock_guard<std::mutex> lock(endMutex_);
    endWake_.notify_all();
}

void Session::join() {
    // The command channel is stopped first; threads that were never started are not joinable and
    // are skipped.
    if (command_) command_->stop();
    for (std::thread* t : {&video_, &control_, &data_, &push_, &audio_})
        if (t->joinable()) t->join();
}

uint32_t Session::timeStamp() {
    uint32_t ts;
    if (context_.options.stamp) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        // Wall-clock milliseconds truncated to 32 bits; without the stamp option the count is
        // milliseconds since the session started.
        ts = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    } else {
        ts = uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
    }
    // Bit 0 is the round-trip mark; it is set only on the frame that answers a probe.
    ts &= ~1u;
    // The exchange clears the flag, so exactly one frame carries the mark: 1235 becomes 1234, or
    // 1235 again when a probe is pending.
    if (probePending_.exchange(false)) ts |= 1;
    return ts;
}

uint16_t Session::bandwidthKbps() {
    std::lock_guard<std::mutex> lock(rateMutex_);
    return rateKbps_;
}

bool Session::sendFrame(const std::vector<uint8_t>& bytes, uint32_t stamp) {
    uint8_t header[8];
    // Little-endian payload size, then little-endian time stamp.
    platform::putU32le(header, uint32_t(bytes.size()));
    platform::putU32le(header + 4, stamp);
    bool ok;
    if (channels_.muxed() && !channels_.lowerBandwidth) {
        // Without packed headers the client's multiplexer expects size, time
        // stamp and payload as frames of their own.
        ok = channels_.video->writeAll(header, 4) && channels_.video->writeAll(header + 4, 4) &&
             channels_.video->writeAll(bytes.data(), bytes.size());
    } else {
        // With packed headers, or on direct sockets, header and payload go out in a single write.
        std::vector<uint8_t> all(8 + bytes.size());
        memcpy(all.data(), header, 8);
        memcpy(all.data() + 8, bytes.data(), bytes.size());
        ok = channels_.video->writeAll(all.data(), all.size());
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(rateMutex_);
        // The rate counts header bytes too.
        rateBytes_ += 8 + bytes.size();
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - rateStart_).count();
        if (seconds >= 1.0) {
            // Recomputed at most once per second: 250000 bytes over 1.25 s give 250000 × 8 / 1000
            // / 1.25 = 1600 kbps, capped at 65535 to fit 16 bits.
            rateKbps_ = uint16_t(std::min(65535.0, double(rateBytes_) * 8 / 1000 / seconds));
            rateBytes_ = 0;
            rateStart_ = now;
        }
    }
    return ok;
}

bool Session::pace(std::chrono::steady_clock::time_point& due) {
    // An fps of zero or less sends as fast as tokens come.
    if (context_.options.fps <= 0) return !ended_;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
        std::unique_lock<std::mutex> lock(endMutex_);
        // The wait returns early when the session ends.
        endWake_.wait_until(lock, due, [this] { return ended_.load(); });
    }
    if (ended_) return false;
    // Counting from now when late keeps a delayed frame from causing a burst; at 30 fps the step
    // is 33333 µs.
    due = std::max(due, std::chrono::steady_clock::now()) +
          std::chrono::microseconds(1000000 / context_.options.fps);
    return true;
}

void Session::videoLoop() {
    std::unique_ptr<VideoSource> source;
    // A configured file replaces the synthetic picture.
    if (context_.file) source = std::make_unique<AnnexBFileSource>(context_.file);
    else source = std::make_unique<SyntheticSource>(context_.options, desktop_, context_.options.dumpYuvPath);
    const StreamerOptions& o = context_.options;
    uint64_t frames = 0;
    auto due = std::chrono::steady_clock::now();
    EncodedFrame frame;
    for (;;) {
        uint8_t t[4];
        // A frame is sent only in answer to a token, so the client's reading sets the pace as much
        // as fps does.
        if (!channels_.video->readExact(t, sizeof t)) return end("video channel closed");
        // The token is little-endian.
        const uint32_t token = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
        context_.recorder.write(
            {{"event", "token"}, {"session", id_}, {"value", tokenText(token)}, {"name", tokenName(token)}});
        if (verbose()) logf("session %d: token %s", id_, tokenText(token).toLatin1().constData());
        // A key frame for the first frame, for a key-frame token and for either screen-switch
        // token.
        bool key = frames == 0 || token == kTokenKeyFrame || token == kTokenScreenPrevious ||
                   token == kTokenScreenNext;
        if (keyWanted_.exchange(false)) key = true;
        // The resize happens once, when the frame count equals the setting and the source accepts
        // it: with 100, frame index 100 is the first at the new size, and it is a key frame.
        if (o.resizeAfterFrames && frames == uint64_t(o.resizeAfterFrames) && source->resize(o.resizeWidth, o.resizeHeight)) {
            logf("session %d: desktop resized to %dx%d after %llu frames", id_, o.resizeWidth, o.resizeHeight,
                 static_cast<unsigned long long>(frames));
            context_.recorder.write(
                {{"event", "resize"}, {"session", id_}, {"width", o.resizeWidth}, {"height", o.resizeHeight}});
            key = true;
        }
        // pace() returns false only when the session has ended, so there is nothing left to end.
        if (!pace(due)) return;
        if (!source->next(key, frame)) return end("no video frame to send");
        // Taken just before sending, so it reflects the send time and carries any pending probe
        // mark.
        const uint32_t stamp = timeStamp();
        if (!sendFrame(frame.bytes, stamp)) return end("video channel closed");
        context_.recorder.write({{"event", "frame"},
                                 {"session", id_},
                                 {"index", double(frames)},
                                 {"bytes", double(frame.bytes.size())},
                                 {"key", frame.key},
                                 {"width", frame.width},
                                 {"height", frame.height},
                                 {"ts", double(stamp)},
                                 {"token", tokenText(token)}});
        if (verbose())
            logf("session %d: frame %llu, %zu bytes%s", id_, static_cast<unsigned long long>(frames),
                 frame.bytes.size(), frame.key ? ", key" : "");
        ++frames;
    }
}

void Session::controlLoop() {
    uint8_t p[ControlPacket::kSize];
    // Reads whole fixed-size packets until the channel fails or closes.
    while (channels_.control->readExact(p, sizeof p)) {
        const ControlPacket packet = ControlPacket::fromBytes(p);
        QJsonObject e = packet.describe();
        e.insert("session", id_);
        context_.recorder.write(e);
        // desktop_ is shared with the synthetic source, so input shows in later frames.
        packet.applyTo(*desktop_);
    }
    end("control channel closed");
}

// The test tone: the format header, then a CELT packet every 10 ms, stamped
// on the video's clock (without the round-trip mark).
void Session::audioLoop() {
    std::string why;
    auto tone = ToneSource::create(context_.options.toneHz, context_.options.celtDir, &why);
    // Left all zero when no tone can be made.
    uint8_t header[8] = {};
    if (tone) {
        // This format header is big-endian: sample rate, 16 bits per sample, frame size, unlike
        // the little-endian packet headers.
        platform::putU32be(header, ToneSource::kSampleRate);
        platform::putU16be(header + 4, 16);
        platform::putU16be(header + 6, ToneSource::kFrameSize);
    } else {
        logf("session %d: no test tone (%s), offering no sound", id_, why.c_str());
    }
    // The header goes out even without a tone, so the client still learns its format.
    if (!channels_.audio->writeAll(header, sizeof header) || !tone) return;
    logf("session %d: playing a %.0f Hz tone", id_, context_.options.toneHz);
    context_.recorder.write({{"event", "audio-start"}, {"session", id_}, {"hz", context_.options.toneHz}});
    auto due = std::chrono::steady_clock::now();
    while (!ended_) {
        const std::vector<uint8_t> frame = tone->nextFrame();
        if (frame.empty()) {
            logf("session %d: CELT encoding failed, tone ends", id_);
            return;
        }
        uint32_t stamp;
        if (context_.options.stamp) {
            timeval tv;
            gettimeofday(&tv, nullptr);
            stamp = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
        } else {
            stamp = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started_)
                                 .count());
        }
        // Bit 0 is cleared so audio never carries the round-trip mark, and probePending_ is left
        // for the video.
        if (!sendAudioPacket(frame, stamp & ~1u)) return;
        // due moves in fixed 10 ms steps from the start, so delays do not add up; when behind,
        // sleep_until returns at once and packets go out back to back until caught up.
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
    }
}

bool Session::sendAudioPacket(const std::vector<uint8_t>& bytes, uint32_t stamp) {
    uint8_t header[8];
    platform::putU32le(header, uint32_t(bytes.size()));
    platform::putU32le(header + 4, stamp);
    if (channels_.muxed() && !channels_.lowerBandwidth) {
        // As with video: length, stamp and payload as frames of their own.
        return channels_.audio->writeAll(header, 4) && channels_.audio->writeAll(header + 4, 4) &&
               channels_.audio->writeAll(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> all(8 + bytes.size());
    memcpy(all.data(), header, 8);
    memcpy(all.data() + 8, bytes.data(), bytes.size());
    return channels_.audio->writeAll(all.data(), all.size());
}

void Session::dataLoop() {
    uint8_t p[kDataPacketSize];
    while (channels_.dataWrite->readExact(p, sizeof p)) {
        platform::ByteReader r(p, sizeof p);
        uint8_t checksum = 0, type = 0, flags = 0;
        uint16_t status = 0, used = 0;
        uint32_t transfer = 0, total = 0, number = 0;
        // Layout: checksum at 0, type at 4, status at 6, transfer at 8, total at 12, number at 16,
        // used length at 20 and flags at 22, all little-endian.
        r.u8(checksum);
        r.skip(3);
        r.u8(type);
        r.skip(1);
        r.u16le(status);
        r.u32le(transfer);
        r.u32le(total);
        r.u32le(number);
        r.u16le(used);
        r.u8(flags);
        // Clamped so the checksum and the hex dump stay inside the packet.
        const size_t usedBytes = std::min<size_t>(used, sizeof p);
        uint8_t x = 0;
        // XOR of bytes 1 to used−1: with used 3 and bytes 0x0f and 0x03, x is 0x0c.
        for (size_t i = 1; i < usedBytes; ++i) x ^= p[i];
        context_.recorder.write({{"event", "data"},
                                 {"session", id_},
                                 {"packetType", int(int8_t(type))},
                                 {"status", int(int16_t(status))},
                                 {"transfer", double(transfer)},
                                 {"total", double(total)},
                                 {"number", double(number)},
                                 {"usedLength", used},
                                 {"flags", flags},
                                 {"checksumOk", usedBytes <= 1 ? checksum == 0 : checksum == x},
                                 {"hex", Recorder::hex(p, usedBytes)}});
    }
    end("data channel closed");
}

void Session::pushLoop() {
    std::vector<PushSpec> pushes = context_.options.pushes;
    std::stable_sort(pushes.begin(), pushes.end(),
                     [](const PushSpec& a, const PushSpec& b) { return a.afterMs < b.afterMs; });
    // Transfer numbers count per session: session 2's first push is 0x20001.
    uint32_t transfer = 0x10000u * uint32_t(id_);
    for (const PushSpec& push : pushes) {
        {
            std::unique_lock<std::mutex> lock(endMutex_);
            // Each afterMs counts from the session start, not from the previous push; the wait
            // returns early on end.
            endWake_.wait_until(lock, started_ + std::chrono::milliseconds(push.afterMs),
                                [this] { return ended_.load(); });
        }
        if (ended_) return;
        ++transfer;
        uint64_t bytes = 0;
        std::string error;
        const bool ok = sendPush(
            push, transfer,
            [this](const uint8_t* packet) { return !ended_ && channels_.dataRead->writeAll(packet, kDataPacketSize); },
            &bytes, &error);
        logf("session %d: pushed %s (%llu bytes)%s%s", id_, pushKindName(push.kind), (unsigned long long)bytes,
             ok ? "" : " - failed: ", error.c_str());
        context_.recorder.write({{"event", "push"},
                                 {"session", id_},
                                 {"kind", pushKindName(push.kind)},
                                 {"transfer", double(transfer)},
                                 {"name", QString::fromStdString(push.text)},
                                 {"bytes", double(bytes)},
                                 {"ok", ok}});
        // A failure without an error text while the session runs stops the remaining pushes; one
        // with an error text goes on to the next push.
        if (!ok && !ended_ && error.empty()) return;
    }
}

} // namespace streamer
