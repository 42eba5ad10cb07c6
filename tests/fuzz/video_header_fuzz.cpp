// Video frame headers as a streamer (or anything posing as one) sends them,
// with the payload behind them: the header reader, the payload bound, the
// padded buffer the receiver reads into, and the size reader the decoder runs
// on that payload.
#include "media/H264SizeReader.h"
#include "media/VideoPacket.h"
#include "media/VideoWire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool multi = data[0] & 1;
    const uint8_t* wire = data + 1;
    const size_t wireSize = size - 1;

    VideoFrameHeader h;
    const bool parsed = parseVideoFrameHeader(wire, wireSize, multi, h);
    if (parsed != (wireSize >= videoFrameHeaderSize(multi))) std::abort();
    if (!parsed) return 0;
    if (!multi && h.displayID != 0) std::abort();

    uint8_t token[8];
    const size_t tokenSize = encodeVideoToken(kTokenSwitchBase | (h.ts & 3), h.displayID, multi, token);
    VideoFrameHeader back;
    uint8_t asHeader[12] = {};
    std::memcpy(asHeader, token, tokenSize);
    if (!parseVideoFrameHeader(asHeader, 12, multi, back) || back.dataSize != (kTokenSwitchBase | (h.ts & 3)))
        std::abort();

    if (!isAcceptableVideoPayloadSize(h.dataSize)) {
        if (allocateVideoPayload(h.dataSize) != nullptr) std::abort();
        return 0;
    }
    // The receiver reads what the header announces; here at most what the input holds.
    const size_t available = wireSize - videoFrameHeaderSize(multi);
    const uint32_t read = uint32_t(std::min<size_t>(h.dataSize, available));
    VideoPacket p;
    p.data = allocateVideoPayload(read);
    if (!p.data) std::abort();
    std::memcpy(p.data, wire + videoFrameHeaderSize(multi), read);
    p.size = read;
    const H264PictureSize s = readH264PictureSize(p.data, p.size);
    if (s.usable && (!s.isSps || s.width < 1 || s.height < 1 || s.width > kMaxPictureSide ||
                     s.height > kMaxPictureSide || s.width * s.height < 4096))
        std::abort();
    freeVideoPayload(p);
    return 0;
}
