#pragma once
// Keeps the local screen saver and display sleep away while a session runs:
// every 30 seconds it reports user activity to the desktop's screen-saver
// service (org.freedesktop.ScreenSaver on the session bus). Without a session
// bus or service it does nothing, after one log line.

class QTimer;

namespace media {

class KeepAwake {
public:
    explicit KeepAwake(int intervalMs = 30000);
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // One report, as the timer sends it; false when no session bus answers the call.
    static bool reportActivity();

private:
    QTimer* timer_ = nullptr;  // lives on the main thread
};

} // namespace media
