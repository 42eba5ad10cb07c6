#include "diagnostics/ConnectionLog.h"

#include "diagnostics/LogFileOps.h"
#include "platform/LogSecrets.h"
#include "platform/MainThread.h"
#include "platform/MarkerFiles.h"
#include "platform/PlatformLog.h"
#include "platform/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace diagnostics {

namespace {

// A line logged while this thread is already inside the log (a folder lookup
// that reports a problem through the platform sink, say) goes to the console
// instead of deadlocking on the writer lock or recursing.
thread_local bool tInsideLog = false;

struct InsideLog {
    InsideLog() { tInsideLog = true; }
    ~InsideLog() { tInsideLog = false; }
};

QString joined(const QString& folder, const char* name) {
    return QDir::cleanPath(folder + QLatin1Char('/') + QLatin1String(name));
}

bool envSwitch(const char* name) {
    const QByteArray v = qgetenv(name);
    return v == "1" || v.compare("yes", Qt::CaseInsensitive) == 0 || v.compare("true", Qt::CaseInsensitive) == 0;
}

} // namespace

ConnectionLog::ConnectionLog(const QString& folder, const Limits& limits)
    : folder_(folder),
      limits_(limits),
      isDebugMode_(platform::markers::exists(QString::fromLatin1(kDebugMarker))),
      productID_(productIdFor(QString::fromLatin1(kBundleIdentifier))) {
    qalog_ = envSwitch("FIELDDESK_LOG_CONSOLE");
}

ConnectionLog::~ConnectionLog() = default;

std::shared_ptr<ConnectionLog> ConnectionLog::create(const QString& folder, const Limits& limits) {
    return std::shared_ptr<ConnectionLog>(new ConnectionLog(folder, limits));
}

std::shared_ptr<ConnectionLog> ConnectionLog::create(const QString& folder) { return create(folder, Limits{}); }

ConnectionLog& ConnectionLog::getRootLog() {
    // Never destroyed: threads may still log while static objects go away at exit.
    static std::shared_ptr<ConnectionLog>* const root = [] {
        auto* holder = new std::shared_ptr<ConnectionLog>(create(QString()));
        platform::setLogSink([](int level, const QString& line) { justToDebugConsole(level, line); });
        return holder;
    }();
    return **root;
}

void ConnectionLog::justToDebugConsole(int level, const QString& logMessage) {
    ConnectionLog& root = getRootLog();
    if (root.qalog_) writeToConsole(logMessage);
    root.pushlog(level, logMessage);
}

void ConnectionLog::debugConsoleWithKey(const QString& key, const QString& logMessage) {
    ConnectionLog& root = getRootLog();
    if (root.qalog_) writeToConsole(QStringLiteral("Connection %1: %2").arg(key, logMessage));
    root.pushlog(2, logMessage);
}

void ConnectionLog::setSwitch(bool on) { getRootLog().logSwitch_ = on; }
bool ConnectionLog::getSwitch() { return getRootLog().logSwitch_; }

void ConnectionLog::writeToConsole(const QString& text) {
    QByteArray bytes = platform::secrets::hideIn(text).toUtf8();
    if (!bytes.endsWith('\n')) bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
}

QString ConnectionLog::logFolder() const {
    if (folder_.isEmpty()) return platform::xdg::logsDir();
    return platform::xdg::ensureDir(folder_) ? folder_ : QString();
}

void ConnectionLog::pushlog(int level, const QString& logMessage) {
    if (level >= 3 && !isDebugMode_) return;
    writeLogData(formatLine(QDateTime::currentDateTime(), platform::secrets::hideIn(logMessage)));
}

bool ConnectionLog::writeLogData(const QString& line) {
    if (tInsideLog) {
        writeToConsole(line);
        return false;
    }
    InsideLog inside;
    const QString folder = logFolder();
    if (folder.isEmpty()) {
        writeToConsole(QStringLiteral("no log document"));
        return false;
    }
    const QString path = joined(folder, kLogName);
    const QByteArray bytes = line.toUtf8();

    std::lock_guard lock(writeMutex_);
    // One open for both cases: appending to an existing log, or creating it
    // with this line as its whole content. Read access is for the rotation copy.
    const int fd = logfiles::openRegular(path, O_RDWR | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    checkAndBackupLogFile(fd, path, folder);
    const bool ok = logfiles::writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    logfiles::closeFd(fd);
    return ok;
}

void ConnectionLog::checkAndBackupLogFile(int logFd, const QString& logFile, const QString& docPath) {
    Q_UNUSED(logFile);
    if (backupInProgress_) return;
    const std::int64_t size = logfiles::sizeOf(logFd);
    const QString tmpPath = joined(docPath, kTmpName);
    if (logfiles::isRegularFile(tmpPath)) {
        // Left over from a rotation whose merge never ran.
        backupInProgress_ = true;
        backupLogFileOnMainThread();
        return;
    }
    if (size <= limits_.rotateSize) return;

    // O_EXCL: whatever else sits under that name (a folder, a link) is not
    // ours to overwrite; the log is still emptied so that it stays bounded.
    const int tmpFd = logfiles::openRegular(tmpPath, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    if (tmpFd >= 0) {
        logfiles::appendRange(logFd, 0, size, tmpFd);
        logfiles::closeFd(tmpFd);
        backupInProgress_ = true;
        backupLogFileOnMainThread();
    }
    if (::ftruncate(logFd, 0) != 0) {
        // Nothing better to do: the next line tries again.
    }
}

void ConnectionLog::backupLogFileOnMainThread() {
    std::weak_ptr<ConnectionLog> weak = weak_from_this();
    platform::runOnMainAfter(limits_.mergeDelayMs, [weak] {
        if (auto self = weak.lock()) self->backupLogFile();
    });
}

void ConnectionLog::backupLogFile() {
    const QString folder = [this] {
        InsideLog inside;
        return logFolder();
    }();
    if (folder.isEmpty()) {
        writeToConsole(QStringLiteral("no log document"));
        // Let a later line start a new rotation instead of blocking them for good.
        backupInProgress_ = false;
        return;
    }
    const QString tmpPath = joined(folder, kTmpName);
    const QString bakPath = joined(folder, kBakName);
    const QString bakTmpPath = joined(folder, kBakTmpName);

    {
        std::lock_guard lock(historyMutex_);
        if (QFile::exists(bakTmpPath)) QFile::remove(bakTmpPath);
        shrinkFileSize(tmpPath);
        if (logfiles::isRegularFile(bakPath)) shrinkFileSize(bakPath);

        // Created 0600: the history holds the same lines as the log.
        const int bakFd = logfiles::openRegular(bakPath, O_WRONLY | O_APPEND | O_CREAT);
        const int tmpFd = logfiles::openRegular(tmpPath, O_RDONLY);
        if (bakFd >= 0 && tmpFd >= 0) {
            logfiles::appendRange(tmpFd, 0, logfiles::sizeOf(tmpFd), bakFd);
            ::fsync(bakFd);
        }
        logfiles::closeFd(tmpFd);
        logfiles::closeFd(bakFd);

        shrinkFileSize(bakPath);
        QFile::remove(tmpPath);
    }
    backupInProgress_ = false;
}

bool ConnectionLog::shrinkFileSize(const QString& path) const {
    const int fd = logfiles::openRegular(path, O_RDWR);
    if (fd < 0) return false;
    const bool ok = logfiles::keepTail(fd, limits_.historyCap);
    logfiles::closeFd(fd);
    return ok;
}

void ConnectionLog::removeLogFile() {
    const QString folder = logFolder();
    if (folder.isEmpty()) return;
    std::lock_guard lock(writeMutex_);
    QFile::remove(joined(folder, kLogName));
}

void ConnectionLog::copyLogFilesToFolder(const QString& folder) {
    const QString from = logFolder();
    if (from.isEmpty() || folder.isEmpty()) return;
    auto copyOne = [&](const char* name) {
        const QString src = joined(from, name);
        // QFile::copy refuses an existing target, which is what we want.
        if (logfiles::isRegularFile(src)) QFile::copy(src, joined(folder, name));
    };
    {
        std::lock_guard lock(writeMutex_);
        copyOne(kLogName);
    }
    std::lock_guard lock(historyMutex_);
    copyOne(kTmpName);
    copyOne(kBakName);
}

int ConnectionLog::weekBasedYear(const QDate& date) {
    // Weeks run Sunday to Saturday and week 1 is the one holding January 1st,
    // so a week belongs to the year its Saturday falls in.
    const int sundayBased = date.dayOfWeek() % 7; // Sunday 0 ... Saturday 6
    return date.addDays(6 - sundayBased).year();
}

QString ConnectionLog::formatTime(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const int yy = ((weekBasedYear(local.date()) % 100) + 100) % 100;
    return QStringLiteral("%1-%2").arg(yy, 2, 10, QLatin1Char('0')).arg(local.toString(QStringLiteral("MM-dd HH:mm:ss.zzz")));
}

QString ConnectionLog::productIdFor(const QString& bundleIdentifier) {
    const QStringList parts = bundleIdentifier.split(QLatin1Char('.'));
    if (parts.size() < 3) return QString();
    return QStringLiteral("[%1]").arg(parts.at(2).toUpper());
}

QString ConnectionLog::formatLine(const QDateTime& when, const QString& message) const {
    return QStringLiteral("%1 %2: %3\n").arg(formatTime(when), productID_, message);
}

} // namespace diagnostics
