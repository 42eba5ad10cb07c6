#include "input/KeycodeMap.h"

#include "input/VeskCode.h"

#include <linux/input-event-codes.h>

#include <array>
#include <cstddef>

namespace input {

namespace {

struct Row {
    std::uint16_t evdev;
    std::uint16_t vesk;
};

// Keys with no row (volume, media, KEY_RO, KEY_YEN, the keypad commas, the
// Korean keys, ...) have no VeskCode and travel as characters. KEY_102ND is
// decided in veskCodeForKeycode.
constexpr Row kRows[] = {
    {KEY_A, 1}, {KEY_B, 2}, {KEY_C, 3}, {KEY_D, 4}, {KEY_E, 5}, {KEY_F, 6}, {KEY_G, 7},
    {KEY_H, 8}, {KEY_I, 9}, {KEY_J, 10}, {KEY_K, 11}, {KEY_L, 12}, {KEY_M, 13}, {KEY_N, 14},
    {KEY_O, 15}, {KEY_P, 16}, {KEY_Q, 17}, {KEY_R, 18}, {KEY_S, 19}, {KEY_T, 20}, {KEY_U, 21},
    {KEY_V, 22}, {KEY_W, 23}, {KEY_X, 24}, {KEY_Y, 25}, {KEY_Z, 26},
    {KEY_1, 27}, {KEY_2, 28}, {KEY_3, 29}, {KEY_4, 30}, {KEY_5, 31}, {KEY_6, 32},
    {KEY_7, 33}, {KEY_8, 34}, {KEY_9, 35}, {KEY_0, 36},
    {KEY_ENTER, vesk::Enter}, {KEY_ESC, vesk::Escape}, {KEY_BACKSPACE, vesk::Backspace},
    {KEY_TAB, vesk::Tab}, {KEY_SPACE, vesk::Space},
    {KEY_MINUS, 42}, {KEY_EQUAL, 43}, {KEY_LEFTBRACE, 44}, {KEY_RIGHTBRACE, 45},
    {KEY_BACKSLASH, 46}, {KEY_SEMICOLON, 47}, {KEY_APOSTROPHE, 48}, {KEY_GRAVE, vesk::Grave},
    {KEY_COMMA, 50}, {KEY_DOT, 51}, {KEY_SLASH, 52},
    // The JIS keyboard's Hankaku/Zenkaku key sits where the grave key is and
    // has its scan code.
    {KEY_ZENKAKUHANKAKU, vesk::Grave},
    {KEY_CAPSLOCK, vesk::CapsLock},
    {KEY_F1, 54}, {KEY_F2, 55}, {KEY_F3, 56}, {KEY_F4, 57}, {KEY_F5, 58}, {KEY_F6, 59},
    {KEY_F7, 60}, {KEY_F8, 61}, {KEY_F9, 62}, {KEY_F10, 63}, {KEY_F11, 64}, {KEY_F12, 65},
    {KEY_SYSRQ, vesk::PrintScreen}, {KEY_SCROLLLOCK, vesk::ScrollLock}, {KEY_PAUSE, vesk::Pause},
    {KEY_INSERT, vesk::Insert}, {KEY_HOME, vesk::Home}, {KEY_PAGEUP, vesk::PageUp},
    {KEY_DELETE, vesk::Delete}, {KEY_END, vesk::End}, {KEY_PAGEDOWN, vesk::PageDown},
    {KEY_RIGHT, vesk::Right}, {KEY_LEFT, vesk::Left}, {KEY_DOWN, vesk::Down}, {KEY_UP, vesk::Up},
    {KEY_NUMLOCK, vesk::NumLock}, {KEY_KPSLASH, vesk::KeypadSlash},
    {KEY_KPASTERISK, vesk::KeypadStar}, {KEY_KPMINUS, vesk::KeypadMinus},
    {KEY_KPPLUS, vesk::KeypadPlus}, {KEY_KPENTER, vesk::KeypadEnter},
    {KEY_KP1, 85}, {KEY_KP2, 86}, {KEY_KP3, 87}, {KEY_KP4, 88}, {KEY_KP5, 89},
    {KEY_KP6, 90}, {KEY_KP7, 91}, {KEY_KP8, 92}, {KEY_KP9, 93},
    {KEY_KP0, vesk::Keypad0}, {KEY_KPDOT, vesk::KeypadDot}, {KEY_KPEQUAL, vesk::KeypadEquals},
    {KEY_F13, 96}, {KEY_F14, 97}, {KEY_F15, 98},
    {KEY_HELP, vesk::Help},
    // The PC keyboard's menu key reports as KEY_COMPOSE.
    {KEY_COMPOSE, vesk::Applications}, {KEY_MENU, vesk::Applications},
    {KEY_LEFTCTRL, vesk::LeftControl}, {KEY_LEFTSHIFT, vesk::LeftShift},
    {KEY_LEFTALT, vesk::LeftAlt}, {KEY_LEFTMETA, vesk::LeftWindows},
    {KEY_RIGHTCTRL, vesk::RightControl}, {KEY_RIGHTSHIFT, vesk::RightShift},
    {KEY_RIGHTALT, vesk::RightAlt}, {KEY_RIGHTMETA, vesk::RightWindows},
    // JIS input-mode keys: Muhenkan (left of Space) switches to alphanumeric
    // input like Eisu; Henkan and Katakana/Hiragana switch to kana like Kana.
    {KEY_MUHENKAN, vesk::JisEisu}, {KEY_HENKAN, vesk::JisKana},
    {KEY_KATAKANAHIRAGANA, vesk::JisKana},
};

constexpr std::size_t kEvdevLimit = 256;

constexpr std::array<std::uint16_t, kEvdevLimit> buildTable() {
    std::array<std::uint16_t, kEvdevLimit> table{};
    for (const Row& row : kRows) table[row.evdev] = row.vesk;
    return table;
}

constexpr auto kTable = buildTable();

} // namespace

std::uint32_t veskCodeForKeycode(std::uint32_t x11Keycode, std::uint32_t forceKeyboardType) {
    if (x11Keycode < kX11KeycodeOffset) return vesk::None;
    const std::uint32_t evdev = x11Keycode - kX11KeycodeOffset;
    if (evdev == KEY_102ND) {
        const bool notIso = forceKeyboardType == keyboardtype::JIS || forceKeyboardType == keyboardtype::US;
        return notIso ? vesk::Grave : vesk::IsoExtra;
    }
    return evdev < kTable.size() ? kTable[evdev] : vesk::None;
}

} // namespace input
