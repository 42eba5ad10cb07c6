#include "media/render/FrameMailbox.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstring>

namespace media {

bool FrameMailbox::pushPicture(const VideoPicture& p) {
    if (!open_.load()) return false;
    std::lock_guard pushing(pushLock_);
    if (p.width <= 0 || p.height <= 0 || p.width > kMaxSide || p.height > kMaxSide || !p.planes[0] || !p.planes[1] ||
        !p.planes[2])
        return false;
    const int cw = (p.width + 1) / 2;
    const int ch = (p.height + 1) / 2;
    if (p.strides[0] < p.width || p.strides[1] < cw || p.strides[2] < cw) return false;

    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        if (!consumer_) return false;
        for (int i = 0; i < 3; ++i)
            if (i != pending_ && i != reading_) {
                slot = i;
                break;
            }
        writing_ = slot;
    }
    // Filled outside the lock: the main thread may take the pending picture
    // meanwhile. Rows are packed (stride = width).
    Buffer& b = buffers_[slot];
    const size_t luma = size_t(p.width) * p.height;
    const size_t chroma = size_t(cw) * ch;
    b.bytes.resize(luma + 2 * chroma);
    uint8_t* planes[3] = {b.bytes.data(), b.bytes.data() + luma, b.bytes.data() + luma + chroma};
    const int widths[3] = {p.width, cw, cw};
    const int heights[3] = {p.height, ch, ch};
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < heights[i]; ++y)
            std::memcpy(planes[i] + size_t(y) * widths[i], p.planes[i] + size_t(y) * p.strides[i], size_t(widths[i]));
    b.picture = p;
    for (int i = 0; i < 3; ++i) {
        b.picture.planes[i] = planes[i];
        b.picture.strides[i] = widths[i];
    }

    {
        std::lock_guard lock(mutex_);
        writing_ = -1;
        if (pending_ >= 0) dropped_.fetch_add(1);
        pending_ = slot;
    }
    pushed_.fetch_add(1);
    notify();
    return true;
}

void FrameMailbox::notify() {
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
            self->notifyQueued_ = false;
            std::function<void()> consumer;
            {
                std::lock_guard lock(self->mutex_);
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
