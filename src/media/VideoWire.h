#pragma once
// The video channel's wire format: the frame header the streamer sends before
// each encoded frame, the flow-control token the client answers with, and the
// bounds the client puts on what a header may announce. All integers are
// 32-bit little-endian.

#include <cstddef>
#include <cstdint>

namespace media {

// Token values.
constexpr uint32_t kTokenStart = 0x12340001;      // once, before the first frame
constexpr uint32_t kTokenNext = 0x12340000;       // send the next frame
constexpr uint32_t kTokenKeyFrame = 0x12340011;   // next frame a key frame (or new scale)
constexpr uint32_t kTokenSwitchBase = 0x12340020; // | 1 previous screen, | 2 next screen

// A frame header announces at most this much payload. A desktop key frame at
// 8192 x 8192 stays far below it; anything larger is a desynchronised or
// hostile stream, refused before any allocation.
constexpr uint32_t kMaxVideoPayload = 32u * 1024 * 1024;
// The largest picture side the client accepts from a stream.
constexpr int kMaxPictureSide = 8192;
// At most this many remote displays (decoders) per session.
constexpr size_t kMaxDecoders = 16;

struct VideoFrameHeader {
    uint32_t dataSize = 0;
    uint32_t ts = 0;
    uint32_t displayID = 0;  // 0 when the header has none
};

// 8 bytes, or 12 with the multi-video-stream flag.
constexpr size_t videoFrameHeaderSize(bool multiVideoStream) { return multiVideoStream ? 12 : 8; }

// Reads a header from the first videoFrameHeaderSize() bytes; false when there
// are fewer. Says nothing about whether the size is acceptable.
bool parseVideoFrameHeader(const uint8_t* bytes, size_t length, bool multiVideoStream,
                           VideoFrameHeader& out);

// True when a payload of this size may be allocated and read.
constexpr bool isAcceptableVideoPayloadSize(uint32_t size) { return size <= kMaxVideoPayload; }

// Writes the token (and the display with the multi-video-stream flag) into
// out, which holds at least 8 bytes; returns the number of bytes to send.
size_t encodeVideoToken(uint32_t token, uint32_t display, bool multiVideoStream, uint8_t* out);

} // namespace media
