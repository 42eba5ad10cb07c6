#pragma once
// What the connection manager asks of the application around it: session
// windows, the messages about failures, the cloud steps. The application
// (or a test) overrides what it provides; the defaults make a manager that
// works headless: no windows, failures only logged, LAN only.
//
// Every call is made on the main thread.

#include "session/ConnectionRecord.h"

#include <QString>

#include <functional>
#include <memory>

namespace session {

class ConnectionProbeAgent;
class SessionWindowDelegate;
class connectionEntry;
class veskConnection;

class ConnectionManagerDelegate {
public:
    virtual ~ConnectionManagerDelegate() = default;

    // ---- Session windows (the entries make and release them)
    // A new session window for the entry (not shown yet); nullptr: none.
    virtual SessionWindowDelegate* createSessionWindow(const QString& key, const ConnectionRecord& record) {
        (void)key; (void)record;
        return nullptr;
    }
    // Show it and bring it forward, titled with title.
    virtual void showSessionWindow(SessionWindowDelegate* window, const QString& title) { (void)window; (void)title; }
    // Hide (and pause) an extra window that shows no display now.
    virtual void hideSessionWindow(SessionWindowDelegate* window) { (void)window; }
    // The window is no longer used by the entry: close and release it.
    virtual void closeSessionWindow(SessionWindowDelegate* window);

    // ---- Connections
    // A new connection for an entry; nullptr: the cloud-brokered connection.
    virtual std::shared_ptr<veskConnection> createConnection() { return nullptr; }

    // ---- Failures
    // The message of a failure for the user: the connection key, the code,
    // the message index mapped from it, an optional text. dismissed() must
    // be called once the user has seen it (it may be called at once).
    // False when no message can be shown: the failure is only logged.
    virtual bool showConnectionError(const QString& key, int code, int messageIndex, const QString& message,
                                     std::function<void()> dismissed) {
        (void)key; (void)code; (void)messageIndex; (void)message; (void)dismissed;
        return false;
    }
    // Retries forced by the application, with their own limit in seconds;
    // 0: only the auto-reconnect marker file allows retries.
    virtual int forcedRetrySeconds() const { return 0; }

    // ---- The cloud
    // A signed-in record that is not reached on the LAN (relay or shared
    // token). False when the application cannot: error 5.
    virtual bool connectThroughCloud(connectionEntry& entry, ConnectionProbeAgent& agent) {
        (void)entry; (void)agent;
        return false;
    }
    // The end of a session the cloud had an identifier for: the record with
    // `key` set to that identifier.
    virtual void sendSessionStop(const ConnectionRecord& record) { (void)record; }

    // ---- The application
    // An entry was removed (or a removal found none) for key: a program
    // started for a launch link ends with its last session.
    virtual void connectionEnded(const QString& key) { (void)key; }

    // The delegate of a manager made without one.
    static ConnectionManagerDelegate& headless();
};

} // namespace session
