/*
 * Turns 12-byte control packets (type, wparam, lparam) into records and into changes on the
 * synthetic desktop. describe() and applyTo() read the same three words, and both use pointerName
 * to sort out pointer events. Keys become text through keyText for both the record and the
 * desktop's keys line.
 */
#include "ControlPacket.h"

#include "DesktopState.h"

#include "platform/ByteReader.h"

namespace streamer {

namespace {

enum Type : uint32_t {
    kKeyDown = 1,
    kKeyUp = 2,
    kLeftDown = 5,
    kLeftUp = 6,
    kRightDown = 8,
    kRightUp = 9,
    kMove = 10,
    kWheel = 11,
    kOtherDown = 14,
    kOtherUp = 15,
    kUnicode = 64,
    kSpecial = 66,
    kDrag = 139,
};

// Returning nullptr doubles as the test for "not a pointer event" in describe() and applyTo().
const char* pointerName(uint32_t type) {
    switch (type) {
    case kLeftDown: return "left-down";
    case kLeftUp: return "left-up";
    case kRightDown: return "right-down";
    case kRightUp: return "right-up";
    case kMove: return "move";
    case kWheel: return "wheel";
    case kOtherDown: return "other-down";
    case kOtherUp: return "other-up";
    case kDrag: return "drag";
    default: return nullptr;
    }
}

// These sign-extend one half-word, so 0xFFFF gives -1. They are used for drag deltas and wheel
// amounts, which can be negative.
int low16(uint32_t v) { return int(int16_t(uint16_t(v & 0xFFFF))); }
int high16(uint32_t v) { return int(int16_t(uint16_t(v >> 16))); }

} // namespace

ControlPacket ControlPacket::fromBytes(const uint8_t bytes[kSize]) {
    platform::ByteReader r(bytes, kSize);
    uint32_t t = 0, w = 0, l = 0;
    r.u32le(t);
    r.u32le(w);
    r.u32le(l);
    return ControlPacket(t, w, l);
}

std::string ControlPacket::keyText(uint32_t vk) {
    // Virtual-key codes for digits and capital letters equal their ASCII codes, so they are shown
    // as-is.
    if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A)) return std::string(1, char(vk));
    // Numeric-keypad keys 0x60–0x69 show as plain digits.
    if (vk >= 0x60 && vk <= 0x69) return std::string(1, char('0' + vk - 0x60));
    // 0x70–0x7E cover F1 to F15; for example 0x7B gives "[F12]".
    if (vk >= 0x70 && vk <= 0x7E) return "[F" + std::to_string(vk - 0x70 + 1) + "]";
    switch (vk) {
    case 0x20: return " ";
    case 0x0D: return "[ENTER]";
    case 0x1B: return "[ESC]";
    case 0x08: return "[BS]";
    case 0x09: return "[TAB]";
    case 0x2E: return "[DEL]";
    case 0x25: return "[LEFT]";
    case 0x26: return "[UP]";
    case 0x27: return "[RIGHT]";
    case 0x28: return "[DOWN]";
    // The generic code and its left and right variants share one label.
    case 0x10: case 0xA0: case 0xA1: return "[SHIFT]";
    case 0x11: case 0xA2: case 0xA3: return "[CTRL]";
    case 0x12: case 0xA4: case 0xA5: return "[ALT]";
    case 0x5B: case 0x5C: return "[WIN]";
    case 0xBA: return ";";
    case 0xBB: return "=";
    case 0xBC: return ",";
    case 0xBD: return "-";
    case 0xBE: return ".";
    case 0xBF: return "/";
    case 0xC0: return "`";
    case 0xDB: return "[";
    case 0xDC: return "\\";
    case 0xDD: return "]";
    case 0xDE: return "'";
    default: {
        char text[16];
        // Any other code shows its low byte as two hex digits; 0xE5 gives "[E5]".
        snprintf(text, sizeof text, "[%02X]", vk & 0xFF);
        return text;
    }
    }
}

QJsonObject ControlPacket::describe() const {
    QJsonObject o{{"type", double(type_)}, {"wparam", double(wparam_)}, {"lparam", double(lparam_)}};
    if (type_ == kKeyDown || type_ == kKeyUp) {
        o.insert("event", "key");
        o.insert("down", type_ == kKeyDown);
        o.insert("vk", double(wparam_));
        // In lparam, bits 16–23 hold the scan code and bit 24 holds the extended flag.
        o.insert("scan", double((lparam_ >> 16) & 0xFF));
        o.insert("extended", ((lparam_ >> 24) & 1) != 0);
        o.insert("text", QString::fromStdString(keyText(wparam_)));
    } else if (type_ == kUnicode) {
        o.insert("event", "unicode");
        o.insert("char", QString(QChar(char16_t(lparam_ & 0xFFFF))));
        o.insert("code", double(lparam_ & 0xFFFF));
    } else if (type_ == kSpecial) {
        o.insert("event", "special");
        o.insert("device", double(wparam_));
        o.insert("code", double(lparam_));
    } else if (const char* name = pointerName(type_)) {
        o.insert("event", "pointer");
        o.insert("action", name);
        if (type_ == kDrag) {
            o.insert("dx", low16(lparam_));
            o.insert("dy", high16(lparam_));
        } else {
            // Absolute coordinates are read unsigned, unlike drag deltas, so they range from 0 to
            // 65535.
            o.insert("x", int(lparam_ & 0xFFFF));
            o.insert("y", int(lparam_ >> 16));
        }
        if (type_ == kWheel) {
            o.insert("wheelX", low16(wparam_));
            o.insert("wheelY", high16(wparam_));
        }
    } else {
        o.insert("event", "control");
    }
    return o;
}

void ControlPacket::applyTo(DesktopState& desktop) const {
    // Only key-down adds text; key-up, special packets and the wheel leave the desktop unchanged.
    if (type_ == kKeyDown) {
        desktop.addKeyText(keyText(wparam_));
    } else if (type_ == kUnicode) {
        const uint32_t c = lparam_ & 0xFFFF;
        // Only printable ASCII from 0x20 to 0x7E is kept, because the bitmap font has nothing
        // beyond it; anything else shows as '?'.
        desktop.addKeyText(std::string(1, c >= 0x20 && c < 0x7F ? char(c) : '?'));
    } else if (type_ == kDrag) {
        // A drag moves the pointer by a signed delta, while the other pointer events place it
        // absolutely.
        desktop.movePointer(low16(lparam_), high16(lparam_));
    } else if (pointerName(type_) && type_ != kWheel) {
        desktop.setPointer(int(lparam_ & 0xFFFF), int(lparam_ >> 16));
    }
}

} // namespace streamer
