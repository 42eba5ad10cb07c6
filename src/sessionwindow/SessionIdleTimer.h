#pragma once
// The session's idle disconnect: a counter of seconds without user input in
// the session window. When it reaches the limit less ten seconds the window
// warns; ten seconds after the warning, unless the user asked to stay, the
// session ends. A limit of 0 or less switches the check off (the counter
// still ticks along without ever warning).
//
// The limit is asked for at every tick, so a change takes effect at once.
// Seconds are counted from the clock, not from the ticks, so a busy main
// loop that delivers ticks late does not stretch the limit. The length of a
// "second" can be shortened so that a test runs the whole cycle without
// waiting minutes.
//
// Main thread only.

#include <QElapsedTimer>
#include <QObject>

#include <functional>

class QTimer;

namespace sessionwindow {

class SessionIdleTimer : public QObject {
    Q_OBJECT
public:
    using LimitProvider = std::function<int()>;
    static constexpr int kWarningSeconds = 10;

    explicit SessionIdleTimer(QObject* parent = nullptr);

    // The limit in seconds; no provider: off.
    void setLimitProvider(LimitProvider provider) { limit_ = std::move(provider); }
    int limit() const { return limit_ ? limit_() : 0; }
    // Milliseconds in one counted second (1000 outside tests).
    void setSecondLength(int ms);

    // resetSessionIdelTimer: stops any running timer and any warning, zeroes
    // the counter and starts counting again.
    void resetSessionIdelTimer();
    // Input reached the window: the counter starts again from 0. A warning
    // already shown runs out unless the user answers it.
    void userActivity() {
        sessionIdelSeconds_ = 0;
        countedTo_ = clock_.elapsed();
    }
    // Stops counting and any warning (the window pauses, reconnects or closes).
    void cancelSessionIdelCheck();

    int sessionIdelSeconds() const { return sessionIdelSeconds_; }
    bool isCounting() const;
    bool isWarning() const;

    // The minutes the warning names for a limit.
    static int warningMinutes(int limitSeconds) { return (limitSeconds + kWarningSeconds) / 60; }

signals:
    // The warning is due; expired() follows kWarningSeconds later.
    void warn(int minutes);
    void expired();

private:
    void tick();

    LimitProvider limit_;
    int secondMs_ = 1000;
    int sessionIdelSeconds_ = 0;
    QElapsedTimer clock_;
    qint64 countedTo_ = 0;  // clock_ time up to which seconds were counted
    QTimer* keepTimer_ = nullptr;     // the repeating 1-second count
    QTimer* warningTimer_ = nullptr;  // the one-shot end of the warning
};

} // namespace sessionwindow
