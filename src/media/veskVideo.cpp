/*
 * The receive side of one session's video channel: a worker thread reads each frame's header and
 * payload from the connection, queues the payload with the decoder of its display (created on
 * first sight), waits until the decoder queues have nearly drained, then sends one token back to
 * pace the streamer. veskVideo only owns the thread, the keep-awake timer and the notification
 * observer; every call forwards to a shared Core. The thread lambda holds the Core by shared_ptr,
 * while timers, observers and decoder callbacks hold it weakly, so the Core outlives a veskVideo
 * whose thread is still blocked. Requests from other threads reach the loop through atomics and
 * through pauseMutex for a held-back token. stop() marks the Core detached first, so every later
 * connection() is empty, then ends the thread and afterwards the decoders.
 */
#include "media/veskVideo.h"

#include "diagnostics/ConnectionLog.h"
#include "media/KeepAwake.h"
#include "media/VideoThreads.h"
#include "media/VideoWire.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"
#include "platform/WorkerThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace media {

namespace {

const QString kPowerSavingKey = QStringLiteral("powerSaving");
const QString kEnableDetailLogNotification = QStringLiteral("EnableDetailLogNotification");

// The preference defaults to 1, so only an explicit 0 turns power saving off and starts the
// keep-awake timer.
bool powerSavingOff() { return platform::Preferences::shared().intValue(kPowerSavingKey, 1) == 0; }

} // namespace

struct veskVideo::Core : std::enable_shared_from_this<veskVideo::Core> {
    // The connection, reached per call; detached once stop() began.
    std::shared_ptr<VideoLink> link;
    // Once set, connection() returns an empty Use, so the loop and any request stop touching the
    // connection.
    std::atomic<bool> detached{false};
    // Shared with the threads, so an owner that lets it go frees nothing they use.
    std::shared_ptr<VideoStatsSink> bench;
    QString connKey;
    bool enableAVSync = false;
    bool enableCommandChannel = false;

    std::mutex pauseMutex;
    bool isDecodePaused = false;
    bool resumePending = false;  // a token is being held back
    // Overwritten by each held token, so a resume sends only the latest one, with its display.
    uint32_t resume_token = kTokenNext;
    uint32_t resume_displayID = 0;

    // 1 is previous and 2 is next; chooseToken consumes it with exchange(0), so a later request
    // replaces an unsent one.
    std::atomic<int64_t> switchScreenRequest{0};
    // Number of key-frame tokens still to send; the receive loop takes one per frame.
    std::atomic<int32_t> changeScaleRequest{0};
    std::atomic<bool> detailLog{false};

    mutable std::mutex decodersMutex;
    std::vector<std::shared_ptr<veskVideoDecoder>> decoders;
    bool stopping = false;  // under decodersMutex; no decoder is created after it is set
    // Given to every decoder, which notifies it after taking a packet, so waitForDecoders wakes
    // without waiting out its interval.
    std::shared_ptr<QueueSignal> drained = std::make_shared<QueueSignal>();
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> receiving{false};

    uint32_t refusedDisplay = 0;  // receive thread: the display last refused a decoder
    // With refusedDisplay, a refusal is logged once per run of the same display: displays 5, 5, 6
    // log for 5 and for 6 only.
    bool refusedAny = false;

    void log(const QString& line) const { diagnostics::logKeyed(connKey, line); }

    VideoLink::Use connection() const {
        if (detached) return {};
        return link->use();
    }

    void setDetailLog(bool on) {
        // exchange makes only an off-to-on change schedule the 3 s reset; calls while already on
        // add no timers.
        const bool wasOn = detailLog.exchange(on);
        if (on && !wasOn) {
            std::weak_ptr<Core> weak = weak_from_this();
            // Weak, so the pending timer does not keep the Core alive.
            platform::runOnMainAfter(3000, [weak] {
                if (auto self = weak.lock()) self->detailLog = false;
            });
        }
    }

    uint32_t countDecoderQueue() const {
        std::lock_guard lock(decodersMutex);
        uint32_t n = 0;
        for (const auto& d : decoders) n += d->getQueueCount();
        return n;
    }

    // Display 0 goes to the first decoder; otherwise the first decoder that
    // serves d, or that has no display yet (it takes d), in list order.
    std::shared_ptr<veskVideoDecoder> findDecoder(uint32_t d) {
        std::lock_guard lock(decodersMutex);
        if (decoders.empty()) return nullptr;
        if (d == 0) return decoders.front();
        // The first decoder without a display stops the search: with [A(0), B(7)], display 7 goes
        // to A, which then serves 7.
        for (const auto& dec : decoders) {
            if (dec->displayID() == 0) {
                dec->setDisplayID(d);
                return dec;
            }
            if (dec->displayID() == d) return dec;
        }
        return nullptr;
    }

    std::shared_ptr<veskVideoDecoder> createDecoder(VideoConnection& c, uint32_t display) {
        {
            // The limit is checked under the lock, which is then released while the decode thread
            // starts.
            std::lock_guard lock(decodersMutex);
            if (stopping) return nullptr;
            if (decoders.size() >= kMaxDecoders) {
                if (!refusedAny || refusedDisplay != display)
                    log(QStringLiteral("Video: display %1 refused, a session shows at most %2 displays")
                            .arg(display).arg(kMaxDecoders));
                refusedAny = true;
                refusedDisplay = display;
                return nullptr;
            }
        }
        std::weak_ptr<Core> weak = weak_from_this();
        auto dec = veskVideoDecoder::initWithConnection(
            c, bench,
            [weak] {
                // Assigns rather than adds: a decoder's key-frame request makes the next three
                // tokens kTokenKeyFrame.
                if (auto self = weak.lock()) self->changeScaleRequest = 3;
            },
            drained);
        if (!dec) return nullptr;
        dec->setDisplayID(display);
        std::lock_guard lock(decodersMutex);
        // stop may have set stopping while the lock was released; the new decoder is then stopped
        // here instead of being listed.
        if (stopping) {
            dec->stop();
            return nullptr;
        }
        decoders.push_back(dec);
        return dec;
    }

    // The key-frame/scale counter goes before a pending screen switch, which
    // stays pending meanwhile.
    uint32_t chooseToken() {
        int32_t n = changeScaleRequest.load();
        // Takes one unit only while the count is positive; a failed exchange reloads n, so a
        // concurrent setChangeScaleRequest is not lost. With n = 3 this returns kTokenKeyFrame and
        // leaves 2, and the screen switch is not read.
        while (n > 0) {
            if (changeScaleRequest.compare_exchange_weak(n, n - 1)) return kTokenKeyFrame;
        }
        const int64_t sw = switchScreenRequest.exchange(0);
        // E.g. a pending switch of 2 (next) gives kTokenSwitchBase | 2.
        if (sw != 0) return kTokenSwitchBase | uint32_t(sw);
        return kTokenNext;
    }

    void waitForDecoders(double interval) {
        // Fewer than two packets queued across all decoders: no wait. Otherwise it waits in slices
        // of interval until at most one is left or a stop is requested.
        if (countDecoderQueue() < 2) return;
        std::unique_lock lock(drained->mutex);
        do {
            if (stopRequested) return;
            drained->cv.wait_for(lock, std::chrono::duration<double>(interval),
                                 [&] { return stopRequested || countDecoderQueue() <= 1; });
        } while (countDecoderQueue() > 1);
    }

    void sendOrHoldToken(uint32_t token, uint32_t display) {
        {
            std::lock_guard lock(pauseMutex);
            // While paused, the token is stored instead of sent, so the streamer sends nothing
            // more until streamDecodePauseSwitch(false) sends it.
            if (isDecodePaused) {
                resume_token = token;
                resume_displayID = display;
                resumePending = true;
                return;
            }
        }
        if (auto c = connection()) c->sendToken(token, display);
    }

    void run(const std::atomic<bool>& cancelled) {
        LiveVideoThread live;
        receiveVideoData(cancelled);
        // Cleared on every return from the loop, so isReceiving turns false once the body has
        // returned.
        receiving = false;
    }

    // One cycle holds its connection for the cycle's calls only; every wait
    // in it ends at the teardown (channels hung up, stop requested).
    void receiveVideoData(const std::atomic<bool>& cancelled) {
        int pre = 0, post = 0;
        uint32_t previous = 0;
        {
            auto c = connection();
            if (!c) return;
            // pre is posted after the start token, post after the first payload arrives.
            c->getConnectionStateFirstFramePre(&pre, &post);
            log(QStringLiteral("Video Receive Thread (%1) Start: priority %2")
                    .arg(long(syscall(SYS_gettid))).arg(0.5, 0, 'f', 6));
            // The start token opens the flow; detail lines then cover the first 3 s.
            c->sendToken(kTokenStart, 0);
            setDetailLog(true);
            c->postEstablishState(pre);
            previous = platform::getCurrentTime();
            if (c->streamError()) return;
        }

        // Starts at 5 ms, then half the gap between tokens: a gap of 20 on getCurrentTime gives 20
        // / 2000 = 0.01 s, kept within 0.005–0.015.
        double interval = 0.005;
        bool firstPayload = true;
        for (;;) {
            if (cancelled || stopRequested) return;
            auto c = connection();
            if (!c) return;
            VideoPacket packet;
            uint32_t size = 0, ts = 0, display = 0;
            if (!c->readVideoHeader(0, &size, &ts, &display)) {
                log(QStringLiteral("Video: read header failed."));
                return;
            }
            // The timestamp's low bit marks a sync frame only when AV sync and the command channel
            // are both on.
            if (enableAVSync && enableCommandChannel) packet.syncFlag = uint8_t(ts & 1);
            if (size == 0) {
                // A frame without payload is no frame: the streamer is out of
                // step with the protocol, and the session ends with an error
                // rather than waiting for a picture that will not come.
                log(QStringLiteral("Video: frame of size 0 refused."));
                c->handleStreamError(6);
                return;
            }
            if (!isAcceptableVideoPayloadSize(size)) {
                // The channel cannot be resynchronised past a payload it will not read.
                log(QStringLiteral("Video: frame size %1 refused, at most %2 bytes").arg(size).arg(kMaxVideoPayload));
                c->handleStreamError(6);
                return;
            }
            packet.data = allocateVideoPayload(size);
            if (!packet.data) {
                log(QStringLiteral("Video: unable to allocate video buffer, size:%1").arg(paddedVideoPayloadSize(size)));
                c->handleStreamError(6);
                return;
            }

            const auto readStart = std::chrono::steady_clock::now();
            const int got = c->readVideoData(0, packet.data, int(size));
            if (got <= 0) {
                freeVideoPayload(packet);
                log(QStringLiteral("Video: read video data failed."));
                return;
            }
            // Keeps the size within the buffer even if the read reports more than was asked.
            packet.size = std::min(uint32_t(got), size);
            const auto readUs = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - readStart).count();
            VideoStatsSink* b = bench.get();
            if (b) b->addFramesReceiveTime(uint32_t(readUs));
            if (firstPayload) {
                firstPayload = false;
                c->postEstablishState(post);
            }
            packet.receivedAt = currentSeconds();
            if (b) b->addBps(packet.size);
            packet.ts = ts;
            packet.displayID = display;
            if (detailLog)
                log(QStringLiteral("[Receive Video] Display[%1], size:%2").arg(display).arg(packet.size));

            auto decoder = findDecoder(display);
            // A display not seen before gets a decoder; when it is refused (limit or stopping),
            // the payload is freed here because nothing took it.
            if (!decoder) decoder = createDecoder(*c.get(), display);
            if (decoder) decoder->addVideoData(packet);
            else freeVideoPayload(packet);

            // Chosen before the wait, so a request arriving during the wait goes with the next
            // frame's token.
            const uint32_t token = chooseToken();
            waitForDecoders(interval);

            const uint32_t now = platform::getCurrentTime();
            // Unsigned subtraction keeps the gap right across a wrap of getCurrentTime.
            interval = std::clamp(double(uint32_t(now - previous)) / 2000.0, 0.005, 0.015);
            sendOrHoldToken(token, display);

            // Tested after the send, so a stop during the wait ends the loop before another header
            // read.
            if (detached || c->streamError()) return;
            previous = now;
        }
    }
};

std::unique_ptr<veskVideo> veskVideo::initWithConnection(VideoConnection* conn,
                                                         std::shared_ptr<VideoStatsSink> bench) {
    if (!conn) return nullptr;
    std::unique_ptr<veskVideo> v(new veskVideo());
    auto core = std::make_shared<Core>();
    core->link = conn->videoLink();
    core->bench = std::move(bench);
    core->connKey = conn->connKey();
    core->enableAVSync = conn->enableAVSync();
    core->enableCommandChannel = conn->enableCommandChannel();
    conn->setVideoMS(0);
    v->core_ = core;

    if (powerSavingOff()) v->screenSaverTimer_ = std::make_unique<KeepAwake>();

    // The most-derived object's address, so the observer is keyed to the same identity whichever
    // base pointer conn is.
    const void* identity = dynamic_cast<const void*>(conn);
    std::weak_ptr<Core> weak = core;
    v->detailObserver_ = std::make_unique<platform::ObserverGuard>(
        platform::NotificationCenter::shared().addObserver(
            kEnableDetailLogNotification, identity, [weak](const platform::Notification&) {
                if (auto self = weak.lock()) self->setDetailLog(true);
            }));

    // startReceiveThread
    core->receiving = true;
    v->receiveThread_ = std::make_unique<platform::WorkerThread>();
    if (!v->receiveThread_->start(("receive connection " + core->connKey).toStdString(),
                                  [core](const std::atomic<bool>& cancelled) { core->run(cancelled); })) {
        core->receiving = false;
        core->log(QStringLiteral("Video: unable to start the receive thread"));
        v->receiveThread_.reset();
        return nullptr;
    }
    return v;
}

veskVideo::~veskVideo() { stop(); }

void veskVideo::stop() {
    // Detached before the timer and observer go, so the thread's next connection() is already
    // empty.
    core_->detached = true;
    screenSaverTimer_.reset();
    detailObserver_.reset();
    stopReceiveThreadAndDecoders();
}

void veskVideo::stopReceiveThreadAndDecoders() {
    // Repeated so a direct call without stop() also detaches.
    core_->detached = true;
    core_->stopRequested = true;
    // Wakes a waitForDecoders wait at once instead of after its interval.
    core_->drained->notify();
    finishWorker(receiveThread_, 0.5);

    std::vector<std::shared_ptr<veskVideoDecoder>> decoders;
    {
        std::lock_guard lock(core_->decodersMutex);
        // Set under the lock so a createDecoder running meanwhile stops its own decoder; the swap
        // lets the stops run outside the lock.
        core_->stopping = true;
        decoders.swap(core_->decoders);
    }
    for (auto& d : decoders) d->stop();
}

void veskVideo::streamDecodePauseSwitch(bool pause) {
    core_->log(pause ? QStringLiteral("Video: stream decode pause") : QStringLiteral("Video: stream decode resume"));
    bool send = false;
    uint32_t token = 0, display = 0;
    {
        std::lock_guard lock(core_->pauseMutex);
        // Only a token actually held back is sent: a second one would put two
        // frames in flight.
        if (!pause && core_->isDecodePaused && core_->resumePending) {
            send = true;
            token = core_->resume_token;
            display = core_->resume_displayID;
            core_->resumePending = false;
        }
        core_->isDecodePaused = pause;
    }
    // Sent outside pauseMutex, through a connection that is empty once detached.
    if (send)
        if (auto c = core_->connection()) c->sendToken(token, display);
}

bool veskVideo::isDecodePaused() const {
    std::lock_guard lock(core_->pauseMutex);
    return core_->isDecodePaused;
}

void veskVideo::screenSwitchPrevious() { core_->switchScreenRequest = 1; }
void veskVideo::screenSwitchNext() { core_->switchScreenRequest = 2; }

void veskVideo::switchSharpSmooth(int) {
    int32_t zero = 0;
    // Sets 1 only when no request is pending; a pending count is left as it is.
    core_->changeScaleRequest.compare_exchange_strong(zero, 1);
}

// Replaces any pending count, including one set by a decoder's key-frame request.
void veskVideo::setChangeScaleRequest(int32_t count) { core_->changeScaleRequest = count; }
int32_t veskVideo::changeScaleRequest() const { return core_->changeScaleRequest.load(); }

void veskVideo::setDetailLog(bool on) { core_->setDetailLog(on); }
bool veskVideo::detailLog() const { return core_->detailLog.load(); }
// Turns the log off now; a pending 3 s timer still clears it again later.
void veskVideo::disableDetailLog() { core_->detailLog = false; }

uint32_t veskVideo::countDecoderQueue() const { return core_->countDecoderQueue(); }

std::shared_ptr<veskVideoDecoder> veskVideo::findDecoder(uint32_t displayID) { return core_->findDecoder(displayID); }

size_t veskVideo::decoderCount() const {
    std::lock_guard lock(core_->decodersMutex);
    return core_->decoders.size();
}

bool veskVideo::isReceiving() const { return core_->receiving.load(); }

} // namespace media
