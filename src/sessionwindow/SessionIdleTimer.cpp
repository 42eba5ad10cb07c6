#include "sessionwindow/SessionIdleTimer.h"

#include "platform/PlatformLog.h"

#include <QTimer>

#include <algorithm>

namespace sessionwindow {

SessionIdleTimer::SessionIdleTimer(QObject* parent) : QObject(parent) {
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
    secondMs_ = std::max(1, ms);
    keepTimer_->setInterval(secondMs_);
    warningTimer_->setInterval(kWarningSeconds * secondMs_);
}

void SessionIdleTimer::resetSessionIdelTimer() {
    cancelSessionIdelCheck();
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
    const int limit = this->limit();
    if (limit <= 0) return;
    ++sessionIdelSeconds_;
    // A limit under the warning's length warns at the first tick.
    if (sessionIdelSeconds_ < limit - kWarningSeconds) return;
    keepTimer_->stop();
    warningTimer_->start();
    platform::log(QStringLiteral("Stream window: idle for %1 seconds, warning before disconnect").arg(sessionIdelSeconds_));
    emit warn(warningMinutes(limit));
}

} // namespace sessionwindow
