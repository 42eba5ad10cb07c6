#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

namespace {
std::atomic<bool> g_shuttingDown{false};
std::mutex g_waitMutex;
std::condition_variable g_waitCv;  // woken when a hand-off finishes or shut-down starts

struct Handoff {
    bool done = false;
};
} // namespace

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void beginShutdown() {
    {
        std::lock_guard lock(g_waitMutex);
        g_shuttingDown = true;
    }
    g_waitCv.notify_all();
}

bool isShuttingDown() { return g_shuttingDown.load(); }

void resetShutdownForTesting() { g_shuttingDown = false; }

bool runOnMain(std::function<void()> fn, bool wait) {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    if (wait && isMainThread()) {
        fn();
        return true;
    }
    if (!wait) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
        return true;
    }
    if (g_shuttingDown) return false;

    auto handoff = std::make_shared<Handoff>();
    // The queued call may run after we gave up waiting (shut-down); it then
    // still finds its state alive through the shared pointer, and the caller's
    // function object was moved into the lambda, so nothing dangles.
    QMetaObject::invokeMethod(
        app,
        [handoff, fn = std::move(fn)]() {
            if (!g_shuttingDown) fn();
            {
                std::lock_guard lock(g_waitMutex);
                handoff->done = true;
            }
            g_waitCv.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(g_waitMutex);
    g_waitCv.wait(lock, [&] { return handoff->done || g_shuttingDown.load(); });
    return handoff->done;
}

void runOnMainAfter(int delayMs, std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    // The timer must belong to the main thread, so it is created there.
    runOnMain(
        [delayMs, fn = std::move(fn)]() mutable {
            QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(fn));
        },
        false);
}

} // namespace platform
