#pragma once
// Finds out how the computers of the list can be reached right now: the
// account probe of their LAN interfaces (TCP), the relay probe of their relay
// interfaces (HTTP through the relay, TLS verified), and the UDP account probe
// broadcast on the allowed local networks. Results are written into the
// records, each under its own lock, and announced by notifications
// (ProbeNotifications.h).
//
// Bounds: at most 32 computers are probed at once and at most 32 interface
// threads run at once, so a probe of any list runs at most 64 threads. Every
// computer probe releases its place exactly once, whatever way it ends.
//
// Settings (platform::Preferences):
//   "ProbeBroadcastInterfaces"  which interfaces get the UDP probe: "private"
//                               (default: those with an address in 10/8,
//                               172.16/12 or 192.168/16), "all", "none", or a
//                               comma-separated list of interface names
//   "ProbeBroadcastTargets"     comma-separated IPv4 addresses to send the UDP
//                               probe to instead of the interfaces' broadcast
//                               addresses (tests)
//   "ProbeUDPPort", "ProbeUDPSourcePort"  ports of the UDP probe (6783, 6784)
// Marker file "com.quenlo-client.probe.plain": relay probes without TLS, for
// old relays that do not speak it.

#include "cloud/AccountProbe.h"
#include "cloud/RecordList.h"
#include "session/ConnectionRecord.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace cloud {

// One record shared between the list and the probe threads.
struct ProbeTarget {
    mutable std::mutex lock;
    session::ConnectionRecord record;

    session::ConnectionRecord snapshot() const {
        std::lock_guard<std::mutex> g(lock);
        return record;
    }
};
using ProbeTargetPtr = std::shared_ptr<ProbeTarget>;
ProbeTargetPtr makeProbeTarget(const session::ConnectionRecord& record);

class ConnectionListAgent {
public:
    static constexpr int kComputersAtOnce = 32;
    static constexpr int kInterfaceThreadsAtOnce = 32;
    static constexpr const char* kPlainRelayProbeMarker = "com.quenlo-client.probe.plain";

    explicit ConnectionListAgent(QList<ProbeTargetPtr> records = {});
    ~ConnectionListAgent();
    ConnectionListAgent(const ConnectionListAgent&) = delete;
    ConnectionListAgent& operator=(const ConnectionListAgent&) = delete;

    // The signed-in account's name (username of the account agent): its
    // digest goes into every account probe.
    void setAccountName(const QString& name);
    // Whether the main window is in front; a refresh probe is skipped while
    // it is not. Default: always.
    void setMainWindowVisible(std::function<bool()> visible);

    // The discovery probe of a manually entered computer: learns its
    // identifier, hardware address and device type. probeRecordInBackground
    // runs it on a thread of its own.
    void probeRecord(const ProbeTargetPtr& target);
    void probeRecordInBackground(const ProbeTargetPtr& target);

    // Probes every record of the list; blocks until all are done (run it on
    // a background thread). Offline mode runs the UDP probe afterwards.
    void probeCloudRecords(const QList<ProbeTargetPtr>& list, bool offline);
    void probeInterface(const ProbeTargetPtr& target) { probeInterface(target, true, 3); }
    void probeBeforeConnection(const ProbeTargetPtr& target);
    // kinds: bit 0 LAN interfaces, bit 1 relay interfaces.
    void probeInterface(const ProbeTargetPtr& target, bool refresh, int kinds);
    // The UDP account probe; also posts "updateUDPListRecordNotification".
    QList<session::ConnectionRecord> UDPProber();

    static bool isRecordRelayWork(const session::ConnectionRecord& record);
    int64_t probingRecordsCount() const;
    bool isProbing() const { return false; }
    void pause() {}

    // The single probes, open for tests.
    std::optional<AccountProbeReply> TCPProbeAddress(const QString& address, int port, const QString& recordName,
                                                     const QByteArray& probe);
    int probeStreamerWithKey(const QString& key, const QString& relay, int port, bool secure);
    QByteArray probeMessageFor(const session::ConnectionRecord& record) const;

    // Probe threads alive right now and the most seen at once (process-wide).
    static int liveProbeThreads();
    static int peakProbeThreads();
    static void resetPeakProbeThreads();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace cloud

Q_DECLARE_METATYPE(QList<cloud::ProbeTargetPtr>)
