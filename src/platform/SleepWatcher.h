#pragma once
// Tells its owner that the computer is about to sleep, early enough to close
// network sessions cleanly: it holds a "delay" sleep inhibitor of the login
// manager (logind), reports its PrepareForSleep signal on the main thread and
// then lets the sleep go ahead by giving the inhibitor back. After the wake-up
// it takes a new one. Without a login manager (no system bus, a container)
// it logs once and stays quiet.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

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

private slots:
    void prepareForSleep(bool start);

private:
    void takeInhibitor();

    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
    bool watching_ = false;
};

} // namespace platform
