#pragma once
// How one frame of the single stream is filed into its channel's ring,
// worked out from the 4-byte frame header alone (no socket, no threads):
// the channel type and payload length, and the nodes the payload goes into.
//
// With lower bandwidth the streamer packs the 4-byte sub-headers of an audio
// or first-display video frame in front of the payload; each goes into a node
// of its own (two, or three for video with several displays, each only while
// more than 3 bytes are left), so the reader can ask for exactly 4 bytes at a
// time. The rest goes into nodes of up to 1500 bytes.

#include <cstdint>

namespace transport {

struct MuxFramePlan {
    static constexpr int kNodeDataSize = 1500;
    static constexpr int kSubHeaderSize = 4;

    int type = 0;        // header byte 0
    int length = 0;      // payload bytes, 0-65535
    int subHeaders = 0;  // leading 4-byte nodes
    int bodyNodes = 0;   // nodes of the rest, all full but the last

    int bodyBytes() const { return length - kSubHeaderSize * subHeaders; }
    int nodes() const { return subHeaders + bodyNodes; }
    // Bytes of node i, 0 <= i < nodes().
    int nodeSize(int i) const;
};

// A channel type the multiplexer carries (33 to 40).
bool isMuxChannelType(int type);

// Fills plan from a frame header (type, reserved, length LE16). The length
// is whatever the peer sent (the 16-bit field bounds it); the reserved byte
// is not checked. False for a type outside 33-40: the frame cannot be filed
// and the rest of the stream cannot be trusted to be framed.
bool planMuxFrame(const uint8_t header[4], bool lowerBW, bool multiVideo, MuxFramePlan& plan);

// What the receive thread does with a frame whose plan it has.
enum class MuxFrameFate {
    File,  // into the ring; a reader that has attached may make it wait for room
    Drop,  // read off the socket and thrown away (counted)
};

// A failed channel drops everything. A channel nobody reads yet keeps what
// fits in its ring (so a reader that starts a moment after the stream finds
// the first frames) and drops a frame that does not fit instead of waiting:
// nothing may wait on a reader that does not exist. A channel with a reader
// files every frame.
MuxFrameFate muxFrameFate(const MuxFramePlan& plan, bool channelFailed, bool hasReader, int freeNodes);

} // namespace transport
