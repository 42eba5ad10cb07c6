#pragma once
// Puts the pieces of a session together for the running application: the
// connection manager gets its session windows (veskStreamWindow), its error
// alerts and its sleep notice; the application delegate gets the manager, so
// that a launch URL or a saved computer opens a session; relay connections
// get the system's proxy.
//
// Main thread only. The delegate must outlive the wiring.

#include "app/AppServices.h"
#include "app/CloudRelayProxySource.h"
#include "platform/NotificationCenter.h"
#include "session/ConnectionManager.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

namespace platform {
class SleepWatcher;
}
namespace sessionwindow {
class veskStreamWindow;
}

namespace app {

class vesk_playerAppDelegate;

class ConnectionWiring : public QObject, private session::ConnectionManagerDelegate, private SessionLauncher {
    Q_OBJECT
public:
    struct Options {
        // Watch the login manager for sleep (the application does; tests
        // drive prepareForSleep themselves or hand in their own bus).
        bool watchSleep = true;
    };

    explicit ConnectionWiring(vesk_playerAppDelegate& delegate, Options options, QObject* parent = nullptr);
    explicit ConnectionWiring(vesk_playerAppDelegate& delegate, QObject* parent = nullptr)
        : ConnectionWiring(delegate, Options{}, parent) {}
    ~ConnectionWiring() override;
    ConnectionWiring(const ConnectionWiring&) = delete;
    ConnectionWiring& operator=(const ConnectionWiring&) = delete;

    session::ConnectionManager& manager() { return *manager_; }
    // The session windows that are open now.
    QList<sessionwindow::veskStreamWindow*> sessionWindows() const;
    // Error alerts the user has not dismissed yet.
    int openErrorMessages() const { return openErrors_; }
    // "SaveRecordNotification": the record's security code goes into the
    // saved computer with the same uid (else address and port), which is
    // saved; false when there is none or saving failed.
    bool saveRecordCode(const session::ConnectionRecord& record);

private:
    // SessionLauncher: launch links and saved computers from the delegate.
    bool addConnection(const session::ConnectionRecord& record) override;
    int getCurrentConnectionCount() const override;
    bool messagePending() const override { return openErrors_ > 0; }

    // session::ConnectionManagerDelegate
    session::SessionWindowDelegate* createSessionWindow(const QString& key,
                                                        const session::ConnectionRecord& record) override;
    void showSessionWindow(session::SessionWindowDelegate* window, const QString& title) override;
    void hideSessionWindow(session::SessionWindowDelegate* window) override;
    void closeSessionWindow(session::SessionWindowDelegate* window) override;
    bool showConnectionError(const QString& key, int code, int messageIndex, const QString& message,
                             std::function<void()> dismissed) override;
    void connectionEnded(const QString& key) override;
    void showError(const QString& key, int code, int messageIndex, const QString& message,
                   std::function<void()> dismissed);

    vesk_playerAppDelegate& delegate_;
    // Offline: every record is probed and connected on the LAN.
    session::ConnectionProbeAgent offlineAgent_;
    CloudRelayProxySource proxySource_;
    std::unique_ptr<session::ConnectionManager> manager_;
    std::unique_ptr<platform::SleepWatcher> sleepWatcher_;
    QList<QPointer<sessionwindow::veskStreamWindow>> windows_;
    int openErrors_ = 0;
    platform::ObserverGuard saveRecordObserver_;
};

} // namespace app
