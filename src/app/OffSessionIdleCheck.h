#pragma once
// Outside sessions the client can close its dialogs and tell the user after a
// machine-wide idle time-out (the marker "com.quenlo-client.idletime", seconds
// as text). Menu actions report user activity; a check every 10 seconds posts
// "closeDialogsNotification" and "userIdleTimeoutNotification" for as long as
// nobody acted for the time-out and no session runs.

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace app {

class OffSessionIdleCheck {
public:
    static constexpr const char* kMarker = "com.quenlo-client.idletime";
    static constexpr int kMinSeconds = 10;
    static constexpr int kMaxSeconds = 3600;
    static constexpr int kIntervalMs = 10000;

    // Milliseconds of a clock that never goes back.
    using Clock = std::function<uint64_t()>;
    static uint64_t steadyMilliseconds();

    // The time-out in seconds from the marker's content; 0 (off) for text that
    // is not UTF-8, not an integer, or outside 10 to 3600.
    static int parseTimeout(const QByteArray& content);
    // The marker's time-out, 0 when it is missing or does not count.
    static int readTimeout();

    explicit OffSessionIdleCheck(Clock clock = steadyMilliseconds);

    // A user action: remembered unless one is already waiting for the check.
    void updateUserAction();

    // One check with the time-out read afresh. True when it posted.
    bool check(bool sessionRunning);
    // The same with a given time-out (seconds; 0 is off).
    bool check(bool sessionRunning, int timeoutSeconds);

    uint64_t lastUserActionTime() const { return lastUserActionTime_; }
    bool hasUserAction() const { return hasUserAction_; }

private:
    Clock clock_;
    uint64_t lastUserActionTime_ = 0;
    bool hasUserAction_ = false;
};

} // namespace app
