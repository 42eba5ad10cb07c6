/*
 * Fills in the record header and sizes the wire view from it.
 */
#include "session/veskMsg.h"

#include "platform/ByteReader.h"

#include <algorithm>

namespace session {

void veskMsg::setHeader(uint16_t type, uint16_t length) {
    platform::putU16be(bytes_.data(), type);
    platform::putU16be(bytes_.data() + 2, length);
}

// An announced length of 2000 yields 4 + 1616 = 1620 bytes.
size_t veskMsg::wireSize() const { return kHeaderSize + std::min<size_t>(length(), kMaxPayload); }

std::span<const uint8_t> veskMsg::wire() const { return {bytes_.data(), wireSize()}; }

} // namespace session
