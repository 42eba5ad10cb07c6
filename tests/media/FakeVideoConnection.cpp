/*
 * A scripted video connection for decoder tests. Tests queue ServedFrames with push or pushUnits.
 * readVideoHeader blocks until a frame, an unused token, the frame limit and the pace all allow
 * one, and readVideoData then copies that frame's payload. Decoded pictures return through
 * setWinVideoFrame in one of three hand-off modes: recorded directly, passed through a
 * FrameMailbox, or run as a main-thread job the decoder waits on. One mutex guards every queue and
 * counter, and a single condition variable is notified after each change, so blocked reads,
 * hand-offs and waitFor all wake. close() must release a decoder blocked in either a header read
 * or a hand-off.
 */
#include "FakeVideoConnection.h"

#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cstring>
#include <thread>

namespace mediatest {

// An empty record is never all-zero, so a record kept without pixels cannot pass for a zeroed
// picture.
bool PictureRecord::allZero() const {
    return !i420.empty() && std::all_of(i420.begin(), i420.end(), [](uint8_t b) { return b == 0; });
}

// Requires at least width*height bytes; every luma byte must be 16 and every chroma byte 128.
bool PictureRecord::black() const {
    const size_t luma = size_t(width) * size_t(height);
    if (i420.empty() || i420.size() < luma) return false;
    for (size_t i = 0; i < i420.size(); ++i)
        if (i420[i] != (i < luma ? 16 : 128)) return false;
    return true;
}

PictureRecord::Yuv PictureRecord::at(int x, int y) const {
    const size_t luma = size_t(width) * size_t(height);
    const int cw = width / 2, ch = height / 2;
    // Chroma is half size, and the index is clamped to the last chroma row and column, so odd
    // sizes still resolve. With width 5, cw is 2 and x 4 reads chroma column 1. Out-of-range luma
    // coordinates throw from at().
    const size_t c = size_t(std::min(y / 2, ch - 1)) * size_t(cw) + size_t(std::min(x / 2, cw - 1));
    return {i420.at(size_t(y) * size_t(width) + size_t(x)), i420.at(luma + c), i420.at(luma + size_t(cw) * ch + c)};
}

FakeVideoConnection::FakeVideoConnection() = default;
// As the session connection does: the channels close and the hand-offs are
// let go first, then the receivers' link is revoked (waiting for the calls
// under way), and only then does anything here go.
FakeVideoConnection::~FakeVideoConnection() {
    close();
    revokeVideoLink();
    // The mailbox is shared and can outlive this object, and its consumer captures this, so it
    // must be detached before the members go.
    if (sink_) sink_->setConsumer(nullptr);
    if (onDestroyed) onDestroyed();
}

void FakeVideoConnection::push(ServedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    cv_.notify_all();
}

// Timestamps advance by 2 from firstTs: 10 gives 10, 12, 14. An odd firstTs keeps every timestamp
// odd.
void FakeVideoConnection::pushUnits(const std::vector<std::vector<uint8_t>>& units, uint32_t firstTs,
                                    uint32_t display) {
    uint32_t ts = firstTs;
    for (const auto& u : units) {
        ServedFrame f;
        f.payload = u;
        f.ts = ts;
        f.display = display;
        ts += 2;  // even: bit 0 is the round-trip mark
        push(std::move(f));
    }
}

// A negative limit means no limit. Raising it wakes header reads held back by the old limit.
void FakeVideoConnection::allowFrames(int64_t limit) {
    {
        std::lock_guard lock(mutex_);
        limit_ = limit;
    }
    cv_.notify_all();
}

// With fps above 0, frame n is due at startAt_ + n/fps. At 10 fps the fourth frame is due 0.3 s
// after the first token.
void FakeVideoConnection::setPace(double fps) {
    std::lock_guard lock(mutex_);
    pace_ = fps;
}

// Setting streamError_ as well makes later reads and sendToken fail. Pending jobs are swapped out
// under mutex_ and cancelled under each job's own mutex, so the two locks are never held together
// here. A job already done stays done.
void FakeVideoConnection::close() {
    std::vector<std::shared_ptr<PendingHandoff>> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        streamError_ = true;
        pending.swap(handoffs_);
    }
    cv_.notify_all();
    for (const auto& job : pending) {
        std::lock_guard lock(job->mutex);
        if (!job->done) job->cancelled = true;
        job->cv.notify_all();
    }
}

bool FakeVideoConnection::readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS,
                                          uint32_t* withDisplayID) {
    if (stream != 0) return false;
    std::unique_lock lock(mutex_);
    // Counted and notified before blocking, so a test can wait until the decoder is parked in a
    // read.
    ++headerReads_;
    cv_.notify_all();
    for (;;) {
        if (closed_ || streamError_) return false;
        const bool haveFrame = !frames_.empty();
        // Each frame needs its own token: after two tokens and two frames served, a third frame
        // waits for a third token.
        const bool tokenFor = tokens_.size() > served_;
        const bool allowed = limit_ < 0 || int64_t(served_) < limit_;
        if (haveFrame && tokenFor && allowed) {
            if (pace_ > 0) {
                const auto due = startAt_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(double(served_) / pace_));
                if (std::chrono::steady_clock::now() < due) {
                    // After the wait, the loop re-checks everything, since close or a stream error
                    // may have come meanwhile.
                    cv_.wait_until(lock, due);
                    continue;
                }
            }
            break;
        }
        cv_.wait(lock);
    }
    // The frame is consumed and counted even when its header is made to fail.
    current_ = std::move(frames_.front());
    frames_.pop_front();
    ++served_;
    // A failed header raises the stream error for every later call. Otherwise a non-negative
    // announcedSize replaces the payload length, and the display id is passed only with
    // multiVideoStream set.
    if (current_.failHeader) {
        streamError_ = true;
        cv_.notify_all();
        return false;
    }
    *dataSize = current_.announcedSize >= 0 ? uint32_t(current_.announcedSize) : uint32_t(current_.payload.size());
    *withTS = current_.ts;
    *withDisplayID = multiVideoStream ? current_.display : 0;
    return true;
}

// Each call copies from the start of the current payload; no offset is kept. For example, a
// 100-byte payload with withSize 64 and deliverBytes 10 returns 10.
int FakeVideoConnection::readVideoData(int stream, uint8_t* withBuff, int withSize) {
    if (stream != 0 || withSize < 0) return 0;
    std::lock_guard lock(mutex_);
    ++dataReads_;
    if (streamError_) return 0;
    size_t n = std::min(size_t(withSize), current_.payload.size());
    if (current_.deliverBytes >= 0) n = std::min(n, size_t(current_.deliverBytes));
    // An empty payload, a zero withSize or a zero deliverBytes all come here.
    if (n == 0) {
        streamError_ = true;  // an exact read that failed raises the stream error
        cv_.notify_all();
        return 0;
    }
    std::memcpy(withBuff, current_.payload.data(), n);
    return int(n);
}

int FakeVideoConnection::sendToken(uint32_t token, uint32_t forDisplay) {
    std::lock_guard lock(mutex_);
    if (streamError_) return 0;
    // The first token starts the pace clock.
    if (tokens_.empty()) startAt_ = std::chrono::steady_clock::now();
    tokens_.push_back({token, forDisplay});
    cv_.notify_all();
    return multiVideoStream ? 8 : 4;
}

bool FakeVideoConnection::streamError() const { return streamError_.load(); }

void FakeVideoConnection::firstFrameGet() {
    std::lock_guard lock(mutex_);
    ++firstFrameGets_;
}

void FakeVideoConnection::getConnectionStateFirstFramePre(int* pre, int* andFirstFramePost) const {
    *pre = lanMode ? 12 : 8;
    *andFirstFramePost = lanMode ? 13 : 9;
}

void FakeVideoConnection::postEstablishState(int step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
    cv_.notify_all();
}

// The hook runs before the copy and outside mutex_, so it may call this object's accessors.
void FakeVideoConnection::record(const media::VideoPicture& p) {
    if (onPicture) onPicture(p);
    PictureRecord r;
    r.width = p.width;
    r.height = p.height;
    r.displayID = p.displayID;
    r.ts = p.ts;
    r.receivedAt = p.receivedAt;
    r.fullRange = p.fullRange;
    r.matrix = p.matrix;
    // Rows are copied one by one through the strides, so padded planes are packed tightly. A 4x2
    // picture reserves 8 + 2*2*1 = 12 bytes. An odd width drops the last chroma column.
    if (keepPixels && p.width > 0 && p.height > 0) {
        const int cw = p.width / 2, ch = p.height / 2;
        r.i420.reserve(size_t(p.width) * p.height + 2 * size_t(cw) * ch);
        for (int y = 0; y < p.height; ++y)
            r.i420.insert(r.i420.end(), p.planes[0] + size_t(y) * p.strides[0],
                          p.planes[0] + size_t(y) * p.strides[0] + p.width);
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < ch; ++y)
                r.i420.insert(r.i420.end(), p.planes[plane] + size_t(y) * p.strides[plane],
                              p.planes[plane] + size_t(y) * p.strides[plane] + cw);
    }
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(r));
    cv_.notify_all();
}

std::shared_ptr<media::FrameMailbox> FakeVideoConnection::ensureSink() {
    // call_once makes concurrent first calls create a single mailbox. Its consumer drains the
    // latest picture into record.
    std::call_once(sinkOnce_, [this] {
        sink_ = std::make_shared<media::FrameMailbox>();
        sink_->setConsumer([this] { sink_->takeLatest([this](const media::VideoPicture& p) { record(p); }); });
    });
    return sink_;
}

// The display argument is ignored, so every display shares one mailbox.
std::shared_ptr<media::FrameSink> FakeVideoConnection::frameSinkFor(uint32_t) {
    if (handoff != Handoff::Sink) return nullptr;
    return ensureSink();
}

void FakeVideoConnection::setWinVideoFrame(const media::VideoPicture& picture) {
    if (handoff == Handoff::Direct) {
        record(picture);
        return;
    }
    if (handoff == Handoff::Sink) {
        ensureSink()->pushPicture(picture);
        // Stamped with steady-clock ticks.
        lastSinkPicture_ = std::chrono::steady_clock::now().time_since_epoch().count();
        ++sinkPictures_;
        return;
    }
    // As the session connection does: the window takes the picture on the
    // main thread while the decoder waits, and close() lets a waiting decoder
    // go (the picture is then not taken).
    auto job = std::make_shared<PendingHandoff>();
    {
        std::lock_guard lock(mutex_);
        // After close, nothing is queued, so a decoder arriving late never waits on the main
        // thread.
        if (closed_) return;
        handoffs_.push_back(job);
    }
    // Capturing picture by reference holds only because the job reads it when not cancelled, and
    // this call does not return until the job is done or cancelled.
    platform::runOnMain(
        [this, job, &picture] {
            std::lock_guard lock(job->mutex);
            if (job->cancelled) return;
            record(picture);
            job->done = true;
            job->cv.notify_all();
        },
        false);
    {
        std::unique_lock lock(job->mutex);
        // The predicate covers a job that finished before the wait began.
        job->cv.wait(lock, [&] { return job->done || job->cancelled; });
    }
    std::lock_guard lock(mutex_);
    // Removes the job so a later close does not cancel it. If close already swapped the list out,
    // nothing is removed.
    handoffs_.erase(std::remove(handoffs_.begin(), handoffs_.end(), job), handoffs_.end());
}

void FakeVideoConnection::setVideoNotice(const media::VideoNotice& notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
    cv_.notify_all();
}

std::vector<media::VideoNotice> FakeVideoConnection::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

void FakeVideoConnection::setVideoMS(uint32_t ms) {
    std::lock_guard lock(mutex_);
    videoMS_ = ms;
}

std::vector<TokenRecord> FakeVideoConnection::tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
}

std::vector<PictureRecord> FakeVideoConnection::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

size_t FakeVideoConnection::pictureCount() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
}

size_t FakeVideoConnection::tokenCount() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

std::vector<int> FakeVideoConnection::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

int FakeVideoConnection::firstFrameGets() const {
    std::lock_guard lock(mutex_);
    return firstFrameGets_;
}

int FakeVideoConnection::headerReads() const {
    std::lock_guard lock(mutex_);
    return headerReads_;
}

int FakeVideoConnection::dataReads() const {
    std::lock_guard lock(mutex_);
    return dataReads_;
}

uint32_t FakeVideoConnection::lastVideoMS() const {
    std::lock_guard lock(mutex_);
    return videoMS_;
}

// pred runs without mutex_, so it may use the accessors. A timeout of 0 checks pred once.
bool FakeVideoConnection::waitFor(const std::function<bool()>& pred, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Main-thread hand-offs need the event loop; otherwise sleep on the
        // connection's own wake-ups.
        if (platform::isMainThread()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(2));
        } else {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
}

} // namespace mediatest
