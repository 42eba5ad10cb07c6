#pragma once
// A benchmark collector without a window or a timer: it only adds up what
// the receivers report, so that a session has its totals when it stops. The
// full collector with its per-second figures replaces it where it is linked.

#include "session/SessionReceivers.h"

#include <mutex>

namespace session {

class BasicBench : public SessionBench {
public:
    void addFramesReceiveTime(uint32_t microseconds) override;
    void addBps(uint32_t bytes) override;
    void addDecodedFrame() override;

    void setConnectMode(uint32_t mode) override;
    void start() override;
    void stop() override;
    BenchStatus getStatus() const override;
    void setPing(double sentAt) override;
    void setBandWidth(uint32_t bandwidth) override;

    uint32_t connectMode() const;

private:
    mutable std::mutex mutex_;
    BenchStatus stats_;
    uint32_t connectMode_ = 0;
    double startedAt_ = 0;
};

} // namespace session
