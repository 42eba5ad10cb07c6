/*
 * These helpers work inside the sandbox folder whose path TestMain stores in
 * FIELDDESK_TEST_SANDBOX. waitUntil polls a condition while pumping Qt events. settle and runTool
 * build on it, so queued signals and child-process state changes are delivered while a test waits.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <atomic>

namespace testsupport {

QString sandboxRoot() { return qEnvironmentVariable("FIELDDESK_TEST_SANDBOX"); }

QString freshDir(const QString& hint) {
    // The atomic counter gives each call in the process its own name, even from several threads.
    // Two calls to freshDir("peer-output") give ".../peer-output-1" and then "-2".
    static std::atomic<int> counter{0};
    QString path = sandboxRoot() + "/" + hint + "-" + QString::number(++counter);
    QDir().mkpath(path);
    return path;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The condition is checked once more after the deadline, so one met during the last step
        // is not reported as a timeout.
        if (deadline.hasExpired()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void settle(int ms) { waitUntil([] { return false; }, ms); }

bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return false;
    // This waits through the event loop rather than blocking. A tool still running after 20 s is
    // killed and counts as failed.
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool xdotool(const QStringList& args) { return runTool(QStringLiteral("xdotool"), args); }

// Each entry under /proc/self/task is one thread, so this works only on Linux.
int taskCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

} // namespace testsupport
