/*
 * Keeps one monitor for the whole process, created on the first call to shared(), which loads the
 * platform's reachability backend on the main thread, either at once or by posting the load there.
 * Each reachability report is folded into an atomic flag that any thread can read, and
 * reachabilityChanged is emitted only when that flag flips.
 */
#include "cloud/NetworkReachability.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"

#include <QCoreApplication>

namespace cloud {

NetworkReachability& NetworkReachability::shared() {
    // The static initialiser runs once even when several threads call first. Without an
    // application object no backend is ever loaded, so the monitor keeps answering reachable with
    // hasBackend() false.
    static NetworkReachability* monitor = [] {
        auto* m = new NetworkReachability; // lives as long as the process
        if (auto* app = QCoreApplication::instance()) {
            if (platform::isMainThread()) {
                m->loadBackend();
            } else {
                // Moving the monitor to the application thread first means the connection made in
                // loadBackend delivers its update calls on the main thread.
                m->moveToThread(app->thread());
                platform::runOnMain([m] { m->loadBackend(); }, false);
            }
        }
        return m;
    }();
    return *monitor;
}

NetworkReachability::NetworkReachability() = default;

bool NetworkReachability::isHostReachable(const QString&) { return shared().isReachable(); }

bool NetworkReachability::reachableFor(QNetworkInformation::Reachability reachability) {
    return reachability != QNetworkInformation::Reachability::Disconnected;
}

void NetworkReachability::loadBackend() {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability) ||
        !QNetworkInformation::instance()) {
        diagnostics::ConnectionLog::justToDebugConsole(
            2, QStringLiteral("NetworkReachability: no network information backend; the network counts as reachable"));
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    backend_ = true;
    connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkReachability::update);
    // The current state is read at once because reachabilityChanged fires only on later changes.
    update(info->reachability());
}

void NetworkReachability::update(QNetworkInformation::Reachability reachability) {
    const bool now = reachableFor(reachability);
    // exchange hands back the previous value, so an unchanged answer neither logs nor emits:
    // starting from true, a first report of Online changes nothing.
    if (reachable_.exchange(now) == now) return;
    diagnostics::ConnectionLog::justToDebugConsole(
        2, QStringLiteral("NetworkReachability: the network is %1").arg(now ? "reachable" : "not reachable"));
    emit reachabilityChanged(now);
}

} // namespace cloud
