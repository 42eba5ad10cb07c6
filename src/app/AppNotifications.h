#pragma once
// The notifications the application shell posts, each name declared once.
// The ones it observes from the session are session::notify's.

namespace app::notify {

// The user has been idle outside a session for the time-out (no object, no
// userInfo), posted just before UserIdleTimeout. Observed by the modal
// dialogs (the launch link question), which close themselves.
inline constexpr char CloseDialogs[] = "closeDialogsNotification";

// The off-session idle time-out passed (no object, no userInfo).
// Observed by the main window, which comes with the computer list (later feature), to show the idle alert.
inline constexpr char UserIdleTimeout[] = "userIdleTimeoutNotification";

} // namespace app::notify
