#pragma once
// The 12-byte control packets of the control channel (three little-endian
// 32-bit words: type, wparam, lparam): keys and pointer events, decoded for
// the record and applied to the synthetic desktop.

#include <QJsonObject>

#include <cstdint>
#include <string>

namespace streamer {

class DesktopState;

class ControlPacket {
public:
    static constexpr size_t kSize = 12;

    ControlPacket(uint32_t type, uint32_t wparam, uint32_t lparam) : type_(type), wparam_(wparam), lparam_(lparam) {}
    static ControlPacket fromBytes(const uint8_t bytes[kSize]);

    // {"event": "key" | "unicode" | "special" | "pointer" | "control", "type", "wparam", "lparam", ...decoded fields}
    QJsonObject describe() const;
    // Keys go to the desktop's keys line, positions and drags move its pointer mark.
    void applyTo(DesktopState& desktop) const;

    // The text the keys line shows for a Windows virtual-key code.
    static std::string keyText(uint32_t virtualKey);

private:
    uint32_t type_, wparam_, lparam_;
};

} // namespace streamer
