/*
 * Serializes and parses the 12-byte control packet and builds the words that keyboard and pointer
 * packets carry. Each of the three fields goes out as four little-endian bytes through putLe32,
 * whatever the host order, and parse reverses this only for a buffer of exactly kSize bytes.
 * Pointer coordinates are clamped into 0..65535, and deltas and wheel amounts are saturated to
 * signed 16 bits, before two halves are packed into one word.
 */
#include "input/ControlPacket.h"

#include <algorithm>
#include <cmath>

namespace input {

namespace {

void putLe32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t getLe32(const std::uint8_t* in) {
    return std::uint32_t(in[0]) | (std::uint32_t(in[1]) << 8) | (std::uint32_t(in[2]) << 16) |
           (std::uint32_t(in[3]) << 24);
}

// Truncates toward zero like the streamer's own conversion, after clamping so
// that NaN, infinities and far-off points cannot overflow the cast.
std::uint32_t coordinate(double v) {
    // Written as !(v > 0) so that NaN, which fails every comparison, lands here with the negatives
    // and zero. For example, -3.7 gives 0 and 1280.9 gives 1280.
    if (!(v > 0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint32_t>(v);
}

std::uint32_t signed16(int v) {
    // The result always fits in the low 16 bits, so shifting it by 16 cannot spill. For example,
    // -1 becomes 0xFFFF and 40000 saturates to 0x7FFF.
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
}

} // namespace

std::array<std::uint8_t, ControlPacket::kSize> ControlPacket::bytes() const {
    std::array<std::uint8_t, kSize> out{};
    putLe32(out.data(), type);
    putLe32(out.data() + 4, wparam);
    putLe32(out.data() + 8, lparam);
    return out;
}

std::optional<ControlPacket> ControlPacket::parse(std::span<const std::uint8_t> data) {
    if (data.size() != kSize) return std::nullopt;
    return ControlPacket{getLe32(data.data()), getLe32(data.data() + 4), getLe32(data.data() + 8)};
}

std::uint32_t positionWord(double x, double y) {
    // Y goes in the high half and x in the low half. For example, x = 100.5 and y = 200 give (200
    // << 16) | 100 = 0x00C80064.
    return (coordinate(y) << 16) | (coordinate(x) & 0xFFFF);
}

std::uint32_t deltaWord(int dx, int dy) {
    return (signed16(dy) << 16) | signed16(dx);
}

std::uint32_t wheelWord(int vertical, int horizontal) {
    return (signed16(vertical) << 16) | signed16(horizontal);
}

std::uint32_t scanCodeWord(std::uint16_t scan, std::uint32_t veskCode, std::uint8_t serverType) {
    // The low 1 is the repeat count. For example, scan 0x1E on a Windows streamer (type 5) gives
    // 0x001E0001 + 0x02000000 = 0x021E0001.
    std::uint32_t word = (std::uint32_t(scan) << 16) + 1;
    if (serverType != 3 && veskCode != 79 && veskCode != 105) word += ControlPacket::kScanWordExtra;
    return word;
}

ControlPacket unicodePacket(std::uint16_t codeUnit) {
    // The code unit travels in lparam, and wparam is fixed at 0xFFFF.
    return {ControlPacket::kUnicode, 0xFFFF, codeUnit};
}

ControlPacket specialKeyPacket(std::uint32_t code, std::uint32_t deviceType) {
    // The arguments swap places on the wire: deviceType goes into wparam and code into lparam.
    return {ControlPacket::kSpecialKey, deviceType, code};
}

ControlPacket pointerPacket(std::uint32_t type, double x, double y) {
    return {type, 0, positionWord(x, y)};
}

ControlPacket dragPacket(int dx, int dy) {
    return {ControlPacket::kDragMotion, 0, deltaWord(dx, dy)};
}

ControlPacket wheelPacket(int vertical, int horizontal, double lastX, double lastY) {
    // lparam of the wheel packet repeats the last pointer position.
    return {ControlPacket::kWheel, wheelWord(vertical, horizontal), positionWord(lastX, lastY)};
}

} // namespace input
