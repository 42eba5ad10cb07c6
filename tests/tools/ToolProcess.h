#pragma once
// A program of tools/ (the test streamer, the relay) run by a test: started
// with its arguments, waited for until a line of its output says it is
// ready, and stopped with SIGTERM (killed if that does not end it).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace streamertest {

class ToolProcess {
public:
    enum class Channel { Stdout, Stderr };

    // readyPattern is a regular expression with one capture group, matched
    // against each output line of the channel; nullptr on failure with the
    // reason (and the program's output) in *error.
    static std::unique_ptr<ToolProcess> start(const QString& program, const QStringList& args,
                                              const QString& readyPattern, Channel channel, QString* error);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // The capture of the ready line (the port, for the streamer).
    QString captured() const { return captured_; }
    int port() const { return captured_.toInt(); }
    bool isRunning() const;
    // SIGTERM and wait; the exit code, or -1 when it had to be killed or crashed.
    int stop();
    // Everything written to standard error so far.
    QString log() const;

private:
    ToolProcess() = default;
    std::unique_ptr<QProcess> process_;
    QString stderrFile_;
    QString captured_;
};

QString streamerProgram();
QString relayProgram();

} // namespace streamertest
