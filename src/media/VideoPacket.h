#pragma once
// One received frame on its way from the receive thread to the decoder of its
// display. The payload buffer comes from the decoding library's allocator with
// the library's input padding behind it (zeroed), so the decoder can hand it to
// libavcodec without a copy; whoever holds the packet frees it exactly once.

#include <cstdint>

namespace media {

struct VideoPacket {
    uint8_t* data = nullptr;  // size bytes + padding
    uint32_t size = 0;        // payload bytes read
    uint32_t ts = 0;          // the header's time stamp
    uint8_t syncFlag = 0;     // round-trip probe mark (bit 0 of ts with AV sync + command channel)
    double receivedAt = 0;    // currentSeconds() right after the payload was read
    uint32_t displayID = 0;
};

// A payload buffer for size bytes plus the decoder's input padding (zeroed);
// nullptr when size is not acceptable (see kMaxVideoPayload) or memory is short.
uint8_t* allocateVideoPayload(uint32_t size);
void freeVideoPayload(VideoPacket& packet);
// The padded length behind a payload of size bytes (valid for acceptable sizes).
uint32_t paddedVideoPayloadSize(uint32_t size);

// Seconds since the platform's reference date (2001-01-01 UTC), wall clock with
// microsecond resolution: the clock of `receivedAt`.
double currentSeconds();

} // namespace media
