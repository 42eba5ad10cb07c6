/*
 * Reads the little-endian video frame header and writes the flow-control token; the display ID
 * field is present only in multi-video-stream mode.
 */
#include "media/VideoWire.h"

#include "platform/ByteReader.h"

namespace media {

bool parseVideoFrameHeader(const uint8_t* bytes, size_t length, bool multiVideoStream,
                           VideoFrameHeader& out) {
    platform::ByteReader r(bytes, length);
    VideoFrameHeader h;
    r.u32le(h.dataSize);
    r.u32le(h.ts);
    if (multiVideoStream) r.u32le(h.displayID);
    // A buffer shorter than the header returns false here and leaves out unchanged.
    if (!r.ok()) return false;
    out = h;
    return true;
}

size_t encodeVideoToken(uint32_t token, uint32_t display, bool multiVideoStream, uint8_t* out) {
    platform::putU32le(out, token);
    if (!multiVideoStream) return 4;
    platform::putU32le(out + 4, display);
    return 8;
}

} // namespace media
