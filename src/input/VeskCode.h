#pragma once
// VeskCode: the system's own number for a physical key, and the Windows
// virtual-key code and PC set-1 scan code the streamer expects for it. Scan
// codes above 0xFF are E0-prefixed (extended) keys: shifted into the scan-code
// word, their 0x100 bit becomes the extended-key flag.

#include <cstdint>

namespace input {

namespace vesk {
// Named codes the input code refers to; the rest follow the tables.
constexpr std::uint32_t None = 0;
constexpr std::uint32_t A = 1;           // A..Z are 1..26
constexpr std::uint32_t Digit1 = 27;     // 1..9 are 27..35
constexpr std::uint32_t Digit0 = 36;
constexpr std::uint32_t Enter = 37;
constexpr std::uint32_t Escape = 38;
constexpr std::uint32_t Backspace = 39;
constexpr std::uint32_t Tab = 40;
constexpr std::uint32_t Space = 41;
constexpr std::uint32_t Minus = 42;
constexpr std::uint32_t Grave = 49;
constexpr std::uint32_t CapsLock = 53;
constexpr std::uint32_t F1 = 54;         // F1..F12 are 54..65
constexpr std::uint32_t PrintScreen = 66;
constexpr std::uint32_t ScrollLock = 67;
constexpr std::uint32_t Pause = 68;
constexpr std::uint32_t Insert = 69;
constexpr std::uint32_t Home = 70;
constexpr std::uint32_t PageUp = 71;
constexpr std::uint32_t Delete = 72;
constexpr std::uint32_t End = 73;
constexpr std::uint32_t PageDown = 74;
constexpr std::uint32_t Right = 75;
constexpr std::uint32_t Left = 76;
constexpr std::uint32_t Down = 77;
constexpr std::uint32_t Up = 78;
constexpr std::uint32_t NumLock = 79;
constexpr std::uint32_t KeypadSlash = 80;
constexpr std::uint32_t KeypadStar = 81;
constexpr std::uint32_t KeypadMinus = 82;
constexpr std::uint32_t KeypadPlus = 83;
constexpr std::uint32_t KeypadEnter = 84;
constexpr std::uint32_t Keypad1 = 85;    // keypad 1..9 are 85..93
constexpr std::uint32_t Keypad0 = 94;
constexpr std::uint32_t KeypadDot = 95;
constexpr std::uint32_t F13 = 96;        // F13..F15 are 96..98
constexpr std::uint32_t Help = 99;
constexpr std::uint32_t Applications = 100;
constexpr std::uint32_t Clear = 101;
constexpr std::uint32_t LeftControl = 102;
constexpr std::uint32_t LeftShift = 103;
constexpr std::uint32_t LeftAlt = 104;
constexpr std::uint32_t LeftWindows = 105;
constexpr std::uint32_t RightControl = 106;
constexpr std::uint32_t RightShift = 107;
constexpr std::uint32_t RightAlt = 108;
constexpr std::uint32_t RightWindows = 109;
constexpr std::uint32_t IsoExtra = 111;
constexpr std::uint32_t KeypadEquals = 112;
// The two JIS input-mode keys; their codes depend on the streamer's kind.
constexpr std::uint32_t JisEisu = 1000;
constexpr std::uint32_t JisKana = 1001;

constexpr std::uint32_t kTableSize = 116; // codes 0..115 have a keymap_table entry
} // namespace vesk

struct WinKey {
    std::uint16_t virtualKey = 0;
    std::uint16_t scan = 0;
};

// keymap_table: the pair for codes 0..115 ({0, 0} for none and out of range).
WinKey keymapEntry(std::uint32_t veskCode);
// keymap_table_jis_win / keymap_table_jis_mac for 1000 and 1001.
WinKey jisEntry(std::uint32_t veskCode, bool macStreamer);

bool isJisKey(std::uint32_t veskCode);
// Control, Shift, Alt and Windows keys of either side.
bool isModifierKey(std::uint32_t veskCode);

} // namespace input
