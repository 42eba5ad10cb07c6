/*
 * Counts seconds of inactivity against a limit read from the provider, then warns and, one warning
 * period later, expires. keepTimer_ ticks repeatedly, and tick turns the clock time elapsed since
 * countedTo_ into whole seconds, so late ticks lose nothing. On reaching the warning point it
 * hands over to the one-shot warningTimer_, whose timeout emits expired(). resetSessionIdelTimer,
 * userActivity, cancelSessionIdelCheck and setSecondLength all work on the same countedTo_ and
 * counter.
 */
#include "sessionwindow/SessionIdleTimer.h"

#include "platform/PlatformLog.h"

#include <QTimer>

#include <algorithm>

namespace sessionwindow {

SessionIdleTimer::SessionIdleTimer(QObject* parent) : QObject(parent) {
    // The clock runs from construction; countedTo_ holds positions on this clock.
    clock_.start();
    keepTimer_ = new QTimer(this);
    keepTimer_->setInterval(secondMs_);
    connect(keepTimer_, &QTimer::timeout, this, [this] { tick(); });
    warningTimer_ = new QTimer(this);
    warningTimer_->setSingleShot(true);
    warningTimer_->setInterval(kWarningSeconds * secondMs_);
    connect(warningTimer_, &QTimer::timeout, this, [this] {
        platform::log(QStringLiteral("Stream window: session idle time-out, disconnecting"));
        emit expired();
    });
}

void SessionIdleTimer::setSecondLength(int ms) {
    // At least 1 ms, so the division in tick never divides by zero. countedTo_ is rebased so time
    // already elapsed is not recounted at the new length.
    secondMs_ = std::max(1, ms);
    countedTo_ = clock_.elapsed();
    keepTimer_->setInterval(secondMs_);
    warningTimer_->setInterval(kWarningSeconds * secondMs_);
}

void SessionIdleTimer::resetSessionIdelTimer() {
    // Cancelling first stops a running warning and zeroes the counter before counting starts over
    // from now.
    cancelSessionIdelCheck();
    countedTo_ = clock_.elapsed();
    keepTimer_->start();
}

void SessionIdleTimer::cancelSessionIdelCheck() {
    keepTimer_->stop();
    warningTimer_->stop();
    sessionIdelSeconds_ = 0;
}

bool SessionIdleTimer::isCounting() const { return keepTimer_->isActive(); }
bool SessionIdleTimer::isWarning() const { return warningTimer_->isActive(); }

void SessionIdleTimer::tick() {
    // With secondMs_ 1000 and 2500 ms since countedTo_, whole is 2, countedTo_ moves on by 2000,
    // and the 500 ms left over carry into the next tick.
    const qint64 whole = (clock_.elapsed() - countedTo_) / secondMs_;
    if (whole <= 0) return;
    countedTo_ += whole * secondMs_;
    const int limit = this->limit();
    // With the check off, countedTo_ still advances, so switching the limit back on later does not
    // count the idle time from the off period.
    if (limit <= 0) return;
    // A limit under the warning's length warns at the first second.
    const int warnAt = std::max(1, limit - kWarningSeconds);
    // The counter is clamped at warnAt, so a long stall between ticks never overshoots it.
    sessionIdelSeconds_ = int(std::min<qint64>(sessionIdelSeconds_ + whole, warnAt));
    if (sessionIdelSeconds_ < warnAt) return;
    // Counting stops so the warning starts only once; warningTimer_ then emits expired() unless a
    // reset or cancel stops it first.
    keepTimer_->stop();
    warningTimer_->start();
    platform::log(QStringLiteral("Stream window: idle for %1 seconds, warning before disconnect").arg(sessionIdelSeconds_));
    // For a limit of 290 the warning names (290 + 10) / 60 = 5 minutes.
    emit warn(warningMinutes(limit));
}

} // namespace sessionwindow
