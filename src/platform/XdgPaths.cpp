/*
 * Builds the program's folders from XDG environment variables or home-relative defaults and
 * creates each one through ensureDir, so a getter returns either an existing folder or empty text.
 */
#include "platform/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace platform::xdg {

namespace {

QString base(const char* var, const QString& fallbackUnderHome) {
    QString v = qEnvironmentVariable(var);
    // The base-directory rules ignore relative paths.
    if (!v.isEmpty() && QDir::isAbsolutePath(v)) return v;
    // An unset, empty or relative XDG_DATA_HOME, for example, gives $HOME/.local/share.
    return QDir::homePath() + "/" + fallbackUnderHome;
}

QString made(const QString& path) { return ensureDir(path) ? path : QString(); }

} // namespace

bool ensureDir(const QString& path) {
    if (path.isEmpty()) return false;
    QDir dir(path);
    // An existing folder is accepted as it is; its mode is not changed.
    if (dir.exists()) return true;
    if (!QDir().mkpath(path)) return false;
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return true;
}

QString dataDir() { return made(base("XDG_DATA_HOME", ".local/share") + "/fielddesk"); }
QString stateDir() { return made(base("XDG_STATE_HOME", ".local/state") + "/fielddesk"); }
QString configDir() { return made(base("XDG_CONFIG_HOME", ".config") + "/fielddesk"); }

QString logsDir() {
    QString state = stateDir();
    // The check keeps a failed state folder from turning into "/Logs" at the root.
    return state.isEmpty() ? QString() : made(state + "/Logs");
}

QString runtimeDir() {
    QString v = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (v.isEmpty() || !QDir::isAbsolutePath(v)) v = QDir::tempPath();
    return made(v + "/fielddesk");
}

QString downloadsDir() {
    QString d = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (d.isEmpty()) d = QDir::homePath() + "/Downloads";
    return made(d);
}

} // namespace platform::xdg
