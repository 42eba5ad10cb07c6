/*
 * Lends the decoder one of three buffers for a picture with half-size chroma planes, publishes the
 * filled buffer as the pending picture, and lets the main thread read it while the slot is marked.
 * pushLock_ is held from acquire() until commit() or release(), so only one buffer is lent at a
 * time. mutex_ guards the slot indices and the consumer.
 */
#include "media/render/FrameMailbox.h"

#include <QCoreApplication>
#include <QMetaObject>


namespace media {

bool FrameMailbox::acquire(int width, int height, PictureBuffer& out) {
    out = PictureBuffer{};
    if (!open_.load()) return false;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    pushLock_.lock();
    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        if (consumer_ && open_.load()) {
            // At most one slot is pending and one is being read, so a free slot always exists
            // here. Slot stays -1 only when there is no consumer or the mailbox is closed.
            for (int i = 0; i < 3; ++i)
                if (i != pending_ && i != reading_) {
                    slot = i;
                    break;
                }
            writing_ = slot;
        }
    }
    if (slot < 0) {
        pushLock_.unlock();
        return false;
    }
    // Written outside the lock: the main thread may take the pending picture
    // meanwhile. Rows are packed (stride = width).
    Buffer& b = buffers_[slot];
    // Chroma planes are half size, rounded up: a 5x3 picture gets 3x2 chroma planes, so 15 + 2*6 =
    // 27 bytes.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    const size_t luma = size_t(width) * size_t(height);
    const size_t chroma = size_t(cw) * size_t(ch);
    b.bytes.resize(luma + 2 * chroma);
    out.planes[0] = b.bytes.data();
    out.planes[1] = out.planes[0] + luma;
    out.planes[2] = out.planes[1] + chroma;
    out.strides[0] = width;
    out.strides[1] = cw;
    out.strides[2] = cw;
    out.width = width;
    out.height = height;
    out.slot = slot;
    return true;
}

bool FrameMailbox::commit(PictureBuffer& buffer, const VideoPicture& info) {
    const int slot = buffer.slot;
    if (slot < 0 || slot > 2) return false;
    Buffer& b = buffers_[slot];
    b.picture = info;
    // Size, planes and strides come from the lent buffer rather than from info, so the picture
    // points into this slot's bytes.
    b.picture.width = buffer.width;
    b.picture.height = buffer.height;
    for (int i = 0; i < 3; ++i) {
        b.picture.planes[i] = buffer.planes[i];
        b.picture.strides[i] = buffer.strides[i];
    }
    bool published = false;
    {
        std::lock_guard lock(mutex_);
        writing_ = -1;
        // A view stopped while the picture was written does not get it.
        if (open_.load() && consumer_) {
            if (pending_ >= 0) dropped_.fetch_add(1);
            pending_ = slot;
            published = true;
        }
    }
    // The buffer is reset and the lock released even when the commit is refused, so the lend
    // always ends here.
    buffer = PictureBuffer{};
    pushLock_.unlock();
    if (!published) return false;
    pushed_.fetch_add(1);
    notify();
    return true;
}

void FrameMailbox::release(PictureBuffer& buffer) {
    // A buffer whose acquire() failed holds no lock, because acquire() already released it.
    if (buffer.slot < 0) return;
    {
        std::lock_guard lock(mutex_);
        writing_ = -1;
    }
    buffer = PictureBuffer{};
    pushLock_.unlock();
}

void FrameMailbox::notify() {
    // Only the first push since the last delivered call queues a call; later ones ride on it.
    if (notifyQueued_.exchange(true)) return;
    std::weak_ptr<FrameMailbox> weak = weak_from_this();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        notifyQueued_ = false;
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the consumer runs, so a push made during it queues a new call.
            self->notifyQueued_ = false;
            std::function<void()> consumer;
            {
                std::lock_guard lock(self->mutex_);
                // The consumer is copied under the lock and called outside it, so it can call
                // takeLatest(), which takes the same non-recursive mutex.
                consumer = self->consumer_;
            }
            if (consumer) consumer();
        },
        Qt::QueuedConnection);
}

void FrameMailbox::setConsumer(std::function<void()> consumer) {
    std::lock_guard lock(mutex_);
    consumer_ = std::move(consumer);
    if (!consumer_) pending_ = -1;
}

bool FrameMailbox::takeLatest(const std::function<void(const VideoPicture&)>& fn) {
    int slot;
    {
        std::lock_guard lock(mutex_);
        if (pending_ < 0) return false;
        slot = pending_;
        pending_ = -1;
        // Marking the slot as read keeps acquire() from lending it while fn runs without the lock.
        reading_ = slot;
    }
    fn(buffers_[slot].picture);
    std::lock_guard lock(mutex_);
    reading_ = -1;
    return true;
}

void FrameMailbox::close() {
    open_ = false;
    std::lock_guard lock(mutex_);
    pending_ = -1;
}

void FrameMailbox::open() { open_ = true; }

} // namespace media
