#pragma once
// What a window manager's close button does to a top-level window on the test
// X server: a WM_PROTOCOLS client message with WM_DELETE_WINDOW. The program
// then closes the window the ordinary way (its close event), unlike
// destroying the X window from outside, which no real desktop does.

#include <QString>

#include <cstdint>

namespace apptest {

// Sends the close request to the window on $DISPLAY; false with the reason.
bool askWindowToClose(std::uint32_t windowId, QString* error = nullptr);

} // namespace apptest
