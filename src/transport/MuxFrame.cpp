/*
 * Computes a frame's node layout from its header alone and decides whether the receive thread
 * files or drops it.
 */
#include "transport/MuxFrame.h"

#include "transport/StreamType.h"

#include <algorithm>

namespace transport {

bool isMuxChannelType(int type) { return isSessionStreamType(type); }

int MuxFramePlan::nodeSize(int i) const {
    if (i < 0 || i >= nodes()) return 0;
    if (i < subHeaders) return kSubHeaderSize;
    const int k = i - subHeaders;
    // Example: length 3100 with 2 sub-headers leaves 3092 body bytes in 3 nodes. Nodes 0-1 hold 4,
    // nodes 2-3 hold 1500 and node 4 holds 92.
    return std::min(kNodeDataSize, bodyBytes() - k * kNodeDataSize);
}

bool planMuxFrame(const uint8_t header[4], bool lowerBW, bool multiVideo, MuxFramePlan& plan) {
    plan = MuxFramePlan{};
    plan.type = header[0];
    plan.length = int(header[2]) | int(header[3]) << 8;
    if (!isMuxChannelType(plan.type)) return false;
    if (lowerBW && (plan.type == kStreamAudio || plan.type == kStreamVideo0)) {
        const int most = (plan.type == kStreamVideo0 && multiVideo) ? 3 : 2;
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
