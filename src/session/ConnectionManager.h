#pragma once
// The registry of live connections: one connectionEntry per connection key,
// each with its connection and session windows. It starts a connection for a
// record, turns connection failures into a retry or a message, closes a
// session when its window closes, and closes them all before the computer
// sleeps. Everything runs on the main thread except the probe-and-connect
// step, which runs on the entry's own worker thread and hands back to the
// main thread.
//
// The cloud steps (relay look-up, shared tokens, session-stop reports) are
// not here: signed-in records that need them go to the delegate.

#include "platform/NotificationCenter.h"
#include "session/ConnectionManagerDelegate.h"
#include "session/ConnectionRecord.h"
#include "session/connectionEntry.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace session {

class SessionHost;
class veskConnection;

// The computer-list side a connection is started with (its probe agent).
// Offline use needs nothing but didLogin() false.
class ConnectionProbeAgent {
public:
    virtual ~ConnectionProbeAgent() = default;
    virtual bool didLogin() const { return false; }
    virtual bool useCompactList() const { return false; }
};

class ConnectionManager {
public:
    static constexpr int kNormalRetryDelayMs = 5000;
    static constexpr int kRetryLimitSeconds = 120;
    static constexpr const char* kAutoReconnectMarker = "com.quenlo-client.auto-reconnect";

    // Observes its notifications from now on. delegate: windows, messages and
    // the cloud steps (nullptr: headless); it must outlive the manager.
    // host: the error table used for the manager's own failures (nullptr:
    // SessionHost::shared()).
    explicit ConnectionManager(ConnectionManagerDelegate* delegate = nullptr, SessionHost* host = nullptr);
    ~ConnectionManager();  // stops every connection
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // addConnection:withAgent: (main thread). Always true.
    bool addConnection(const ConnectionRecord& record, ConnectionProbeAgent* withAgent);
    static QString createKey(const ConnectionRecord& record);
    // removeConnection:needRefresh: true when an entry was removed.
    bool removeConnection(const QString& key, bool needRefresh);
    void removeAllConnections();
    connectionEntry* findconnectionEntry(const ConnectionRecord& record);
    connectionEntry* entryForKey(const QString& key);
    int getCurrentConnectionCount() const;

    // The computer is about to sleep: every session stops and goes away.
    void prepareForSleep();

    bool canRetryForConnection(connectionEntry& entry) const;
    void retryConnection(connectionEntry& entry, int withErrorCode);

    void postErrorNotification(int code, const QString& key, const QString& withMessage = {});

private:
    void callProbeAndConnectRecord(connectionEntry& entry, ConnectionProbeAgent* agent);
    void startICInMain(const QString& key);
    void normalRetry(const QString& key);
    void doPreConnectionError(int code, const QString& key, const QString& message);
    void doConnectionError(int code, const QString& key);
    void showErrorMessageForConnection(connectionEntry& entry, int code, const QString& message);
    void doStreamWindowClose(const QString& key, int exitCode);
    void remoteSessionStopped(const void* connection);
    void stopEntry(connectionEntry& entry, int code);
    void log(const QString& key, const QString& message) const;

    ConnectionManagerDelegate& delegate_;
    SessionHost* host_;
    mutable std::recursive_mutex lock_;
    std::map<QString, std::unique_ptr<connectionEntry>> connectionEntryDict;
    std::map<QString, ConnectionProbeAgent*> agents_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<platform::ObserverGuard> observers_;
};

} // namespace session
