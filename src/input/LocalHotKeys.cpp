/*
 * Turns a key-down into the client's own hot key by converting the X11 keycode to its evdev code,
 * so a combination is matched by key position, not by the layout.
 */
#include "input/LocalHotKeys.h"

#include "input/KeycodeMap.h"

#include <linux/input-event-codes.h>

namespace input {

std::optional<LocalHotKey> localHotKey(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers) {
    if (nativeScanCode < kX11KeycodeOffset) return std::nullopt;
    const std::uint32_t evdev = nativeScanCode - kX11KeycodeOffset;
    using A = LocalHotKey::Action;
    const auto chord = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
    // Tested before the Control+Super check so the chord needs no Super; other modifiers held
    // along with it do not stop it.
    if (evdev == KEY_F && (modifiers & chord) == chord) return LocalHotKey{A::ToggleFullScreen, 0};
    if (!(modifiers & Qt::ControlModifier) || !(modifiers & Qt::MetaModifier)) return std::nullopt;
    // KEY_1 to KEY_9 are consecutive evdev codes, so KEY_3 gives display 3.
    if (evdev >= KEY_1 && evdev <= KEY_9) return LocalHotKey{A::ShowDisplay, int(evdev - KEY_1) + 1};
    switch (evdev) {
    case KEY_F: return LocalHotKey{A::ToggleFullScreen, 0};
    case KEY_LEFT: return LocalHotKey{A::PreviousDisplay, 0};
    case KEY_RIGHT: return LocalHotKey{A::NextDisplay, 0};
    default: return std::nullopt;
    }
}

} // namespace input
