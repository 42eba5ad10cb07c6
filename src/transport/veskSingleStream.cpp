#include "transport/veskSingleStream.h"

#include "transport/FrameQueue.h"
#include "transport/MuxFrame.h"

#include "diagnostics/ConnectionLog.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace transport {

namespace {

constexpr int kRingCount = kStreamDataIn - kStreamControl + 1;
constexpr double kThreadEndSeconds = 15.0;
// The send thread writes its batch in pieces of this size, which keeps each
// transfer's length well inside an int however much was queued.
constexpr size_t kSendPiece = 1u << 20;
// A batch buffer that grew past this (a burst of large writes) is given back.
constexpr size_t kKeepCapacity = 4u << 20;

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

} // namespace

// Everything the two threads touch. The threads hold a reference, so if one
// of them outlived the bounded wait of stopStream it would still find all of
// this in place.
struct veskSingleStream::Core {
    std::mutex ownerMutex;
    SingleStreamOwner* owner = nullptr;

    std::unique_ptr<SecureSocket> socket;  // replaced only while the threads are stopped
    std::atomic<std::shared_ptr<StreamRing>> rings[kRingCount];
    FrameQueue sendQueue;

    std::atomic<bool> error{false};    // singleStreamError
    std::atomic<bool> stopped{false};  // stopStream was called
    std::atomic<bool> halt{false};     // error or stopped: every wait gives up

    // Longest wait for room in a reader's full ring.
    std::atomic<int> stallMs{kReaderStallMs};

    // Features granted by the handshake, fixed while the stream runs.
    bool lowerBW = false;
    bool multiVideo = false;

    std::shared_ptr<StreamRing> ring(int type) const {
        if (!isStreamType(type)) return nullptr;
        return rings[type - kStreamControl].load();
    }

    void wakeAll() {
        for (auto& slot : rings)
            if (auto r = slot.load()) r->wakeAll();
        sendQueue.wakeAll();
    }

    void raiseError() {
        if (error.exchange(true)) return;
        logLine("singleStreamError = YES;");
        halt = true;
        wakeAll();
        // Both directions end: the other thread may be blocked on the socket.
        if (socket) socket->shutdown();
        std::lock_guard lock(ownerMutex);
        if (owner) owner->raiseStreamError();
    }

    // A thread's transfer failed: a stream error unless the stream is being
    // stopped on purpose (then the failure is only the stop's consequence).
    void threadFailed(const std::atomic<bool>& cancelled) {
        if (!cancelled.load() && !stopped.load()) raiseError();
    }
    bool stopping(const std::atomic<bool>& cancelled) const { return cancelled.load() || stopped.load(); }

    int receive(void* buf, int size, int timeout) {
        if (size < 1) return size;
        const int got = socket ? socket->receive(buf, size, timeout) : 0;
        if (got == size) return got;
        logLine(QString::asprintf("SingleStreamReceive error = %d [%d]", socket ? socket->lastResult() : 0,
                                  socket ? socket->lastSslError() : 0));
        return 0;
    }

    int send(const void* buf, int size, int timeout) {
        if (size < 1) return size;
        const int sent = socket ? socket->send(buf, size, timeout) : 0;
        if (sent == size) return sent;
        logLine("SingleStreamSend error");
        return 0;
    }

    void receiveLoop(const std::atomic<bool>& cancelled);
    void sendLoop(const std::atomic<bool>& cancelled);
};

void veskSingleStream::Core::receiveLoop(const std::atomic<bool>& cancelled) {
    uint8_t header[4];
    uint8_t dropBuffer[StreamRing::kNodeDataSize];
    // Reads n bytes off the socket and forgets them.
    auto skip = [&](int n) {
        while (n > 0) {
            const int d = std::min(n, int(sizeof dropBuffer));
            if (receive(dropBuffer, d, -1) != d) return false;
            n -= d;
        }
        return true;
    };
    while (!error && !stopping(cancelled)) {
        // Blocking waits: shutdown() of the socket ends them.
        const int got = receive(header, 4, -1);
        if (got != 4) {
            if (!stopping(cancelled)) logLine(QString::asprintf("doReceiveStream: read error, size: %d", got));
            threadFailed(cancelled);
            break;
        }
        MuxFramePlan plan;
        std::shared_ptr<StreamRing> target;
        if (planMuxFrame(header, lowerBW, multiVideo, plan)) target = ring(plan.type);
        const int type = plan.type;
        if (!target) {
            // An unknown channel is a protocol failure: the rest of the
            // stream cannot be framed reliably any more.
            logLine(QString::asprintf("doReceiveStream: not found ssb,streamtype is %d", type));
            raiseError();
            break;
        }

        // A channel nobody reads (yet) never makes this thread wait, and a
        // failed one takes nothing more: such frames are read and dropped.
        if (muxFrameFate(plan, target->failed(), target->hasReader(), target->freeNodes()) == MuxFrameFate::Drop) {
            if (!target->failed() && target->firstDrop())
                logLine(QString::asprintf("doReceiveStream: no reader for streamtype %d, its frames are dropped", type));
            if (!skip(plan.length)) {
                if (!stopping(cancelled)) logLine("doReceiveStream: read data error!");
                threadFailed(cancelled);
                break;
            }
            target->countDropped(plan.length);
            continue;
        }

        int left = plan.length;
        // Set when the channel failed while this frame was being filed: the
        // rest of the frame is then dropped.
        bool channelGone = false;
        // Room for the next piece; the wait for it ends on halt, and a ring
        // that was freed meanwhile is treated like an unknown channel. A
        // reader that takes nothing for the stall limit loses its channel.
        auto room = [&](int wantNodes) -> int {
            const int nodes = target->acquireWrite(halt, wantNodes, target->hasReader() ? stallMs.load() : 0);
            if (nodes == StreamRing::kNoRoom) {
                if (target->hasReader()) {
                    logLine(QString::asprintf(
                        "doReceiveStream: reader of streamtype %d took nothing for %d ms, channel closed", type,
                        stallMs.load()));
                    target->fail();
                }
                channelGone = true;
                return 0;
            }
            if (nodes == 0 && !halt) {
                if (target->failed()) {
                    channelGone = true;
                    return 0;
                }
                logLine(QString::asprintf("doReceiveStream: not found ssb,streamtype is %d", type));
                raiseError();
            }
            return nodes;
        };

        // A reader waiting on an empty ring may take the bytes straight into
        // its own buffer (never on the audio channel, whose reader drops
        // whole oversized packets). The node rules still hold: a piece is
        // taken whole or, where the request ends inside it, its rest is
        // read and dropped, exactly as a node's rest would be.
        auto direct = [&](int piece, int limit, bool& handled) -> int {
            handled = false;
            uint8_t* dst;
            int roomBytes;
            if (type == kStreamAudio || !target->claimDirect(dst, roomBytes)) return 0;
            handled = true;
            const int n = std::min(limit, roomBytes);
            const bool good = receive(dst, n, -1) == n;
            target->finishDirect(good ? n : 0);
            if (!good) return -1;
            // Up to the end of the piece the request ended in.
            const int end = std::min(limit, (n + piece - 1) / piece * piece);
            if (!skip(end - n)) return -1;
            return end;
        };

        bool ok = true;
        // The leading sub-headers of the payload go into nodes of their own,
        // so their reader can ask for exactly 4 bytes each.
        for (int i = 0; ok && !channelGone && i < plan.subHeaders; ++i) {
            bool handled;
            const int taken = direct(MuxFramePlan::kSubHeaderSize, MuxFramePlan::kSubHeaderSize, handled);
            bool good = taken == MuxFramePlan::kSubHeaderSize;
            if (!handled) {
                if (room(1) == 0) {
                    ok = channelGone;
                    break;
                }
                good = receive(target->writeData(), MuxFramePlan::kSubHeaderSize, -1) == MuxFramePlan::kSubHeaderSize;
                if (good) target->commitWrite(1, MuxFramePlan::kSubHeaderSize);
            }
            if (!good) {
                if (!stopping(cancelled)) logLine(QString::asprintf("doReceiveStream: read error%02d", i + 1));
                threadFailed(cancelled);
                ok = false;
            } else {
                left -= MuxFramePlan::kSubHeaderSize;
            }
        }
        // The payload goes into consecutive nodes, as many at once as are
        // free next to each other, or straight to a waiting reader.
        while (ok && !channelGone && left > 0) {
            bool handled;
            int taken = direct(StreamRing::kNodeDataSize, left, handled);
            if (!handled) {
                const int nodes = room((left + StreamRing::kNodeDataSize - 1) / StreamRing::kNodeDataSize);
                if (nodes == 0) {
                    ok = channelGone;
                    break;
                }
                taken = std::min(left, nodes * StreamRing::kNodeDataSize);
                if (receive(target->writeData(), taken, -1) == taken)
                    target->commitWrite((taken + StreamRing::kNodeDataSize - 1) / StreamRing::kNodeDataSize, taken);
                else
                    taken = -1;
            }
            if (taken < 0) {
                if (!stopping(cancelled)) logLine("doReceiveStream: read data error!");
                threadFailed(cancelled);
                ok = false;
            } else {
                left -= taken;
            }
        }
        if (ok && channelGone) {
            // What is left of the frame goes nowhere.
            if (!skip(left)) {
                if (!stopping(cancelled)) logLine("doReceiveStream: read data error!");
                threadFailed(cancelled);
                ok = false;
            } else {
                target->countDropped(plan.length);
            }
        }
        if (!ok) break;
    }
    logLine("doReceiveStream: stopped");
}

void veskSingleStream::Core::sendLoop(const std::atomic<bool>& cancelled) {
    std::vector<uint8_t> batch;
    while (!error && !stopping(cancelled)) {
        if (!sendQueue.takeAll(batch, halt)) break;
        bool ok = true;
        for (size_t off = 0; ok && off < batch.size(); off += kSendPiece) {
            const int n = int(std::min(kSendPiece, batch.size() - off));
            ok = send(batch.data() + off, n, -1) == n;
        }
        if (!ok) {
            if (!stopping(cancelled)) logLine("send data size fail");
            threadFailed(cancelled);
            break;
        }
        batch.clear();
        if (batch.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(batch);
    }
}

// ---- veskSingleStream --------------------------------------------------------

veskSingleStream::veskSingleStream(SingleStreamOwner* connection) : core_(std::make_shared<Core>()) {
    core_->owner = connection;
}

veskSingleStream::~veskSingleStream() {
    stopStream();
    std::lock_guard lock(core_->ownerMutex);
    core_->owner = nullptr;
}

void veskSingleStream::detachOwner() {
    std::lock_guard lock(core_->ownerMutex);
    core_->owner = nullptr;
}

bool veskSingleStream::adoptSocket(std::unique_ptr<SecureSocket> socket) {
    if (streamRecvThread.isExecuting() || streamSendThread.isExecuting()) return false;
    core_->socket = std::move(socket);
    return true;
}

SecureSocket* veskSingleStream::secureSocket() const { return core_->socket.get(); }

int veskSingleStream::stream_sock() const { return core_->socket ? core_->socket->fd() : -1; }

int veskSingleStream::ringNodeCount(int type) {
    return (type == kStreamVideo0 || type == kStreamDataIn) ? 5120 : 1024;
}

void veskSingleStream::InitStreamSB(int type) {
    core_->error = false;
    core_->halt = core_->stopped.load();
    if (!isStreamType(type)) return;
    auto& slot = core_->rings[type - kStreamControl];
    if (auto existing = slot.load()) {
        existing->reset();
        return;
    }
    slot.store(std::make_shared<StreamRing>(ringNodeCount(type)));
}

void veskSingleStream::DestoryStreamSB(int type) {
    if (!isStreamType(type)) return;
    if (auto ring = core_->rings[type - kStreamControl].exchange(nullptr)) ring->close();
}

std::shared_ptr<StreamRing> veskSingleStream::GetSSBbyStreamType(int type) const { return core_->ring(type); }

void veskSingleStream::attachReader(int type) {
    if (auto r = core_->ring(type)) r->attachReader();
}

bool veskSingleStream::channelFailed(int type) const {
    const auto r = core_->ring(type);
    return r && r->failed();
}

long long veskSingleStream::droppedFrames(int type) const {
    const auto r = core_->ring(type);
    return r ? r->droppedFrames() : 0;
}

void veskSingleStream::setReaderStallMs(int ms) { core_->stallMs = std::max(ms, 0); }

bool veskSingleStream::startStream() {
    if (streamRecvThread.isExecuting() || streamSendThread.isExecuting()) return false;
    Core& c = *core_;
    c.error = false;
    c.stopped = false;
    c.halt = false;
    {
        std::lock_guard lock(c.ownerMutex);
        c.lowerBW = c.owner && c.owner->enableLowerBW();
        c.multiVideo = c.owner && c.owner->enableMultiVideoStream();
    }
    // The set-up is over: reads may take more than asked from the kernel.
    if (c.socket) c.socket->setReadAhead(true);
    c.sendQueue.setDraining(true);

    std::shared_ptr<Core> core = core_;
    const bool started =
        streamRecvThread.start("veskSingleStream - Receive stream thread",
                               [core](const std::atomic<bool>& cancelled) { core->receiveLoop(cancelled); }) &&
        streamSendThread.start("veskSingleStream - Send stream thread",
                               [core](const std::atomic<bool>& cancelled) { core->sendLoop(cancelled); });
    if (!started) {
        logLine("veskSingleStream: cannot start the stream threads");
        stopStream();
    }
    return started;
}

void veskSingleStream::stopStream() {
    Core& c = *core_;
    c.stopped = true;
    c.halt = true;
    c.sendQueue.setDraining(false);
    c.wakeAll();
    streamRecvThread.cancel();
    streamSendThread.cancel();
    // Transfers blocked on the socket only wake when it goes down.
    if (c.socket && (streamRecvThread.isExecuting() || streamSendThread.isExecuting())) c.socket->shutdown();
    const bool recvEnded = platform::waitForThreadEnd(&streamRecvThread, kThreadEndSeconds);
    const bool sendEnded = platform::waitForThreadEnd(&streamSendThread, kThreadEndSeconds);
    if (!recvEnded || !sendEnded)
        logLine(QString::asprintf("veskSingleStream: stream thread did not end in time (receive %d, send %d)",
                                  int(recvEnded), int(sendEnded)));
}

int veskSingleStream::SingleStreamWrite(int, const void* withBuff, int withSize, int withStreamType) {
    Core& c = *core_;
    if (c.error || withSize < 1 || !withBuff || !isStreamType(withStreamType)) return 0;
    return c.sendQueue.push(uint8_t(withStreamType), static_cast<const uint8_t*>(withBuff), withSize, c.halt);
}

int veskSingleStream::SingleStreamRead(int, void* withBuff, int withSize, int withStreamType) {
    Core& c = *core_;
    if (c.error || withSize < 1 || !withBuff) return 0;
    std::shared_ptr<StreamRing> ring = c.ring(withStreamType);
    if (!ring) return 0;
    ring->attachReader();
    auto* out = static_cast<uint8_t*>(withBuff);
    std::lock_guard reader(ring->readerMutex());
    int copied = 0;
    while (copied < withSize) {
        if (ring->failed()) return 0;
        // Nothing filed yet: offer the buffer itself to the receive thread.
        if (withStreamType != kStreamAudio && ring->empty()) {
            copied += ring->readDirect(out + copied, withSize - copied, c.halt);
            if (copied == withSize) break;
        }
        const int ready = ring->acquireRead(c.halt, withSize - copied);
        if (ring->failed()) return 0;
        if (ready == 0) return copied;
        int taken = 0;
        while (taken < ready && copied < withSize) {
            if (withStreamType == kStreamAudio) {
                const int nodeSize = std::clamp(ring->readSize(taken), 0, StreamRing::kNodeDataSize);
                const uint8_t* data = ring->readData(taken);
                ++taken;
                if (nodeSize > withSize) {
                    // An audio packet larger than the reader's buffer cannot
                    // be taken apart: drop it and start over with the next one.
                    logLine(QString::asprintf("read audio size error,(pRSB->Size:%d,readSize:%d)", nodeSize,
                                              withSize));
                    copied = 0;
                    continue;
                }
                const int n = std::min(withSize - copied, nodeSize);
                std::memcpy(out + copied, data, size_t(n));
                copied += n;
                continue;
            }
            // Full nodes of one frame lie back to back: copy such a run at once.
            const uint8_t* start = ring->readData(taken);
            int run = 0;
            while (taken < ready && copied + run < withSize && ring->readData(taken) == start + run) {
                const int nodeSize = std::clamp(ring->readSize(taken), 0, StreamRing::kNodeDataSize);
                const int n = std::min(withSize - copied - run, nodeSize);
                run += n;
                ++taken;
                if (n < StreamRing::kNodeDataSize) break;
            }
            std::memcpy(out + copied, start, size_t(run));
            copied += run;
        }
        // A read consumes whole nodes: the rest of a longer node is dropped.
        ring->releaseRead(taken);
    }
    return copied;
}

int veskSingleStream::SingleStreamReceive(int, void* withBuff, int withSize, int withTimeout) {
    return core_->receive(withBuff, withSize, withTimeout);
}

int veskSingleStream::SingleStreamSend(int, const void* withBuff, int withSize, int withTimeout) {
    return core_->send(withBuff, withSize, withTimeout);
}

void veskSingleStream::SingleStreamError() { core_->raiseError(); }

bool veskSingleStream::singleStreamError() const { return core_->error; }

void veskSingleStream::SingleStreamDestroySSL() {
    if (core_->socket) core_->socket->destroyTls();
}

void veskSingleStream::SingleStreamDestroyRelayStream(int) {
    if (core_->socket) core_->socket->close();
}

size_t veskSingleStream::queuedSendBytes() const { return core_->sendQueue.queuedBytes(); }

} // namespace transport
