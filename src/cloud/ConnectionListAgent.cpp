/*
 * Probes the computers of a list to learn whether each is online and on which path.
 * probeCloudRecords gives each computer its own thread, at most kComputersAtOnce at a time. That
 * thread runs probeInterface, which starts one thread per LAN or relay interface, limited by
 * interfaceSlots, and waits for a good answer. Every probe start adds one to
 * Shared::probingRecordsCount and every probe end takes one off, so callers can watch progress and
 * wait for the last probe. Records are read and written only under their ProbeTarget lock.
 * UDPProber broadcasts one datagram and collects the computers that answer.
 */
#include "cloud/ConnectionListAgent.h"

#include "cloud/CloudNotifications.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "transport/DiscoveryProbe.h"
#include "transport/SecureSocket.h"
#include "transport/StreamSocket.h"
#include "transport/TlsContext.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSet>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>


namespace cloud {

namespace keys = notifications;

namespace {

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a wall-clock change during a probe does not distort the logged times
// or the 0.5 s relay wait in probeInterface.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Number of probe threads alive now and the highest number seen; the static liveProbeThreads and
// peakProbeThreads read them.
std::atomic<int> g_liveThreads{0};
std::atomic<int> g_peakThreads{0};

// Counts a probe thread for its whole life.
struct ThreadCount {
    // Raises the peak only when this count is above it; a failed compare_exchange_weak reloads
    // peak, so the loop ends once the store succeeds or another thread has stored a peak at least
    // as high.
    ThreadCount() {
        const int now = ++g_liveThreads;
        int peak = g_peakThreads.load();
        while (now > peak && !g_peakThreads.compare_exchange_weak(peak, now)) {}
    }
    // The peak is never lowered here; only resetPeakProbeThreads brings it down to the live count.
    ~ThreadCount() { --g_liveThreads; }
};

void nameThread(const char* name) {
    // Linux allows 16 bytes for a thread name, counting the NUL, so snprintf cuts the name to 15
    // characters; "ConnectionListAgent - probe" becomes "ConnectionListA".
    char shortName[16] = {};
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

bool isPrivate(uint32_t hostOrder) {
    return (hostOrder >> 24) == 10 || (hostOrder >>20) == ((172u << 4) | 1) || (hostOrder >> 16) == ((192u << 8) | 168);
}

// Where the UDP probe goes: explicit targets, else the broadcast addresses of
// the interfaces the user allows.
QList<QHostAddress> udpTargets() {
    auto& prefs = platform::Preferences::shared();
    QList<QHostAddress> out;
    const QString explicitTargets = prefs.stringValue(QStringLiteral("ProbeBroadcastTargets"));
    // A non-blank ProbeBroadcastTargets replaces the interface scan entirely, even when every
    // entry is skipped and the result is empty.
    if (!explicitTargets.trimmed().isEmpty()) {
        for (const QString& t : explicitTargets.split(u',', Qt::SkipEmptyParts)) {
            QHostAddress a(t.trimmed());
            if (a.protocol() == QAbstractSocket::IPv4Protocol) out << a;
            else logLine(QStringLiteral("UDP probe target '%1' is not an IPv4 address; skipped").arg(t.trimmed()));
        }
        return out;
    }
    // Without the preference the value is "private"; "none" disables broadcasting, "all" takes
    // every interface, and any other value is a comma list of interface names.
    const QString allowed = prefs.stringValue(QStringLiteral("ProbeBroadcastInterfaces"), QStringLiteral("private")).trimmed();
    if (allowed == u"none") return out;
    const QStringList names = allowed.split(u',', Qt::SkipEmptyParts);
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, there are no targets.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Only IPv4 entries that carry a broadcast address can be used.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_broadaddr) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        // Interface address in host order; the private test looks at this address, not at the
        // broadcast address.
        const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        bool ok = false;
        if (allowed == u"all") ok = true;
        else if (allowed == u"private" || allowed.isEmpty()) ok = isPrivate(addr);
        else ok = names.contains(QString::fromLocal8Bit(i->ifa_name));
        if (!ok) continue;
        // QHostAddress takes the IPv4 address as a host-order number.
        const QHostAddress b(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
        // Two interfaces on the same subnet share a broadcast address; it is sent to once.
        if (!out.contains(b)) out << b;
    }
    freeifaddrs(list);
    return out;
}

// Places for probe threads. (A mutex and a condition variable: a release
// wakes a waiter at once.)
class Slots {
public:
    // A counting semaphore with n places; each acquire must be matched by one release.
    explicit Slots(int n) : free_(n) {}
    void acquire() {
        std::unique_lock<std::mutex> lk(m_);
        // The predicate guards against spurious wakeups; this waits without any limit.
        cv_.wait(lk, [&] { return free_ > 0; });
        --free_;
    }
    bool tryAcquireFor(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(m_);
        // Returns false when no place came free within d, and then takes nothing.
        if (!cv_.wait_for(lk, d, [&] { return free_ > 0; })) return false;
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(m_);
            ++free_;
        }
        // Notifying after the lock is dropped keeps the woken waiter from blocking at once on m_.
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int free_;
};

// One relay client context for all probes while the trusted CA file stays the
// same: loading the system's trust store costs far more than a handshake.
// The caller gets its own reference.
SSL_CTX* relayProbeContext() {
    static std::mutex lock;
    static SSL_CTX* cached = nullptr;
    static QString cachedCaFile;
    // The CA file preference is read on each call, so a change takes effect for the next probe.
    const QString caFile = platform::Preferences::shared().stringValue(
        QLatin1String(transport::TlsContext::kRelayCAFilePreference));
    std::lock_guard<std::mutex> g(lock);
    // A new context is built when there is none or when the CA file path differs from the cached
    // one.
    if (!cached || caFile != cachedCaFile) {
        SSL_CTX* fresh = transport::TlsContext::newClientContext(transport::TlsContext::Peer::Relay, true);
        // If building fails, nullptr is returned and the old context stays cached.
        if (!fresh) return nullptr;
        // Drops only the cache's reference; probes still holding their own reference keep the old
        // context alive.
        if (cached) SSL_CTX_free(cached);
        cached = fresh;
        cachedCaFile = caFile;
    }
    // The caller owns this extra reference; probeStreamerWithKey frees it when TLS setup fails and
    // otherwise hands it to its socket.
    SSL_CTX_up_ref(cached);
    return cached;
}

} // namespace

// Wraps a copy of the record in a new shared ProbeTarget.
ProbeTargetPtr makeProbeTarget(const session::ConnectionRecord& record) {
    auto t = std::make_shared<ProbeTarget>();
    t->record = record;
    return t;
}

// State held by the agent and by its probe threads through a shared_ptr, so the detached threads
// can still reach it.
struct ConnectionListAgent::Shared {
    std::mutex lock;
    std::condition_variable changed;
    // Probes in flight; starters add one under lock and decrement() takes one off.
    int64_t probingRecordsCount = 0;
    QString accountName;
    std::function<bool()> mainWindowVisible;
    Slots computerSlots{kComputersAtOnce};
    Slots interfaceSlots{kInterfaceThreadsAtOnce};
    QList<ProbeTargetPtr> records;

    void decrement() {
        {
            std::lock_guard<std::mutex> g(lock);
            --probingRecordsCount;
        }
        // Wakes the wait loop of probeCloudRecords, which also polls every 100 ms.
        changed.notify_all();
    }
};

ConnectionListAgent::ConnectionListAgent(QList<ProbeTargetPtr> records) : shared_(std::make_shared<Shared>()) {
    shared_->records = std::move(records);
}

ConnectionListAgent::~ConnectionListAgent() = default;

// Taken under the shared lock because probe threads copy the name when they build their messages.
void ConnectionListAgent::setAccountName(const QString& name) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->accountName = name;
}

// Consulted only by probeInterface calls with refresh set.
void ConnectionListAgent::setMainWindowVisible(std::function<bool()> visible) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->mainWindowVisible = std::move(visible);
}

int64_t ConnectionListAgent::probingRecordsCount() const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->probingRecordsCount;
}

int ConnectionListAgent::liveProbeThreads() { return g_liveThreads.load(); }
int ConnectionListAgent::peakProbeThreads() { return g_peakThreads.load(); }
// Starts a new peak measurement from the number of threads alive now.
void ConnectionListAgent::resetPeakProbeThreads() { g_peakThreads.store(g_liveThreads.load()); }

bool ConnectionListAgent::isRecordRelayWork(const session::ConnectionRecord& record) {
    return isRelayStatusWorking(record.relay_status);
}

QByteArray ConnectionListAgent::probeMessageFor(const session::ConnectionRecord& record) const {
    // A shared record takes its digest from its RMM flag, credential and owner, where a missing
    // credential or owner counts as an empty string. Other records use the account name, copied
    // under the lock.
    if (record.isShared)
        return createProbeMessage(sharedProbeDigest(record.isRMMSession(), record.sharedCredential.value_or(QString()),
                                                    record.sharedOwnerQNID.value_or(QString())));
    QString name;
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        name = shared_->accountName;
    }
    return createProbeMessage(accountDigest(name));
}

void ConnectionListAgent::probeCloudRecords(const QList<ProbeTargetPtr>& list, bool offline) {
    auto& center = platform::NotificationCenter::shared();
    // Posted before any probe starts.
    center.post(QLatin1String(keys::kListRecordStatus));
    // Every update and the final notification carry the same list of targets. Their records change
    // in place as probes answer.
    const QVariantMap info{{QLatin1String(keys::kProbeList), QVariant::fromValue(list)}};
    auto shared = shared_;
    {
        std::lock_guard<std::mutex> g(shared->lock);
        // This pass counts from zero; each computer started below adds one.
        shared->probingRecordsCount = 0;
    }
    // A sliding window of at most 32 computers: a slot frees as soon as one
    // computer is done, so a slow computer holds back no more than itself.
    std::vector<std::thread> threads;
    threads.reserve(size_t(list.size()));
    int64_t lastSeen = 0;
    // Posts kCloudProberUpdate when the count has fallen since the last look, meaning some
    // computer finished. The lock is released around the post so handlers can call
    // probingRecordsCount without deadlock. Example: lastSeen 5 and count 3 posts and sets
    // lastSeen 3; count 6 only sets lastSeen 6.
    auto reportDrop = [&](std::unique_lock<std::mutex>& lk) {
        if (shared->probingRecordsCount < lastSeen) {
            lastSeen = shared->probingRecordsCount;
            lk.unlock();
            logLine(QStringLiteral("%1 refresh list notification!!").arg(QLatin1String(__func__)));
            center.post(QLatin1String(keys::kCloudProberUpdate), nullptr, info);
            lk.lock();
        } else {
            lastSeen = shared->probingRecordsCount;
        }
    };
    for (const ProbeTargetPtr& target : list) {
        bool group = false;
        if (target) {
            std::lock_guard<std::mutex> g(target->lock);
            // cloudServerType 1 marks a group; groups and null targets are not probed and take no
            // slot.
            group = target->record.cloudServerType == 1;
        }
        if (group || !target) continue;
        // While all places are taken, drops are still reported every 100 ms, so listeners see
        // progress during a long wait.
        while (!shared->computerSlots.tryAcquireFor(std::chrono::milliseconds(100))) {
            std::unique_lock<std::mutex> lk(shared->lock);
            reportDrop(lk);
        }
        {
            std::unique_lock<std::mutex> lk(shared->lock);
            ++shared->probingRecordsCount;
            // lastSeen follows the increment, so a later drop is measured from the new count.
            lastSeen = shared->probingRecordsCount;
        }
        // The thread captures its own copy of shared; probeInterface takes the count down through
        // its Release guard.
        threads.emplace_back([this, shared, target] {
            {
                ThreadCount counted;
                nameThread("ConnectionListAgent - probe");
                probeInterface(target);
            }
            // The place is given back once this thread no longer counts.
            shared->computerSlots.release();
        });
    }
    {
        std::unique_lock<std::mutex> lk(shared->lock);
        // Ends once every started probe has decremented. Waking every 100 ms lets drops be
        // reported even without a notify.
        while (shared->probingRecordsCount > 0) {
            shared->changed.wait_for(lk, std::chrono::milliseconds(100));
            reportDrop(lk);
        }
    }
    // Only the per-computer threads are joined; interface threads are detached and may still be
    // running here.
    for (auto& t : threads) t.join();
    logLine(QStringLiteral("probe cloud records over!"));
    // Offline runs the UDP broadcast probe synchronously in place of posting kCloudProberOver;
    // UDPProber posts its own notification.
    if (offline) UDPProber();
    else center.post(QLatin1String(keys::kCloudProberOver), nullptr, info);
}

void ConnectionListAgent::probeRecordInBackground(const ProbeTargetPtr& target) {
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        // Counted before the thread exists, so probingRecordsCount includes this probe at once;
        // probeRecord takes it off.
        ++shared_->probingRecordsCount;
    }
    auto shared = shared_;
    std::thread([this, shared, target] {
        ThreadCount counted;
        nameThread("ConnectionListAgent - probe record");
        probeRecord(target);
    }).detach();
}

void ConnectionListAgent::probeRecord(const ProbeTargetPtr& target) {
    struct Release {
        Shared* s;
        ~Release() { s->decrement(); }
    } release{shared_.get()};
    if (!target) return;
    const session::ConnectionRecord rec = target->snapshot();
    // Addresses of three characters or fewer are not probed; the record is left unchanged.
    if (rec.address.size() <= 3) return;
    std::optional<transport::ProbeRecord::Uid> expected;
    // The expected UID is set only when the stored UID has exactly kUidSize bytes; otherwise
    // nullptr goes to veskMsgRecvProbeAck.
    if (rec.uid() && rec.uid()->size() == int(transport::ProbeRecord::kUidSize)) {
        expected.emplace();
        std::memcpy(expected->data(), rec.uid()->constData(), expected->size());
    }
    transport::ProbeRecord reply;
    bool ok = false;
    const int fd = transport::StreamConnect(rec.address, rec.port, 5);
    if (fd >= 0) {
        transport::veskMsgNewProbe(reply);
        // Success requires the whole request to be written and the ack reader to return 0.
        ok = transport::StreamWriteForDiscovery(fd, reply.data(), transport::kProbeRequestSize, 2) ==
                 transport::kProbeRequestSize &&
             transport::veskMsgRecvProbeAck(reply, fd, 2, expected ? &*expected : nullptr) == 0;
        ::close(fd);
    }
    // The socket is already closed; only the record update happens under the lock.
    std::lock_guard<std::mutex> g(target->lock);
    auto& r = target->record;
    if (ok) {
        const auto uid = reply.uid();
        const auto mac = reply.macAddress();
        r.setUid(QByteArray(reinterpret_cast<const char*>(uid.data()), qsizetype(uid.size())));
        r.setMac(QByteArray(reinterpret_cast<const char*>(mac.data()), qsizetype(mac.size())));
        r.dev_type = reply.deviceType();
        // A direct answer sets probe status 1 and leaves jingle mode.
        r.probe_status = 1;
        r.jingle_model = false;
    } else if (!r.jingle_model) {
        r.probe_status = 0;
        if (r.jingle_status) r.jingle_model = true;
    }
}

// Runs on the caller's thread. It counts the probe, then calls probeInterface without the window
// check and with kinds 3, so both LAN and relay are probed. The finished notification, whose
// object is the target, is posted after that wait ends.
void ConnectionListAgent::probeBeforeConnection(const ProbeTargetPtr& target) {
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        ++shared_->probingRecordsCount;
    }
    probeInterface(target, false, 3);
    platform::NotificationCenter::shared().post(QLatin1String(keys::kProbeBeforeConnectionFinished), target.get());
}

void ConnectionListAgent::probeInterface(const ProbeTargetPtr& target, bool refresh, int kinds) {
    // The counter goes down exactly once, whichever way this ends.
    struct Release {
        Shared* s;
        ~Release() { s->decrement(); }
    } release{shared_.get()};
    // A local copy that the detached interface threads capture.
    auto shared = shared_;
    if (!target) return;
    session::ConnectionRecord rec;
    {
        std::lock_guard<std::mutex> g(target->lock);
        // Only a record whose online flag is set is probed; rec is a snapshot taken under the lock
        // and keeps the old values after the reset below.
        if (!target->record.online) return;
        rec = target->record;
    }
    std::function<bool()> visible;
    {
        std::lock_guard<std::mutex> g(shared->lock);
        visible = shared->mainWindowVisible;
    }
    // With refresh, the probe is skipped when a visibility callback is set and returns false.
    if (refresh && visible && !visible()) {
        logLine(QStringLiteral("ignore probe interface... cause streamer window now open"));
        return;
    }
    {
        std::lock_guard<std::mutex> g(target->lock);
        auto& r = target->record;
        // Before probing, the record is marked offline with a forbidden relay, and probe status is
        // cleared unless it is 4 or 5. The interface threads set these back when they get an
        // answer.
        if (r.probe_status != 5 && r.probe_status != 4) r.probe_status = 0;
        r.relay_status = kRelayForbidden;
        r.online = false;
    }
    const auto start = Clock::now();
    // Built once and copied into every LAN thread.
    const QByteArray probe = probeMessageFor(rec);

    // What the interface threads of this computer share with it; they may
    // outlive this call.
    struct Run {
        std::mutex lock;
        std::condition_variable changed;
        int running = 0;
    };
    auto run = std::make_shared<Run>();
    auto startThread = [&](const char* name, std::function<void()> body) {
        // Waits for a place in the pool shared by every computer. running is raised before the
        // thread starts, so the wait loop cannot see 0 before the thread has run.
        shared->interfaceSlots.acquire();
        {
            std::lock_guard<std::mutex> g(run->lock);
            ++run->running;
        }
        // The name is a string literal, so keeping only its pointer is enough. After the body, the
        // thread lowers running, wakes the waiter and gives its place back.
        std::thread([shared, run, name, body = std::move(body)] {
            {
                ThreadCount counted;
                nameThread(name);
                body();
            }
            {
                std::lock_guard<std::mutex> g(run->lock);
                --run->running;
            }
            run->changed.notify_all();
            shared->interfaceSlots.release();
        }).detach();
    };

    for (const session::RecordInterface& itf : rec.interfaces) {
        // Types 0 and 1 (LAN and WLAN in CAXmlParser::contactKind's reading) get the TCP probe
        // when bit 1 of kinds is set and sessionType is not 3. Type 120 (RELAY) gets the relay
        // probe when bit 2 is set.
        if ((itf.type == 0 || itf.type == 1) && (kinds & 1) && rec.sessionType != 3) {
            startThread("ConnectionListAgent - Lan probe thread", [this, target, itf, probe, start, run] {
                const QString address = itf.address.value_or(QString());
                const QString name = target->snapshot().name;
                const auto reply = TCPProbeAddress(address, itf.port, name, probe);
                if (!reply) {
                    logLine(QStringLiteral("[Lan probe] %1 - %2:%3 [Fail]").arg(name, address).arg(itf.port));
                    return;
                }
                std::lock_guard<std::mutex> g(target->lock);
                auto& r = target->record;
                const QByteArray uid = r.uid().value_or(QByteArray());
                // The reply's UID is compared on its first uid.size() bytes with the stored UID. A
                // record without a stored UID never accepts a LAN answer.
                if (uid.isEmpty() || reply->uid.left(uid.size()) != uid) {
                    logLine(QStringLiteral("[Lan probe] %1 - %2:%3 [UUID Mismatch]").arg(name, address).arg(itf.port));
                    logLine(QStringLiteral("[Lan probe] Vivurizi uuid:%1 is not equal to list uuid:%2")
                                .arg(QString::fromLatin1(reply->uid.left(uid.size()).toHex()),
                                     QString::fromLatin1(uid.toHex())));
                    return;
                }
                // The first LAN success wins. A relay success leaves probe status at 0, so a later
                // LAN answer still replaces it.
                if (r.online && r.probe_status == 1) {
                    logLine(QStringLiteral("[Lan probe] %1 - %2:%3. [time:%4], Lan probe already succeeded, no need to "
                                           "update record.").arg(name, address).arg(itf.port).arg(secondsSince(start), 0, 'f', 4));
                    return;
                }
                r.probe_status = 1;
                r.jingle_model = false;
                // The answering interface becomes the record's address and port.
                r.address = address;
                r.port = itf.port;
                r.capability = reply->capability;
                r.pw_require = reply->pwRequire;
                r.online = true;
                logLine(QStringLiteral("[Lan probe] %1 - %2:%3 online. [time:%4], capability: %5, pw_require: %6")
                            .arg(name, address).arg(itf.port).arg(secondsSince(start), 0, 'f', 4)
                            .arg(reply->capability).arg(reply->pwRequire));
                // The waiter is woken when this thread ends (never under the record's lock).
            });
        } else if (itf.type == 120 && (kinds & 2)) {
            startThread("ConnectionListAgent - Relay probe thread", [this, target, itf, start, run] {
                // The FQDN is used when present and non-empty, else the interface address.
                const QString host = itf.fqdn.value_or(QString()).isEmpty() ? itf.address.value_or(QString())
                                                                            : *itf.fqdn;
                // TLS is used unless the marker file exists.
                const bool secure = !platform::markers::exists(QLatin1String(kPlainRelayProbeMarker));
                if (!secure)
                    logLine(QStringLiteral("%1 exists, relay probe without TLS.").arg(QLatin1String(kPlainRelayProbeMarker)));
                // The network probe runs outside the record lock; only its result is written under
                // it.
                const int code = probeStreamerWithKey(itf.key.value_or(QString()), host, itf.port, secure);
                std::lock_guard<std::mutex> g(target->lock);
                auto& r = target->record;
                logLine(QStringLiteral("[Probe relay] %1 - %2:%3, SSL=%4. [time:%5]")
                            .arg(r.name, host).arg(itf.port).arg(secure ? "YES" : "NO").arg(secondsSince(start), 0, 'f', 4));
                // relay_status is always updated, even when a LAN answer has already set the
                // record online.
                r.relay_status = code;
                if (r.online) return;
                // A busy relay and a free relay both count as online.
                if (code == kRelayBusy) {
                    logLine(QStringLiteral("[Probe relay] %1 - relay online, but src already connected.").arg(r.name));
                    r.online = true;
                } else if (code == kRelayFree) {
                    logLine(QStringLiteral("[Probe relay] %1 - relay online").arg(r.name));
                    r.online = true;
                } else {
                    logLine(QStringLiteral("[Probe relay] %1 - relay offline, status: %2").arg(r.name).arg(code));
                }
            });
        }
    }

    // Wait: a LAN answer ends the wait at once; a relay-only answer waits up
    // to 500 ms for a LAN answer (preferred) while LAN probes still run.
    // Lock order: the record's lock is never taken while run->lock is held.
    for (;;) {
        // Ends on a LAN success or when no interface thread is left. A relay-only success ends the
        // wait once 0.5 s have passed since start, not since the relay answered. Example: relay
        // online at 0.2 s with LAN still running returns at about 0.5 s; at 0.7 s it returns on
        // the next check.
        bool online, lanOnline;
        {
            std::lock_guard<std::mutex> g(target->lock);
            online = target->record.online;
            lanOnline = online && target->record.probe_status == 1;
        }
        std::unique_lock<std::mutex> lk(run->lock);
        if (lanOnline || run->running == 0) break;
        if (online && secondsSince(start) >= 0.5) break;
        // Checks every 20 ms once online and every 100 ms otherwise; an ending thread wakes it
        // sooner.
        run->changed.wait_for(lk, std::chrono::milliseconds(online ? 20 : 100));
    }
}

std::optional<AccountProbeReply> ConnectionListAgent::TCPProbeAddress(const QString& address, int port,
                                                                      const QString& recordName, const QByteArray& probe) {
    (void)recordName;
    // An empty address or a port outside 1..65535 fails before any connection.
    if (address.isEmpty() || port <= 0 || port > 65535) {
        logLine(QStringLiteral("[Lan probe] TCP address error"));
        return std::nullopt;
    }
    const int sock = transport::StreamConnect(address, port, 2);
    if (sock < 0) return std::nullopt;
    // Closes the socket on every return after a successful connect.
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{sock};
    if (transport::StreamWriteForDiscovery(sock, probe.constData(), int(probe.size()), 2) != int(probe.size())) {
        logLine(QStringLiteral("TCP send probe error"));
        return std::nullopt;
    }
    std::array<uint8_t, kAccountProbeBufferSize> buf{};
    // A reply starts with a 4-byte header that gives the body length.
    const int got = transport::StreamReadForDiscovery(sock, buf.data(), 4, 2);
    if (got != 4) {
        logLine(QStringLiteral("TCP recv probe error - HEADER %1!=%2").arg(got).arg(4));
        return std::nullopt;
    }
    // Negative means the body would not fit the buffer. The log shows bytes 2 and 3 as a
    // little-endian length: 0x10, 0x01 gives 272, checked against kAccountProbeBufferSize - 4.
    const long body = tcpProbeBodyLength(std::span<const uint8_t, 4>(buf.data(), 4));
    if (body < 0) {
        logLine(QStringLiteral("TCP recv probe error - SIZE %1 > %2")
                    .arg(int(buf[2]) | (int(buf[3]) << 8)).arg(kAccountProbeBufferSize - 4));
        return std::nullopt;
    }
    // A zero-length body needs no second read.
    if (body > 0 && transport::StreamReadForDiscovery(sock, buf.data() + 4, int(body), 2) != int(body)) {
        logLine(QStringLiteral("TCP recv probe error - BODY"));
        return std::nullopt;
    }
    AccountProbeReply reply;
    // The header and body are parsed together as one span.
    const ProbeReplyError e = parseTcpProbeReply(std::span<const uint8_t>(buf.data(), size_t(4 + body)), reply);
    if (e != ProbeReplyError::None) {
        logLine(QStringLiteral("TCP recv probe error - %1").arg(QLatin1String(probeReplyErrorName(e))));
        return std::nullopt;
    }
    return reply;
}

int ConnectionListAgent::probeStreamerWithKey(const QString& key, const QString& relay, int port, bool secure) {
    QString why;
    bool serverKey = false;
    const auto sessionId = parseSessionIdFromKey(key, &why, &serverKey);
    // A key without a session id logs the parser's reason and counts as a send failure.
    if (!sessionId) {
        logLine(why);
        return kRelaySendFailed;
    }
    if (serverKey) logLine(QStringLiteral("warning: this is a server key!?"));
    const QByteArray request = "GET /api/zrc_probe.json?zrc_key_id=" + sessionId->toLatin1() + " HTTP/1.0\r\n\r\n";
    // Up to four attempts; only a 403 answer leads to another one.
    for (int attempt = 0;; ++attempt) {
        const int fd = transport::StreamConnect(relay, port, 5);
        // A failed connect ends the probe at once, without retrying.
        if (fd < 0) return kRelayUnreachable;
        transport::SecureSocket sock(fd);
        if (secure) {
            // Each TLS step runs only when the previous one succeeded, and the expected host name
            // is set before the handshake.
            transport::TlsContext::SSLInit();
            SSL_CTX* ctx = relayProbeContext();
            SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
            BIO* bio = ssl ? transport::TlsContext::newSocketBio(fd) : nullptr;
            if (bio) SSL_set_bio(ssl, bio, bio);
            int sslError = 0;
            if (!bio || !transport::TlsContext::setExpectedHost(ssl, relay) ||
                transport::TlsContext::handshake(ssl, fd, transport::TlsContext::kHandshakeSeconds, &sslError) != 1) {
                logLine(QStringLiteral("[Probe relay] TLS with %1:%2 failed: %3")
                            .arg(relay).arg(port)
                            .arg(ssl ? transport::TlsContext::verifyResultText(ssl) : QStringLiteral("no TLS session")));
                transport::TlsContext::drainErrors();
                // Frees this attempt's session and its context reference before giving up.
                if (ssl) SSL_free(ssl);
                if (ctx) SSL_CTX_free(ctx);
                sock.close();
                return kRelayUnreachable;
            }
            // From here the socket holds the session and the context reference; this path frees
            // neither itself.
            sock.attachTls(ssl, ctx);
        }
        if (sock.send(request.constData(), int(request.size()), 15) != int(request.size())) {
            sock.close();
            return kRelaySendFailed;
        }
        char head[1024] = {};
        size_t n = 0;
        bool ended = false;
        // Reads one byte at a time until the blank line that ends the headers, or until 1023
        // bytes. The last byte of head stays NUL.
        while (n < 1023) {
            if (sock.receive(head + n, 1, 15) != 1) break;
            ++n;
            if (n >= 4 && std::memcmp(head + n - 4, "\r\n\r\n", 4) == 0) {
                ended = true;
                break;
            }
        }
        sock.close();
        // A read that stopped early without the blank line fails. A full 1023-byte head without it
        // is still parsed.
        if (!ended && n < 1023) return kRelayReadFailed;
        const int status = httpGetStatusCode(head, n);
        if (status == 404) logLine(QStringLiteral("probe relay receive 404,probe ok"));
        // Every status except 403 is mapped and returned; a 404 is logged as a successful probe.
        if (status != 403) return relayProbeCodeForStatus(status);
        if (attempt == 3) return kRelayForbidden;
        // The waits after 403 are 500, 1000 and 1500 ms; a fourth 403 gives kRelayForbidden.
        const int waitMs = 500 * (attempt + 1);
        logLine(QStringLiteral("probe relay receive %1, Retry#%2 after %3ms").arg(403).arg(attempt + 1).arg(waitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
}

QList<session::ConnectionRecord> ConnectionListAgent::UDPProber() {
    auto& center = platform::NotificationCenter::shared();
    auto& prefs = platform::Preferences::shared();
    // Both ports can be overridden in the preferences, with compiled-in defaults.
    const int dstPort = prefs.intValue(QStringLiteral("ProbeUDPPort"), kUdpProbeDestinationPort);
    const int srcPort = prefs.intValue(QStringLiteral("ProbeUDPSourcePort"), kUdpProbeSourcePort);
    QList<session::ConnectionRecord> found;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // local is zeroed, so the socket binds to every local address on the source port.
    local.sin_port = htons(uint16_t(srcPort));
    // Broadcast must be allowed before sendto to a broadcast address. If any step fails, the
    // notification is posted without a list and an empty list is returned.
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (sock >= 0) ::close(sock);
        logLine(QStringLiteral("Probe UDP failed"));
        center.post(QLatin1String(keys::kUpdateUDPListRecord), nullptr, {});
        return found;
    }
    logLine(QStringLiteral("UDP socket = %1").arg(sock));
    QString name;
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        name = shared_->accountName;
    }
    // The datagram is the TCP probe message without its first 4 bytes.
    const QByteArray message = createProbeMessage(accountDigest(name)).mid(4);
    const QList<QHostAddress> targets = udpTargets();
    if (targets.isEmpty()) logLine(QStringLiteral("UDP probe: no allowed interface to broadcast on"));
    for (const QHostAddress& t : targets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(dstPort));
        to.sin_addr.s_addr = htonl(t.toIPv4Address());
        // A failed send is logged and the remaining targets are still tried.
        if (::sendto(sock, message.constData(), size_t(message.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            message.size())
            logLine(QStringLiteral("UDP send to %1 failed: %2").arg(t.toString(), QString::fromLocal8Bit(strerror(errno))));
    }
    logLine(QStringLiteral("UDP message sent"));
    // Keeps only the first valid reply from each sender address.
    QSet<quint32> seen;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // Each datagram restarts the 3 s timeout, so collection ends after 3 s without any
        // datagram.
        const int r = ::poll(&p, 1, 3000);
        if (r == 0) { logLine(QStringLiteral("UDP timeout")); break; }
        if (r < 0) { logLine(QStringLiteral("UDP select error:%1").arg(errno)); break; }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // A pending error on the socket, read with SO_ERROR, ends collection.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) { logLine(QStringLiteral("UDP getsockopt error")); break; }
        if (soErr != 0) { logLine(QStringLiteral("UDP socket error:%1").arg(soErr)); break; }
        std::array<uint8_t, 2048> dg{};
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // With MSG_TRUNC, Linux returns the datagram's full length, so a datagram longer than 2048
        // bytes is caught as a size error.
        const ssize_t n = ::recvfrom(sock, dg.data(), dg.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        AccountProbeReply reply;
        const ProbeReplyError e = size_t(n) > dg.size() ? ProbeReplyError::Size
                                                        : parseUdpProbeReply(std::span<const uint8_t>(dg.data(), size_t(n)), reply);
        if (e != ProbeReplyError::None) {
            logLine(QStringLiteral("UDP recv probe error - %1").arg(QLatin1String(probeReplyErrorName(e))));
            continue;
        }
        const quint32 sender = ntohl(from.sin_addr.s_addr);
        if (seen.contains(sender)) continue;
        seen.insert(sender);
        session::ConnectionRecord rec;
        rec.oem = reply.oem;
        rec.type = reply.osType;
        rec.pw_require = reply.pwRequire;
        rec.capability = reply.capability;
        // A reply without a name is listed under the translated word "Computer".
        rec.name = reply.name.isEmpty() ? QCoreApplication::translate("Lite", "Computer") : reply.name;
        rec.setUid(reply.uid);
        rec.dev_type = reply.devType;
        rec.setMac(reply.mac);
        // The record takes the sender's address and the constant destination port.
        rec.address = QHostAddress(sender).toString();
        rec.port = kUdpProbeDestinationPort;
        rec.probe_status = 1;
        rec.discovered = true;
        logLine(QStringLiteral("probe list records:%1 (%2)").arg(rec.name, rec.address));
        found << rec;
    }
    // Posted with the list of found records, which is also returned.
    center.post(QLatin1String(keys::kUpdateUDPListRecord), nullptr,
                {{QLatin1String(keys::kProbeList), QVariant::fromValue(found)}});
    ::close(sock);
    logLine(QStringLiteral("Probe UDP done"));
    return found;
}

} // namespace cloud
