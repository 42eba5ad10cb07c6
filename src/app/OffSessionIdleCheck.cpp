/*
 * Decides on each periodic tick whether the user has been idle outside a session for at least the
 * marker's time-out; if so, it logs this and posts the close-dialogs and idle notifications.
 * updateUserAction only raises a flag. The next check turns that flag into a timestamp taken at
 * that check, so idle time is measured from the first tick after the last action.
 */
#include "app/OffSessionIdleCheck.h"

#include "app/AppNotifications.h"
#include "app/LaunchUrl.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedExtensions.h"

#include <chrono>

namespace app {

uint64_t OffSessionIdleCheck::steadyMilliseconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

int OffSessionIdleCheck::parseTimeout(const QByteArray& content) {
    const std::optional<QString> text = platform::stringWithUTF8StringData(content);
    if (!text || !platform::isInteger(*text)) return 0;
    const int seconds = LaunchUrl::intValue(*text);
    return seconds >= kMinSeconds && seconds <= kMaxSeconds ? seconds : 0;
}

int OffSessionIdleCheck::readTimeout() {
    const std::optional<QByteArray> content = platform::markers::read(kMarker);
    return content ? parseTimeout(*content) : 0;
}

OffSessionIdleCheck::OffSessionIdleCheck(Clock clock) : clock_(std::move(clock)) {}

void OffSessionIdleCheck::updateUserAction() {
    if (hasUserAction_) return;
    lastUserActionTime_ = clock_();
    hasUserAction_ = true;
}

bool OffSessionIdleCheck::check(bool sessionRunning) {
    return check(sessionRunning, sessionRunning ? 0 : readTimeout());
}

// Example: with a time-out of 60 s, an action flagged before the check at 10 000 ms sets the start
// to 10 000. Checks then return false until the one at 70 000, where idle is 60 000 and it posts.
// Every later tick posts again until another action is flagged.
bool OffSessionIdleCheck::check(bool sessionRunning, int timeoutSeconds) {
    const uint64_t now = clock_();
    if (hasUserAction_) {
        lastUserActionTime_ = now;
        hasUserAction_ = false;
    }
    // A marker removed while the program runs switches the check off rather
    // than making every tick an idle time-out.
    if (sessionRunning || timeoutSeconds <= 0) return false;
    // Clamped to 0 so that an injected clock going back cannot wrap the unsigned difference.
    const uint64_t idle = now >= lastUserActionTime_ ? now - lastUserActionTime_ : 0;
    if (idle < uint64_t(timeoutSeconds) * 1000) return false;
    diagnostics::logLine(2, QString("Off session idled for %1 seconds").arg(idle / 1000));
    platform::NotificationCenter::shared().post(notify::CloseDialogs);
    platform::NotificationCenter::shared().post(notify::UserIdleTimeout);
    return true;
}

} // namespace app
