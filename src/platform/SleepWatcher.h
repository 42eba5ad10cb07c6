#pragma once
// Tells its owner that the computer is about to sleep, early enough to close
// network sessions cleanly: it holds a "delay" sleep inhibitor of the login
// manager (logind), reports its PrepareForSleep signal on the main thread and
// then lets the sleep go ahead by giving the inhibitor back. After the wake-up
// it takes a new one. The inhibitor is asked for without blocking, so it is
// held a moment after construction. Without a login manager (no system bus, a container)
// it logs once and stays quiet.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

class QDBusPendingCallWatcher;

namespace platform {

class SleepWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kInterface = "org.freedesktop.login1.Manager";

    // bus: where the login manager lives; the system bus in the application.
    explicit SleepWatcher(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    ~SleepWatcher() override;

    // Runs on the main thread before the sleep goes ahead.
    std::function<void()> willSleep;
    // Runs on the main thread after the wake-up.
    std::function<void()> didWake;

    bool isWatching() const { return watching_; }
    bool holdsInhibitor() const { return inhibitor_.isValid(); }
    // An inhibitor has been asked for and the answer is still out.
    bool isAskingForInhibitor() const { return asking_ != nullptr; }

private slots:
    void prepareForSleep(bool start);

private:
    void takeInhibitor();

    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
    QDBusPendingCallWatcher* asking_ = nullptr;  // a child: no answer outlives the watcher
    bool watching_ = false;
    bool sleeping_ = false;
};

} // namespace platform
