/*
 * Runs one session's 64-byte command messages, where bytes 0–1 are reserved, 2–3 hold the type,
 * and 4 and 8 hold two 32-bit words. start() sends the opening messages, then launches a ticker
 * thread if there is an outgoing stream and a reader thread if there is an incoming one. The
 * reader decodes each message, records it and calls the hooks. The ticker wakes every 100 ms to
 * send scripted commands that are due and a ping after 3 silent seconds. sendMutex_ serializes
 * writes and guards lastSent_, which both threads use. stop() wakes the ticker and joins both
 * threads, but the reader ends only once the incoming stream fails or closes.
 */
#include "CommandChannel.h"

#include "ByteStream.h"
#include "Recorder.h"
#include "StreamerLog.h"
#include "StreamerOptions.h"

#include "platform/ByteReader.h"

#include <cstring>
#include <sys/time.h>
#include <vector>

namespace streamer {

namespace {

using platform::putU16le;
using platform::putU32le;

uint32_t u32At(const uint8_t* m, size_t offset) {
    platform::ByteReader r(m + offset, 4);
    uint32_t v = 0;
    r.u32le(v);
    return v;
}

uint16_t u16At(const uint8_t* m, size_t offset) {
    return uint16_t(m[offset] | m[offset + 1] << 8);
}

double doubleAt(const uint8_t* m, size_t offset) {
    uint64_t bits = 0;
    // The bytes are assembled from the highest byte down, so m[offset] becomes the least
    // significant byte, matching what putU64le writes.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | m[offset + size_t(i)];
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

void putDouble(uint8_t* m, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    platform::putU64le(m, bits);
}

double secondsSince2001() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock seconds with a microsecond fraction, shifted to the 2001 epoch that ping times
    // use.
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6 - CommandChannel::kEpoch2001;
}

// One number can mean different things in each direction; 6 is a request from the streamer and the
// client's answer. The result only labels logs and records.
const char* typeName(uint16_t type, bool fromStreamer) {
    if (fromStreamer) {
        switch (type) {
        case 1: return "ping";
        case 4: return "cursor-blending-capability";
        case 6: return "client-information-request";
        case 7: return "forced-disconnect";
        case 8: return "streamer-exits";
        case 17: return "streamer-request";
        case 18: return "session-id";
        case 25: return "elevation-status";
        case 26: return "control-display";
        case 99: return "file-transfer-status";
        case 101: return "file-transfer-cancelled";
        default: return "other";
        }
    }
    switch (type) {
    case 0: return "round-trip-probe";
    case 1: return "ping";
    case 2: return "frame-rate";
    case 3: return "cursor-show";
    case 4: return "cursor-blending-request";
    case 6: return "client-information";
    case 7: return "disconnect";
    case 13: return "cursor-start-stop";
    case 23: return "session-request";
    case 26: return "control-display";
    default: return "other";
    }
}

} // namespace

CommandChannel::CommandChannel(int session, std::shared_ptr<ByteStream> out, std::shared_ptr<ByteStream> in,
                               const StreamerOptions& options, Recorder& recorder, Hooks hooks)
    : session_(session), out_(std::move(out)), in_(std::move(in)), options_(options), recorder_(recorder),
      hooks_(std::move(hooks)), lastSent_(std::chrono::steady_clock::now()) {}

CommandChannel::~CommandChannel() { stop(); }

void CommandChannel::start() {
    if (out_) {
        // The session identifier: 2^32 + the session number, so that both halves are used.
        uint8_t m[kSize] = {};
        putU16le(m + 2, 18);
        putU32le(m + 12, 1);
        putU32le(m + 16, uint32_t(session_));
        sendMessage(m, true);
        send(6, 0, 0);  // the client's identifier
        send(6, 2, 0);  // its version
        // The ticker starts only after the opening messages, so a scripted command or keep-alive
        // cannot get ahead of them. Without an outgoing stream there are neither.
        ticker_ = std::thread([this] { tickLoop(); });
    }
    if (in_) reader_ = std::thread([this] { readLoop(); });
}

void CommandChannel::stop() {
    {
        // stopping_ is set under tickMutex_ so the ticker cannot miss it between its check and its
        // wait.
        std::lock_guard<std::mutex> lock(tickMutex_);
        stopping_ = true;
    }
    tickWake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    // This join waits until readExact fails, which needs the incoming stream closed. Calling stop
    // again finds both threads already joined.
    if (reader_.joinable()) reader_.join();
}

bool CommandChannel::send(uint16_t type, uint32_t first, uint32_t second) {
    uint8_t m[kSize] = {};
    putU16le(m + 2, type);
    putU32le(m + 4, first);
    putU32le(m + 8, second);
    return sendMessage(m, true);
}

void CommandChannel::announceExit() {
    if (out_) send(8, 0, 0);
}

bool CommandChannel::sendMessage(const uint8_t m[kSize], bool record) {
    if (!out_) return false;
    bool ok;
    {
        // One write per message: the client's multiplexer hands its reader whole frames.
        std::lock_guard<std::mutex> lock(sendMutex_);
        ok = out_->writeAll(m, kSize);
        // lastSent_ moves forward even when the write fails, so a dead stream does not trigger a
        // ping every tick.
        lastSent_ = std::chrono::steady_clock::now();
    }
    // The record is written after the lock is released, so a slow recorder does not hold up the
    // other thread's writes.
    if (record) {
        QJsonObject e = describe(m, true);
        e.insert("event", "command-sent");
        e.insert("session", session_);
        e.insert("sent", ok);
        recorder_.write(e);
    }
    return ok;
}

QJsonObject CommandChannel::describe(const uint8_t m[kSize], bool fromStreamer) {
    const uint16_t type = u16At(m, 2);
    QJsonObject o{{"type", type},
                  {"name", typeName(type, fromStreamer)},
                  {"reserved", u16At(m, 0)},
                  {"first", double(u32At(m, 4))},
                  {"second", double(u32At(m, 8))},
                  {"hex", Recorder::hex(m, kSize)}};
    if (type == 1) {
        o.insert("time", doubleAt(m, 4));
        // When bytes 30–31 hold 0x4C4B, the ping also carries four 32-bit statistics at offsets 12
        // to 24.
        if (u16At(m, 30) == 0x4C4B) {
            o.insert("pingMs", double(u32At(m, 12)));
            o.insert("framesReceiveTime", double(u32At(m, 16)));
            o.insert("framesSize", double(u32At(m, 20)));
            o.insert("fps", double(u32At(m, 24)));
        }
    } else if (type == 6 && !fromStreamer) {
        o.insert("kind", double(u32At(m, 4)));
        const void* zero = memchr(m + 12, 0, kSize - 12);
        // The text runs from offset 12 to the first NUL, or to the end of the message, which gives
        // at most 52 bytes.
        const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - (m + 12)) : kSize - 12;
        o.insert("text", QString::fromUtf8(reinterpret_cast<const char*>(m + 12), int(n)));
    } else if (type == 6) {
        o.insert("kind", double(u32At(m, 4)));
    } else if (type == 18 && fromStreamer) {
        o.insert("sessionID", QString::number(uint64_t(u32At(m, 12)) << 32 | u32At(m, 16)));
    }
    return o;
}

void CommandChannel::handle(const uint8_t m[kSize]) {
    // Every message is recorded before the reserved check, so ignored messages still appear in the
    // record.
    QJsonObject e = describe(m, false);
    e.insert("event", "command");
    e.insert("session", session_);
    recorder_.write(e);
    if (u16At(m, 0) != 0) return;  // reserved field set: not a message for us
    const uint16_t type = u16At(m, 2);
    if (verbose()) logf("session %d: command %u (%s)", session_, type, typeName(type, false));
    switch (type) {
    case 0:
        if (hooks_.roundTripProbe) hooks_.roundTripProbe();
        break;
    case 1: {
        uint8_t answer[kSize] = {};
        putU16le(answer + 2, 1);
        // The answer echoes the 8-byte ping time unchanged and puts the bandwidth in bytes 28–29,
        // which is 0 without a hook.
        memcpy(answer + 4, m + 4, 8);
        putU16le(answer + 28, hooks_.bandwidth ? hooks_.bandwidth() : 0);
        sendMessage(answer, true);
        break;
    }
    case 4:
        // The desktop's pointer mark is part of the picture, not a blended cursor.
        send(4, 0, 0);
        break;
    case 7:
        logf("session %d: the client disconnects", session_);
        if (hooks_.ended) hooks_.ended("client disconnect");
        break;
    case 23:
        // Only a session request whose first word is 5 asks for a key frame; other values are just
        // recorded.
        if (u32At(m, 4) == 5 && hooks_.keyFrameWanted) hooks_.keyFrameWanted();
        break;
    default:
        break;
    }
}

void CommandChannel::readLoop() {
    uint8_t m[kSize];
    while (in_->readExact(m, kSize)) handle(m);
    // ended runs on the reader thread, and it runs here too after a disconnect message has already
    // called it.
    if (hooks_.ended) hooks_.ended("command channel closed");
}

void CommandChannel::tickLoop() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    // done marks each scripted command so it is sent only once. Times count from the ticker's
    // start, not the session's.
    std::vector<bool> done(options_.commands.size(), false);
    std::unique_lock<std::mutex> lock(tickMutex_);
    while (!stopping_) {
        // Commands are checked at 100 ms ticks, so one due at 250 ms goes out at roughly the 300
        // ms tick.
        tickWake_.wait_for(lock, std::chrono::milliseconds(100));
        if (stopping_) break;
        // tickMutex_ is dropped while sending, so stop() can set stopping_ without waiting for a
        // blocked write.
        lock.unlock();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        for (size_t i = 0; i < options_.commands.size(); ++i) {
            const ScheduledCommand& c = options_.commands[i];
            if (!done[i] && elapsed >= c.afterMs) {
                done[i] = true;
                logf("session %d: sending scripted command %u (%u, %u)", session_, c.type, c.first, c.second);
                send(c.type, c.first, c.second);
            }
        }
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> l(sendMutex_);
            last = lastSent_;
        }
        // The keep-alive is an ordinary ping (type 1) carrying the current time as a double at
        // offset 4.
        if (Clock::now() - last >= std::chrono::milliseconds(kKeepAliveMs)) {
            uint8_t ping[kSize] = {};
            putU16le(ping + 2, 1);
            putDouble(ping + 4, secondsSince2001());
            sendMessage(ping, true);
        }
        lock.lock();
    }
}

} // namespace streamer
