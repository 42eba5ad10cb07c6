// The multiplexer's framing without sockets or threads: frame headers are
// planned into ring nodes (type and length checks, the lower-bandwidth
// sub-header split) and filed into small rings the way the receive thread
// files them, with a reader per channel that is present, absent or stalled.
//
// Input: byte 0 picks the features (bit 0 lower bandwidth, bit 1 several
// displays) and the ring size (bits 2-5); byte 1 says which channels have a
// reader (bit c for type 33 + c); byte 2 which of those readers stop reading;
// the rest is the peer's stream of frames.
//
// Checked: every plan accounts for its payload exactly in nodes of 1-1500
// bytes with 4-byte sub-headers only where they belong; a channel without a
// reader never needs more room than it has; a failed channel takes nothing;
// every filed byte comes back out of its ring once, unchanged and in order.
#include "transport/MuxFrame.h"
#include "transport/StreamRing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

using transport::MuxFrameFate;
using transport::MuxFramePlan;
using transport::StreamRing;

namespace {

constexpr int kFirst = 33;
constexpr int kChannels = 8;

void check(bool ok) {
    if (!ok) std::abort();
}

void checkPlan(const uint8_t* header, bool lowerBW, bool multiVideo, const MuxFramePlan& plan) {
    const int length = header[2] | header[3] << 8;
    check(plan.type == header[0] && plan.length == length);
    const bool split = lowerBW && (plan.type == 34 || plan.type == 36);
    const int most = split ? (plan.type == 34 && multiVideo ? 3 : 2) : 0;
    check(plan.subHeaders >= 0 && plan.subHeaders <= most);
    // Sub-headers are taken while more than 3 bytes are left.
    check(plan.subHeaders == most || plan.bodyBytes() < MuxFramePlan::kSubHeaderSize);
    int sum = 0;
    for (int i = 0; i < plan.nodes(); ++i) {
        const int n = plan.nodeSize(i);
        check(n >= 1 && n <= MuxFramePlan::kNodeDataSize);
        check(i >= plan.subHeaders || n == MuxFramePlan::kSubHeaderSize);
        // Only the last body node may be short.
        check(i < plan.subHeaders || i == plan.nodes() - 1 || n == MuxFramePlan::kNodeDataSize);
        sum += n;
    }
    check(sum == plan.length);
    check(plan.nodeSize(-1) == 0 && plan.nodeSize(plan.nodes()) == 0);
}

struct Channel {
    std::unique_ptr<StreamRing> ring;
    std::deque<std::vector<uint8_t>> expected;  // filed nodes, oldest first
    bool stalls = false;

    // The reader takes n nodes (all when n < 0) and checks each.
    void drain(int n) {
        const std::atomic<bool> halt{true};  // never wait
        while (n != 0 && ring->used() > 0) {
            check(ring->acquireRead(halt) >= 1);
            check(!expected.empty());
            const std::vector<uint8_t>& want = expected.front();
            check(ring->readSize() == int(want.size()));
            check(std::memcmp(ring->readData(), want.data(), want.size()) == 0);
            expected.pop_front();
            ring->releaseRead(1);
            if (n > 0) --n;
        }
        check(ring->used() == 0 || n == 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool lowerBW = data[0] & 1;
    const bool multiVideo = data[0] & 2;
    const int nodes = 2 + ((data[0] >> 2) & 15);
    Channel channels[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        channels[c].ring = std::make_unique<StreamRing>(nodes);
        if (data[1] >> c & 1) channels[c].ring->attachReader();
        channels[c].stalls = data[2] >> c & 1;
    }
    const std::atomic<bool> halt{false};

    size_t pos = 3;
    while (size - pos >= 4) {
        const uint8_t* header = data + pos;
        MuxFramePlan plan;
        const bool known = transport::planMuxFrame(header, lowerBW, multiVideo, plan);
        check(known == transport::isMuxChannelType(header[0]));
        if (!known) break;  // the stream ends here, as on the socket
        checkPlan(header, lowerBW, multiVideo, plan);
        pos += 4;
        if (size - pos < size_t(plan.length)) break;  // cut short: a read error
        const uint8_t* payload = data + pos;
        pos += size_t(plan.length);

        Channel& ch = channels[plan.type - kFirst];
        StreamRing& ring = *ch.ring;
        const MuxFrameFate fate = transport::muxFrameFate(plan, ring.failed(), ring.hasReader(), ring.freeNodes());
        if (ring.failed()) check(fate == MuxFrameFate::Drop);
        if (fate == MuxFrameFate::Drop) {
            check(ring.failed() || (!ring.hasReader() && ring.freeNodes() < plan.nodes()));
            ring.countDropped(plan.length);
            continue;
        }
        check(ring.hasReader() || ring.freeNodes() >= plan.nodes());
        // File node by node; a full ring makes the reader take a node, or
        // fails the channel when its reader has stopped.
        int offset = 0;
        for (int i = 0; i < plan.nodes(); ++i) {
            int got = ring.acquireWrite(halt, 1, 0);
            if (got == StreamRing::kNoRoom) {
                check(ring.hasReader() && ring.freeNodes() == 0);
                if (ch.stalls) {
                    ring.fail();
                    check(ring.acquireWrite(halt, 1, 0) == 0);
                    ring.countDropped(plan.length);
                    break;
                }
                ch.drain(1);
                got = ring.acquireWrite(halt, 1, 0);
            }
            check(got >= 1);
            const int n = plan.nodeSize(i);
            std::memcpy(ring.writeData(), payload + offset, size_t(n));
            ring.commitWrite(1, n);
            ch.expected.emplace_back(payload + offset, payload + offset + n);
            offset += n;
        }
        check(ring.failed() || offset == plan.length);
    }

    for (Channel& ch : channels) {
        if (ch.ring->failed()) continue;
        ch.drain(-1);
        check(ch.expected.empty());
    }
    return 0;
}
