#include "transport/MuxFrame.h"

#include <algorithm>

namespace transport {

namespace {
constexpr int kFirstType = 33;
constexpr int kLastType = 40;
constexpr int kAudio = 36;
constexpr int kVideoFirstDisplay = 34;
} // namespace

bool isMuxChannelType(int type) { return type >= kFirstType && type <= kLastType; }

int MuxFramePlan::nodeSize(int i) const {
    if (i < 0 || i >= nodes()) return 0;
    if (i < subHeaders) return kSubHeaderSize;
    const int k = i - subHeaders;
    return std::min(kNodeDataSize, bodyBytes() - k * kNodeDataSize);
}

bool planMuxFrame(const uint8_t header[4], bool lowerBW, bool multiVideo, MuxFramePlan& plan) {
    plan = MuxFramePlan{};
    plan.type = header[0];
    plan.length = int(header[2]) | int(header[3]) << 8;
    if (!isMuxChannelType(plan.type)) return false;
    if (lowerBW && (plan.type == kAudio || plan.type == kVideoFirstDisplay)) {
        const int most = (plan.type == kVideoFirstDisplay && multiVideo) ? 3 : 2;
        // Each sub-header is taken only while more than 3 bytes are left.
        plan.subHeaders = std::min(most, plan.length / MuxFramePlan::kSubHeaderSize);
    }
    plan.bodyNodes = (plan.bodyBytes() + MuxFramePlan::kNodeDataSize - 1) / MuxFramePlan::kNodeDataSize;
    return true;
}

MuxFrameFate muxFrameFate(const MuxFramePlan& plan, bool channelFailed, bool hasReader, int freeNodes) {
    if (channelFailed) return MuxFrameFate::Drop;
    if (!hasReader && freeNodes < plan.nodes()) return MuxFrameFate::Drop;
    return MuxFrameFate::File;
}

} // namespace transport
