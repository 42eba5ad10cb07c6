/*
 * Runs a tool program under QProcess and waits until one output line matches the ready pattern,
 * keeping what the pattern's first group captured. Standard error always ends up in stderr.log in
 * a fresh folder, so log can return it at any time. stop sends SIGTERM and kills the process after
 * 15 s; the destructor kills whatever is still running.
 */
#include "tools/ToolProcess.h"

#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <csignal>

namespace streamertest {

QString streamerProgram() { return QStringLiteral(FIELDDESK_STREAMER_PROGRAM); }
QString relayProgram() { return QStringLiteral(FIELDDESK_RELAY_PROGRAM); }

std::unique_ptr<ToolProcess> ToolProcess::start(const QString& program, const QStringList& args,
                                                const QString& readyPattern, Channel channel, QString* error) {
    std::unique_ptr<ToolProcess> t(new ToolProcess);
    t->process_ = std::make_unique<QProcess>();
    t->stderrFile_ = testsupport::freshDir("tool") + "/stderr.log";
    // With stdout watched, QProcess writes stderr straight to the file; with stderr watched, it is
    // piped here and copied into the file inside the loop.
    if (channel == Channel::Stdout) t->process_->setStandardErrorFile(t->stderrFile_);
    else t->process_->setProcessChannelMode(QProcess::SeparateChannels);
    t->process_->start(program, args);
    if (!t->process_->waitForStarted(10000)) {
        if (error) *error = program + " did not start: " + t->process_->errorString();
        return nullptr;
    }
    const QRegularExpression ready(readyPattern);
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    // Polls in steps of 100 ms for at most 20 s.
    while (clock.elapsed() < 20000) {
        QProcess& p = *t->process_;
        if (channel == Channel::Stdout) {
            p.waitForReadyRead(100);
            pending += p.readAllStandardOutput();
        } else {
            p.waitForReadyRead(100);
            const QByteArray more = p.readAllStandardError();
            pending += more;
            QFile f(t->stderrFile_);
            if (f.open(QIODevice::Append)) f.write(more);
        }
        // All output so far is split and scanned again each round, so a ready line that arrived in
        // pieces matches once its pieces are in.
        for (const QByteArray& line : pending.split('\n')) {
            const auto m = ready.match(QString::fromUtf8(line));
            if (m.hasMatch()) {
                t->captured_ = m.captured(1);
                return t;
            }
        }
        // A tool that has exited cannot become ready, so the wait ends early.
        if (p.state() == QProcess::NotRunning) break;
    }
    if (error)
        *error = program + " did not get ready (" + args.join(' ') + "):\n" + QString::fromUtf8(pending) + t->log();
    return nullptr;
}

ToolProcess::~ToolProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool ToolProcess::isRunning() const { return process_->state() != QProcess::NotRunning; }

int ToolProcess::stop() {
    // Already ended: the recorded exit code, or -1 when it crashed.
    if (process_->state() == QProcess::NotRunning)
        return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    ::kill(pid_t(process_->processId()), SIGTERM);
    // Allows 15 s for a clean shutdown, then kills and returns -1.
    if (!process_->waitForFinished(15000)) {
        process_->kill();
        process_->waitForFinished(5000);
        return -1;
    }
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

QString ToolProcess::log() const { return QString::fromUtf8(testsupport::readFile(stderrFile_)); }

} // namespace streamertest
