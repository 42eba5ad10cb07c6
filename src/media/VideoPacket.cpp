#include "media/VideoPacket.h"

#include "media/VideoWire.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <chrono>
#include <cstring>

namespace media {

uint32_t paddedVideoPayloadSize(uint32_t size) {
    return size + uint32_t(AV_INPUT_BUFFER_PADDING_SIZE);
}

uint8_t* allocateVideoPayload(uint32_t size) {
    // Checked before the addition, so size + padding can never wrap.
    if (!isAcceptableVideoPayloadSize(size)) return nullptr;
    auto* p = static_cast<uint8_t*>(av_malloc(paddedVideoPayloadSize(size)));
    if (p) std::memset(p + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return p;
}

void freeVideoPayload(VideoPacket& packet) {
    av_freep(&packet.data);
    packet.size = 0;
}

double currentSeconds() {
    // 978307200 s from the Unix epoch to 2001-01-01.
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return double(us) / 1e6 - 978307200.0;
}

} // namespace media
