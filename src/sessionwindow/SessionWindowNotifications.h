#pragma once
// The notifications the session window posts to the rest of the program (or
// observes from beyond the session), each name declared once. What the
// session tells the window goes through session::SessionWindowDelegate; the
// window's close request is session::notify::StreamWindowClose.

namespace sessionwindow::notify {

// A session window opens and starts streaming (no object, no userInfo).
// Observed by the menu bar of the main window, which comes with the computer list (later feature).
inline constexpr char MenuItemStreamOnState[] = "MenuItemStreamOnStateNotification";

// The idle disconnect closed a window (no object, no userInfo).
// Observed by the main window, which comes with the computer list (later feature).
inline constexpr char StreamerwindowClosedBySessionIdel[] = "StreamerwindowClosedBySessionIdelNotification";

// Closes every session window, whatever sender (no userInfo).
// Posted by the cloud account when it is signed out (later feature).
inline constexpr char ForceLogoff[] = "ForceLogoffNotification";

} // namespace sessionwindow::notify
