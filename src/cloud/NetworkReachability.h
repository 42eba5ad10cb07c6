#pragma once
// Whether the network looks usable, from the platform's network information
// (NetworkManager or GLib backends). Without a backend the state is unknown,
// which counts as reachable: a missing monitor must never block a sign-in.
// Only "disconnected" counts as unreachable; "local" and "site" do not,
// because a network whose only way out is a proxy often reports just those.

#include <QNetworkInformation>
#include <QObject>
#include <QString>

#include <atomic>

namespace cloud {

class NetworkReachability : public QObject {
    Q_OBJECT
public:
    // The process-wide monitor. The backend loads on the main thread; until it
    // has, and without one, the network counts as reachable.
    static NetworkReachability& shared();

    // Safe from any thread.
    bool isReachable() const { return reachable_.load(); }
    bool hasBackend() const { return backend_.load(); }
    // A host is reachable when the network is: the platform offers no
    // per-host answer, and an unreachable host shows up at connect time.
    static bool isHostReachable(const QString& host);

    static bool reachableFor(QNetworkInformation::Reachability reachability);

signals:
    // Emitted on the main thread when the answer of isReachable() changes.
    void reachabilityChanged(bool reachable);

private:
    NetworkReachability();
    void loadBackend();
    void update(QNetworkInformation::Reachability reachability);

    std::atomic<bool> reachable_{true};
    std::atomic<bool> backend_{false};
};

} // namespace cloud
