#pragma once
// The key combinations the client keeps for itself instead of sending them:
// with both Control and Super held, a digit shows that remote display, F
// toggles full screen, and the Left and Right arrows step through the remote
// displays. Control+Alt+Shift+F also toggles full screen: it is the way out
// of a full-screen session whose keyboard is grabbed, and no remote system
// uses that chord by itself. Keys are recognised by their place on the
// keyboard, like every other key, so the combinations do not move with the
// layout.

#include <Qt>

#include <cstdint>
#include <optional>

namespace input {

struct LocalHotKey {
    enum class Action { ShowDisplay, ToggleFullScreen, PreviousDisplay, NextDisplay };
    Action action = Action::ShowDisplay;
    int display = 0; // 1..9 for ShowDisplay
};

// The full-screen chord as the user is told it.
inline constexpr const char* kFullScreenChordText = "Ctrl+Alt+Shift+F";

// The hot key of a key-down event (X11 keycode and the event's modifiers),
// none when it is an ordinary key. Whether a display of that number exists is
// the window's question.
std::optional<LocalHotKey> localHotKey(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers);

} // namespace input
