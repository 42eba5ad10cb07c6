/*
 * Keeps one connectionEntry per connection key in a map guarded by lock_. addConnection creates
 * the entry, its connection object and its window, and a probe thread then starts it on the LAN or
 * through the cloud. Errors and window closes arrive as notifications and are handled later on the
 * main thread. There they either retry the connection or show the error, and then removeConnection
 * stops and destroys the entry. Deferred calls hold a weak copy of alive_, so any that run after
 * destruction do nothing.
 */
#include "session/ConnectionManager.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/LogSecrets.h"
#include "platform/MainThread.h"
#include "platform/MarkerFiles.h"
#include "platform/SharedExtensions.h"
#include "session/SessionHost.h"
#include "session/SessionNotifications.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskCloudLiteConnection.h"
#include "session/veskConnection.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace session {

namespace {

platform::NotificationCenter& center() { return platform::NotificationCenter::shared(); }

// An identifier as a data object prints itself: "<01020304 05060708 ...>".
QString printedAsData(const QByteArray& bytes) {
    // A space goes before every fourth byte after the first: bytes 01 02 03 04 05 print as
    // "<01020304 05>".
    QString out = QStringLiteral("<");
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += u' ';
        out += QString::asprintf("%02x", unsigned(uint8_t(bytes[i])));
    }
    return out + u'>';
}

} // namespace

// A null delegate falls back to the shared headless one, and a null host to the shared host.
ConnectionManager::ConnectionManager(ConnectionManagerDelegate* delegate, SessionHost* host)
    : delegate_(delegate ? *delegate : ConnectionManagerDelegate::headless()),
      host_(host ? host : &SessionHost::shared()) {
    std::weak_ptr<int> alive = alive_;
    // Connection failures come from set-up and receiver threads; the answer
    // runs later on the main thread and never makes the sender wait.
    observers_.emplace_back(center().addObserver(
        notify::ConnectionError, nullptr, [this, alive](const platform::Notification& n) {
            const int code = n.userInfo.value(notify::kErrorCode).toInt();
            const QString key = n.userInfo.value(notify::kKey).toString();
            platform::runOnMain([this, alive, code, key] {
                if (alive.lock()) doConnectionError(code, key);
            }, false);
        }));
    observers_.emplace_back(center().addObserver(
        notify::PreConnectionError, nullptr, [this, alive](const platform::Notification& n) {
            const int code = n.userInfo.value(notify::kErrorCode).toInt();
            const QString key = n.userInfo.value(notify::kKey).toString();
            const QString message = n.userInfo.value(notify::kMessage).toString();
            platform::runOnMain([this, alive, code, key, message] {
                if (alive.lock()) doPreConnectionError(code, key, message);
            }, false);
        }));
    observers_.emplace_back(center().addObserver(
        notify::StreamWindowClose, nullptr, [this, alive](const platform::Notification& n) {
            const QString key = n.userInfo.value(notify::kKey).toString();
            // A close notice without an exit code counts as 3, which doSessionWindowClose treats
            // as not final for non-zero session types.
            const int exitCode = n.userInfo.contains(notify::kExitCode) ? n.userInfo.value(notify::kExitCode).toInt() : 3;
            platform::runOnMain([this, alive, key, exitCode] {
                if (alive.lock()) doStreamWindowClose(key, exitCode);
            }, true);
        }));
    // The stop notice is handled on the posting thread with no alive check; remoteSessionStopped
    // takes lock_ itself.
    observers_.emplace_back(center().addObserver(
        notify::RemoteSessionStopped, nullptr,
        [this](const platform::Notification& n) { remoteSessionStopped(n.object); }));
}

// Observers go first and alive_ next, so no new callbacks arrive and queued main-thread ones
// become no-ops. lock_ is taken again by entryForKey and removeConnection on this thread while
// held here.
ConnectionManager::~ConnectionManager() {
    observers_.clear();
    alive_.reset();
    std::lock_guard lock(lock_);
    std::vector<QString> keys;
    // Keys are copied out first, because removeConnection erases from the map during the loop.
    for (const auto& [key, entry] : connectionEntryDict) keys.push_back(key);
    for (const QString& key : keys) {
        if (connectionEntry* e = entryForKey(key)) stopEntry(*e, 0);
        removeConnection(key, false);
    }
}

void ConnectionManager::log(const QString& key, const QString& message) const {
    diagnostics::ConnectionLog::debugConsoleWithKey(key, message);
}

// The identity is chosen in order: a group's sid, then a Ruxa or RMM shared token, then the uuid,
// then the printed uid. If none is present the identity is empty. The session type adds a suffix,
// so uuid "abc" with session type 2 gives "abc_file", and a chat and a full session to one
// computer get separate entries.
QString ConnectionManager::createKey(const ConnectionRecord& record) {
    QString id;
    if (record.isGroup())
        id = QString::number(record.sid);
    else if ((record.isRuxaSession() || record.isRMMSession()) && record.sharedToken)
        id = *record.sharedToken;
    else if (!record.uuid.isEmpty())
        id = record.uuid;
    else if (record.uid())
        id = printedAsData(*record.uid());
    switch (record.sessionType) {
    case 1: return id + QStringLiteral("_chat");
    case 2: return id + QStringLiteral("_file");
    case 3: return id + QStringLiteral("_cmpt");
    default: return id;
    }
}

connectionEntry* ConnectionManager::entryForKey(const QString& key) {
    std::lock_guard lock(lock_);
    auto it = connectionEntryDict.find(key);
    // The pointer is owned by the map and stays valid only until removeConnection erases that key.
    return it == connectionEntryDict.end() ? nullptr : it->second.get();
}

connectionEntry* ConnectionManager::findconnectionEntry(const ConnectionRecord& record) {
    return entryForKey(createKey(record));
}

int ConnectionManager::getCurrentConnectionCount() const {
    std::lock_guard lock(lock_);
    return int(connectionEntryDict.size());
}

// Every path returns true. A duplicate key brings the existing window forward and creates nothing
// new.
bool ConnectionManager::addConnection(const ConnectionRecord& record, ConnectionProbeAgent* withAgent) {
    std::lock_guard lock(lock_);
    center().post(notify::RefreshListPause);
    const QString key = createKey(record);
    if (connectionEntry* existing = entryForKey(key)) {
        existing->bringToFront();
        log(key, QStringLiteral("already created"));
        return true;
    }

    // The token is part of the key of shared computers, and the key is in many log lines.
    if (record.sharedToken) platform::secrets::remember(*record.sharedToken);
    log(key, QString());
    log(key, QString(56, u'-'));
    if (!record.name.isEmpty())
        log(key, QStringLiteral("Start connecting to computer: %1").arg(record.name));
    else
        log(key, QStringLiteral("Start connecting to token: %1")
                     .arg(record.sharedToken ? platform::secrets::label(*record.sharedToken) : QString()));

    auto entry = std::make_unique<connectionEntry>(key, record.copy(), delegate_);
    // The cloud-brokered connection serves every record: relay, TLS on the
    // LAN (launch links, streamers that said they speak it, and any streamer
    // whose certificate is pinned) and plain TCP for the rest.
    entry->ic = delegate_.createConnection();
    if (!entry->ic) entry->ic = std::make_shared<veskCloudLiteConnection>();
    entry->ic->setHost(host_);
    entry->ic->setEntry(entry.get());
    // The window takes the connection's key when it is bound to it (its
    // remembered state, the errors it listens for, its close notice).
    entry->ic->setSessionWindowDelegate(nullptr, key);
    // The connection is first given the key with no window, so the window can bind to it while it
    // is created. It is then bound to the new window controller.
    entry->createStreamWindow();
    entry->ic->setSessionWindowDelegate(entry->windowController, key);
    // The reference is taken before the move; the entry's address does not change when ownership
    // passes to the map.
    connectionEntry& e = *entry;
    connectionEntryDict.emplace(key, std::move(entry));

    // Without an agent the entry stays in the map and error 0 is posted. It comes back through
    // doPreConnectionError on the main thread.
    if (!withAgent) {
        log(key, QStringLiteral("agent is null"));
        postErrorNotification(0, key);
        return true;
    }
    agents_[key] = withAgent;
    // Only cloud server type 2 probes here; any other type leaves the entry created but not
    // started.
    if (e.record.cloudServerType == 2) callProbeAndConnectRecord(e, withAgent);
    return true;
}

void ConnectionManager::callProbeAndConnectRecord(connectionEntry& entry, ConnectionProbeAgent* agent) {
    // What the thread needs is read here, on the main thread: the agent and
    // the entry are main-thread objects.
    const QString key = entry.conn_key;
    const bool signedIn = agent->didLogin();
    const int deviceType = entry.record.getNetworkDeviceType();
    const bool shared = entry.record.isShared;
    const bool busy = entry.record.relay_status == -788;
    std::weak_ptr<int> alive = alive_;
    auto onMain = [this, alive, key](std::function<void(connectionEntry&)> step) {
        platform::runOnMain([this, alive, key, step = std::move(step)] {
            if (!alive.lock()) return;
            if (connectionEntry* e = entryForKey(key)) step(*e);
        }, false);
    };
    // A probe still running for this entry is cancelled and given a bounded join before a new one
    // starts.
    entry.relayConnectThread.cancel();
    entry.relayConnectThread.join(3);
    entry.relayConnectThread.start("Connection - Relay connect thread",
                                   [=, this](const std::atomic<bool>& cancelled) {
        // The signed-in check comes before the cancel check, so an offline probe starts on the LAN
        // even if cancelled.
        if (!signedIn) {
            log(key, QStringLiteral("offline mode, and connecting record with LAN"));
            onMain([this](connectionEntry& e) { startICInMain(e.conn_key); });
            return;
        }
        if (cancelled) {
            log(key, QStringLiteral("probe connect cancelled"));
            return;
        }
        // The LAN is used for type 0 when not shared. Type 120 with relay status -788 posts error
        // 4. Shared type 0 or other type 120 go through the cloud on the main thread, and a
        // failure there posts error 5. Any other type posts error 5.
        if (deviceType == 0 && !shared) {
            log(key, QStringLiteral("Connecting record with LAN"));
            onMain([this](connectionEntry& e) { startICInMain(e.conn_key); });
        } else if (deviceType == 120 && busy) {
            log(key, QStringLiteral("ZRS is busy. ZRC already connected."));
            postErrorNotification(4, key);
        } else if (deviceType == 0 || deviceType == 120) {
            if (deviceType == 120) log(key, QStringLiteral("Connecting record with relay"));
            onMain([this](connectionEntry& e) {
                auto agentIt = agents_.find(e.conn_key);
                if (agentIt == agents_.end() || !agentIt->second ||
                    !delegate_.connectThroughCloud(e, *agentIt->second))
                    postErrorNotification(5, e.conn_key);
            });
        } else {
            log(key, QStringLiteral("Unknown connection, probably offline"));
            postErrorNotification(5, key);
        }
    });
}

void ConnectionManager::startICInMain(const QString& key) {
    connectionEntry* e = entryForKey(key);
    if (!e || !e->ic) return;
    if (!e->ic->start(&e->record)) log(key, QStringLiteral("ConnectionManager: connection did not start"));
    e->started = true;
}

// The message is added only when non-empty; the notice comes back to this manager's
// PreConnectionError observer.
void ConnectionManager::postErrorNotification(int code, const QString& key, const QString& withMessage) {
    QVariantMap info{{notify::kErrorCode, code}, {notify::kKey, key}};
    if (!withMessage.isEmpty()) info.insert(notify::kMessage, withMessage);
    center().post(notify::PreConnectionError, nullptr, info);
}

// Stops the connection and window but leaves the entry in the map.
void ConnectionManager::stopEntry(connectionEntry& entry, int code) {
    if (entry.ic) entry.ic->stop(code);
    entry.stopWindow();
    entry.started = false;
}

bool ConnectionManager::removeConnection(const QString& key, bool needRefresh) {
    (void)needRefresh;
    // The entry is moved out under the lock and destroyed after it is released, so its teardown
    // runs without lock_ held.
    std::unique_ptr<connectionEntry> removed;
    bool last = false;
    {
        std::lock_guard lock(lock_);
        auto it = connectionEntryDict.find(key);
        if (it != connectionEntryDict.end()) {
            connectionEntry& e = *it->second;
            // Pending delayed calls such as a scheduled retry are cancelled before the connection
            // is stopped.
            e.cancelDelayedCalls();
            if (e.ic) {
                // Stopping ends every thread of the session with bounded
                // waits; the latch keeps a late receiver from reporting.
                e.ic->stop(0);
                e.ic->handleStreamError(0);
                e.ic->setEntry(nullptr);
            }
            e.closeWindow();
            // In the streamer's multi-session mode the record stays marked connected.
            if (!(e.ic && e.ic->streamerMultiSessionMode)) e.record.connected = false;
            center().post(notify::UpdateRecordStatus, &e.record);
            removed = std::move(it->second);
            connectionEntryDict.erase(it);
            agents_.erase(key);
            last = connectionEntryDict.empty();
        }
    }
    const bool wasRemoved = removed != nullptr;
    removed.reset();
    if (last) center().post(notify::MenuItemStreamOffState);
    // The delegate is told even when the key was not found.
    delegate_.connectionEnded(key);
    return wasRemoved;
}

// Only asks each connection to disconnect; the entries stay in the map.
void ConnectionManager::removeAllConnections() {
    std::lock_guard lock(lock_);
    for (const auto& [key, entry] : connectionEntryDict)
        if (entry->ic) entry->ic->forceDisconnect();
}

void ConnectionManager::prepareForSleep() {
    std::lock_guard lock(lock_);
    if (!connectionEntryDict.empty()) log(QString(), QStringLiteral("System will enter sleep, close all sessions."));
    std::vector<QString> keys;
    for (const auto& [key, entry] : connectionEntryDict) keys.push_back(key);
    for (const QString& key : keys) {
        if (connectionEntry* e = entryForKey(key)) stopEntry(*e, 0);
        removeConnection(key, false);
    }
}

bool ConnectionManager::canRetryForConnection(connectionEntry& entry) const {
    const int forced = delegate_.forcedRetrySeconds();
    // Retrying needs either a forced number of seconds from the delegate or the auto-reconnect
    // marker file.
    if (forced <= 0 && !platform::markers::exists(QString::fromLatin1(kAutoReconnectMarker))) return false;
    const int limit = forced > 0 ? forced : kRetryLimitSeconds;
    // Once retries have begun they go on until the limit: with a limit of 60, 61000 ms since the
    // first retry stops them.
    if (entry.retryStartTime != 0) {
        const uint32_t elapsedMs = platform::getCurrentTime() - entry.retryStartTime;
        if (elapsedMs > uint32_t(limit) * 1000u) {
            log(entry.conn_key, QStringLiteral("Retry connection for %1 secs, time's up, stop retry.").arg(limit));
            return false;
        }
        return true;
    }
    // A first retry is allowed only for a session that has started.
    return entry.ic && entry.ic->hasSessionStarted();
}

void ConnectionManager::retryConnection(connectionEntry& entry, int withErrorCode) {
    if (entry.ic) entry.ic->stop(withErrorCode);
    // At least 1 is stored, because 0 means no retry has begun and a clock reading of 0 would
    // restart the window.
    if (entry.retryStartTime == 0) entry.retryStartTime = std::max<uint32_t>(1, platform::getCurrentTime());
    entry.closeExternalDisplayWindows();
    entry.started = false;
    // The window says it is reconnecting while the retries run.
    if (entry.windowController) entry.windowController->reInitWindow(withErrorCode);
    std::weak_ptr<int> alive = alive_;
    const QString key = entry.conn_key;
    // Only the key is captured, so normalRetry looks the entry up again and does nothing if it has
    // been removed.
    entry.afterDelay(kNormalRetryDelayMs, [this, alive, key] {
        if (alive.lock()) normalRetry(key);
    });
}

void ConnectionManager::normalRetry(const QString& key) {
    connectionEntry* e = entryForKey(key);
    if (!e || !e->ic) {
        log(key, QStringLiteral("normal retry ignore"));
        return;
    }
    e->ic->setSessionWindowDelegate(e->windowController, key);
    if (e->windowController) e->windowController->setIC(e->ic.get());
    log(key, QStringLiteral("normal retry"));
    auto agentIt = agents_.find(key);
    // With the compact list, a successful cloud connect ends the retry. Otherwise the original
    // record is tried, falling back to the entry's record.
    if (agentIt != agents_.end() && agentIt->second && agentIt->second->useCompactList() &&
        delegate_.connectThroughCloud(*e, *agentIt->second))
        return;
    if (!e->ic->startWithOrigRecord()) e->ic->start(&e->record);
    e->started = true;
}

void ConnectionManager::doPreConnectionError(int code, const QString& key, const QString& message) {
    log(key, QStringLiteral("ConnectionManager: doPreConnectionError err=%1").arg(code));
    connectionEntry* e = entryForKey(key);
    if (!e) return;
    e->stopWindow();
    e->started = false;
    showErrorMessageForConnection(*e, code, message);
}

void ConnectionManager::showErrorMessageForConnection(connectionEntry& entry, int code, const QString& message) {
    entry.hideExternalWindows();
    if (canRetryForConnection(entry)) {
        retryConnection(entry, code);
        return;
    }
    const QString key = entry.conn_key;
    // The error code is turned into a message index by the host before it is shown.
    const int index = host_->mapErrCode(code, -1000);
    std::weak_ptr<int> alive = alive_;
    // The entry is removed when the error is dismissed, or at once if the delegate shows nothing.
    const bool shown = delegate_.showConnectionError(key, code, index, message, [this, alive, key] {
        if (alive.lock()) removeConnection(key, true);
    });
    if (!shown) removeConnection(key, true);
}

void ConnectionManager::doConnectionError(int code, const QString& key) {
    log(key, QStringLiteral("ConnectionManager: doConnectionError err=%1").arg(code));
    connectionEntry* e = entryForKey(key);
    if (!e) {
        log(key, QStringLiteral("ConnectionManager: doConnectionError ignore error notification "));
        return;
    }
    // A session that had shown pictures is tried again while retries are
    // allowed; code 28 asks for it outright.
    if (code == 28 || canRetryForConnection(*e)) {
        retryConnection(*e, code);
        return;
    }
    stopEntry(*e, code);
    // The connection reports the message index already mapped from its step.
    std::weak_ptr<int> alive = alive_;
    // Only codes 3 and 4 wait for the error to be dismissed; for any other code the entry is
    // removed at once and the dismissal does nothing.
    const bool waitForDismissal = code == 3 || code == 4;
    const bool shown = delegate_.showConnectionError(key, code, code, QString(), [this, alive, key, waitForDismissal] {
        if (waitForDismissal && alive.lock()) removeConnection(key, true);
    });
    if (!shown || !waitForDismissal) removeConnection(key, true);
}

void ConnectionManager::doStreamWindowClose(const QString& key, int exitCode) {
    connectionEntry* e = entryForKey(key);
    if (!e) return;
    stopEntry(*e, 0);
    // Non-zero exit codes keep the stopped entry of a session type other than 0.
    if (exitCode == 0 || e->record.sessionType == 0) removeConnection(key, true);
}

void ConnectionManager::remoteSessionStopped(const void* connection) {
    if (!connection) return;
    std::lock_guard lock(lock_);
    for (const auto& [key, e] : connectionEntryDict) {
        // The connection is matched by object identity with the pointer carried in the notice.
        if (e->ic.get() != connection) continue;
        const QString sessionID = e->ic->backendSessionID();
        if (sessionID.isEmpty()) return;
        ConnectionRecord record = e->ic->origRecord() ? e->ic->origRecord()->copy() : e->record.copy();
        record.key = sessionID;
        record.dev_type = e->ic->useLanConnMode() ? 0 : 120;
        // The backend ID is cleared before the stop is sent, so a repeated notice finds it empty
        // and returns.
        e->ic->updateBackendSessionID(QString());
        delegate_.sendSessionStop(record);
        return;
    }
}

// The default takes ownership of the window and deletes it.
void ConnectionManagerDelegate::closeSessionWindow(SessionWindowDelegate* window) { delete window; }

ConnectionManagerDelegate& ConnectionManagerDelegate::headless() {
    // A function-local static: every manager created without a delegate shares this one instance.
    static ConnectionManagerDelegate delegate;
    return delegate;
}

} // namespace session
