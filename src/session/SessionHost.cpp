/*
 * Gives the session library a process-wide host and the default host's answers. shared() returns
 * the host installed with setShared, or a static default when none is installed. The default host
 * counts running sessions and fills its client information with fixed values plus this machine's
 * name.
 */
#include "session/SessionHost.h"

#include "session/ConnectionRecord.h"

#include <QSysInfo>

namespace session {

namespace {
SessionHost g_defaultHost;
std::atomic<SessionHost*> g_host{nullptr};
} // namespace

SessionHost& SessionHost::shared() {
    SessionHost* host = g_host.load();
    return host ? *host : g_defaultHost;
}

void SessionHost::setShared(SessionHost* host) { g_host = host; }

void SessionHost::setSessionRunning(bool running) {
    // Each true adds one and each false removes one. Two running sessions therefore need two false
    // calls before sessionRunning reports false.
    sessionCount_ += running ? 1 : -1;
}

QVariantMap SessionHost::clientInfoDict() const {
    return {{"UUID", QString()},        {"BUNDLEID", QString()}, {"APPVERSION", QString()},
            {"DEVICEID", QString("3")}, {"UPSELLINFO", QString("0000000000000000")},
            {"USERACCOUNT", QString()}, {"OEMID", QString()},    {"EXTRAID", QString()},
            {"CLIENTHOST", computerName()}};
}

QString SessionHost::getClientDisplayName(const ConnectionRecord& record) const {
    (void)record;
    return {};
}

QString SessionHost::computerName() const {
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("Unknown") : name;
}

} // namespace session
