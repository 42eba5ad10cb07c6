#pragma once
// The 12-byte control packet the client writes on the control channel for
// every key and pointer event: three 32-bit words (type, wparam, lparam), each
// little-endian on the wire whatever the host's byte order. Pure builders;
// KeyboardInput and PointerInput decide what to send.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace input {

struct ControlPacket {
    static constexpr std::size_t kSize = 12;

    // Keyboard.
    static constexpr std::uint32_t kKeyDown = 1;
    static constexpr std::uint32_t kKeyUp = 2;
    static constexpr std::uint32_t kUnicode = 64;
    static constexpr std::uint32_t kSpecialKey = 66;
    // Pointer.
    static constexpr std::uint32_t kLeftDown = 5;
    static constexpr std::uint32_t kLeftUp = 6;
    static constexpr std::uint32_t kRightDown = 8;
    static constexpr std::uint32_t kRightUp = 9;
    static constexpr std::uint32_t kMouseMove = 10;
    static constexpr std::uint32_t kWheel = 11;
    static constexpr std::uint32_t kOtherDown = 14;
    static constexpr std::uint32_t kOtherUp = 15;
    static constexpr std::uint32_t kDragMotion = 139;

    // The key-up bits the streamer expects on top of the key-down lparam
    // (previous state down, transition up).
    static constexpr std::uint32_t kKeyUpFlags = 0xC0000000;
    // Added to the scan-code word except for Mac streamers and two keys.
    static constexpr std::uint32_t kScanWordExtra = 0x02000000;

    std::uint32_t type = 0;
    std::uint32_t wparam = 0;
    std::uint32_t lparam = 0;

    std::array<std::uint8_t, kSize> bytes() const;
    // The packet in a 12-byte buffer; none for any other size.
    static std::optional<ControlPacket> parse(std::span<const std::uint8_t> data);

    friend bool operator==(const ControlPacket&, const ControlPacket&) = default;
};

// Words of the pointer packets. Coordinates outside 0..65535 are clamped
// rather than wrapped, so a point just off the picture never lands on the
// far side of the remote screen.
std::uint32_t positionWord(double x, double y);
// Two signed 16-bit deltas (dy high, dx low), each saturated to its range.
std::uint32_t deltaWord(int dx, int dy);
// The wheel word from wire units: the high half carries the vertical amount
// (already negated as the streamer expects), the low half the horizontal one.
std::uint32_t wheelWord(int vertical, int horizontal);

// The scan-code word of a key: (scan << 16) + 1 for one repeat, plus the
// extra bit unless the streamer is a Mac or the key is Num Lock or left Windows.
std::uint32_t scanCodeWord(std::uint16_t scan, std::uint32_t veskCode, std::uint8_t serverType);

ControlPacket unicodePacket(std::uint16_t codeUnit);
ControlPacket specialKeyPacket(std::uint32_t code, std::uint32_t deviceType);
ControlPacket pointerPacket(std::uint32_t type, double x, double y);
ControlPacket dragPacket(int dx, int dy);
ControlPacket wheelPacket(int vertical, int horizontal, double lastX, double lastY);

} // namespace input
