#include "platform/SleepWatcher.h"

#include "platform/PlatformLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace platform {

SleepWatcher::SleepWatcher(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        log(QStringLiteral("Sleep notifications unavailable: no connection to the login manager's bus"), 2);
        return;
    }
    // Matching on the well-known name: on the system bus only the login
    // manager can own it, so nobody else can make us drop the sessions.
    watching_ = bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                             QString::fromLatin1(kInterface), QStringLiteral("PrepareForSleep"), this,
                             SLOT(prepareForSleep(bool)));
    if (!watching_) {
        log(QStringLiteral("Sleep notifications unavailable: %1").arg(bus_.lastError().message()), 2);
        return;
    }
    takeInhibitor();
}

SleepWatcher::~SleepWatcher() {
    if (watching_)
        bus_.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

void SleepWatcher::takeInhibitor() {
    if (inhibitor_.isValid() || asking_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Field Desk by Quenlo")
         << QStringLiteral("Closing remote sessions") << QStringLiteral("delay");
    // Asked without waiting: the main thread does not stop for the login
    // manager, at start-up nor after a wake-up.
    asking_ = new QDBusPendingCallWatcher(bus_.asyncCall(call, 2000), this);
    connect(asking_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        asking_ = nullptr;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
        if (reply.isError()) {
            log(QStringLiteral("No sleep delay from the login manager: %1").arg(reply.error().message()), 3);
            return;
        }
        // A sleep that began while we asked goes ahead without us; the
        // descriptor closes with the reply.
        if (sleeping_) return;
        inhibitor_ = reply.value();
    });
}

void SleepWatcher::prepareForSleep(bool start) {
    sleeping_ = start;
    if (start) {
        if (willSleep) willSleep();
        // Closing the descriptor lets the sleep go ahead.
        inhibitor_ = QDBusUnixFileDescriptor();
    } else {
        takeInhibitor();
        if (didWake) didWake();
    }
}

} // namespace platform
