/*
 * Holds off the desktop screen saver by calling SimulateUserActivity on the session D-Bus from a
 * repeating timer that is built on the main thread. The destructor deletes that timer directly
 * when it runs on the main thread, and otherwise queues the deletion.
 */
#include "media/KeepAwake.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>

#include <atomic>

namespace media {

namespace {
// The first report that finds no session bus sets this, so the log line appears once per process,
// whichever thread reports.
std::atomic<bool> g_complained{false};
}

bool KeepAwake::reportActivity() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (!g_complained.exchange(true))
            diagnostics::logLine(2, QStringLiteral("Video: no session bus, screen saver not held off"));
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("SimulateUserActivity"));
    // Fire and forget: the answer does not matter and must not stall the timer.
    return bus.send(call);
}

KeepAwake::KeepAwake(int intervalMs) {
    platform::runOnMain(
        [this, intervalMs]() {
            timer_ = new QTimer();
            timer_->setInterval(intervalMs);
            QObject::connect(timer_, &QTimer::timeout, [] { reportActivity(); });
            timer_->start();
        },
        true);
}

KeepAwake::~KeepAwake() {
    if (!timer_) return;
    // deleteLater leaves the deletion to the main thread's event loop, because a QTimer must be
    // destroyed on the thread it lives on.
    if (platform::isMainThread()) delete timer_;
    else timer_->deleteLater();
}

} // namespace media
