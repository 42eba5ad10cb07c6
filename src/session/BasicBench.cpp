/*
 * Collects streaming figures into one BenchStatus under a mutex. The receiving code adds to or
 * overwrites the counters, and getStatus() hands out a copy taken under the same lock.
 */
#include "session/BasicBench.h"

#include <QDateTime>

#include <algorithm>

namespace session {

namespace {
// Seconds since 2001-01-01, the epoch of the ping time stamps.
double referenceNow() {
    // 978307200 is the number of seconds from 1970-01-01 to 2001-01-01 UTC.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
}
} // namespace

void BasicBench::addFramesReceiveTime(uint32_t microseconds) {
    std::lock_guard lock(mutex_);
    // Overwritten, not summed: the slot holds the latest figure.
    stats_.values[BenchStatus::framesReceiveTime] = microseconds;
}

void BasicBench::addBps(uint32_t bytes) {
    std::lock_guard lock(mutex_);
    stats_.values[BenchStatus::bps] += bytes;
    stats_.values[BenchStatus::bpsTotal] += bytes;
}

void BasicBench::addDecodedFrame() {
    std::lock_guard lock(mutex_);
    ++stats_.values[BenchStatus::fps];
    ++stats_.values[BenchStatus::fpsTotal];
}

void BasicBench::setConnectMode(uint32_t mode) {
    std::lock_guard lock(mutex_);
    connectMode_ = mode;
}

uint32_t BasicBench::connectMode() const {
    std::lock_guard lock(mutex_);
    return connectMode_;
}

void BasicBench::start() {
    std::lock_guard lock(mutex_);
    startedAt_ = referenceNow();
}

void BasicBench::stop() {
    std::lock_guard lock(mutex_);
    // Without a prior start(), the elapsed time is left untouched; it is stored in whole seconds.
    if (startedAt_ > 0)
        stats_.values[BenchStatus::timeElapsed] = uint32_t(std::max(0.0, referenceNow() - startedAt_));
}

BenchStatus BasicBench::getStatus() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void BasicBench::setPing(double sentAt) {
    // Computed outside the lock, since only the stored figures need it; a stamp sent 42.7 ms ago
    // gives 42.
    const double ms = (referenceNow() - sentAt) * 1000.0;
    // A time stamp the streamer mangled gives no figure rather than a wild one.
    if (!(ms >= 0 && ms < 3600.0 * 1000)) return;
    std::lock_guard lock(mutex_);
    auto& v = stats_.values;
    v[BenchStatus::ping] = uint32_t(ms);
    v[BenchStatus::pingTotal] += uint32_t(ms);
    ++v[BenchStatus::pingCount];
    v[BenchStatus::pingMax] = std::max(v[BenchStatus::pingMax], uint32_t(ms));
    // The first sample sets the minimum directly, whatever the slot held before.
    v[BenchStatus::pingMin] = v[BenchStatus::pingCount] == 1 ? uint32_t(ms)
                                                              : std::min(v[BenchStatus::pingMin], uint32_t(ms));
    // Integer division: a total of 130 over 3 samples gives 43.
    v[BenchStatus::pingAvg] = v[BenchStatus::pingTotal] / v[BenchStatus::pingCount];
}

void BasicBench::setBandWidth(uint32_t bandwidth) {
    std::lock_guard lock(mutex_);
    stats_.values[BenchStatus::bandwidth] = bandwidth;
}

} // namespace session
