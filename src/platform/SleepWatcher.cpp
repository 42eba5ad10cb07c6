#include "platform/SleepWatcher.h"

#include "platform/PlatformLog.h"

#include <QDBusMessage>
#include <QDBusReply>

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
    if (inhibitor_.isValid()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Field Desk by Quenlo")
         << QStringLiteral("Closing remote sessions") << QStringLiteral("delay");
    // A short wait: the login manager answers at once or not at all.
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, 2000);
    if (!reply.isValid()) {
        log(QStringLiteral("No sleep delay from the login manager: %1").arg(reply.error().message()), 3);
        return;
    }
    inhibitor_ = reply.value();
}

void SleepWatcher::prepareForSleep(bool start) {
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
