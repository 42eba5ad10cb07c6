#pragma once
// Physical keys of the local keyboard to VeskCodes. The input is the X11
// keycode Qt reports as QKeyEvent::nativeScanCode() (the kernel's evdev code
// + 8), which names a key by its place on the keyboard. The keysym is never
// consulted, so the same key sends the same code under every layout; the
// streamer applies the remote keyboard layout.

#include <cstdint>

namespace input {

// forceKeyboardType values, from the keyboard marker files.
namespace keyboardtype {
constexpr std::uint32_t None = 0;
constexpr std::uint32_t JIS = 42;
constexpr std::uint32_t ISO = 43;
constexpr std::uint32_t US = 46;
} // namespace keyboardtype

// The evdev code of an X11 keycode.
constexpr std::uint32_t kX11KeycodeOffset = 8;

// The VeskCode of the key, or 0 when it has none (such keys travel as the
// characters they type). forceKeyboardType decides the ISO key beside left
// Shift: a keyboard that has it is an ISO keyboard, so it is the ISO extra
// key unless a marker forces a JIS or US keyboard, which have no such key and
// get the grave key in its place.
std::uint32_t veskCodeForKeycode(std::uint32_t x11Keycode, std::uint32_t forceKeyboardType);

} // namespace input
