#pragma once
// Real peer programs for network tests (openssl s_server, tinyproxy, the
// relay): started by the test on 127.0.0.1 with a free port, waited for until
// the port accepts, and killed when the object goes away. Their output goes
// to a file in the test sandbox, shown when something fails.

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace testpeers {

// The program's full path from PATH, or an empty text.
QString findTool(const QString& name);
// The message a test fails with when a tool is missing.
QString missingToolMessage(const QString& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Connects to 127.0.0.1:port until that works or timeoutMs passes.
bool waitForPort(int port, int timeoutMs);

class PeerProcess {
public:
    // Starts program with args and waits until 127.0.0.1:port accepts.
    // nullptr on failure, with the reason (and the program's output) in *error.
    static std::unique_ptr<PeerProcess> start(const QString& program, const QStringList& args, int port,
                                              QString* error, const QString& workDir = QString());
    ~PeerProcess();  // kills the program
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    bool isRunning() const;
    // Everything the program wrote so far.
    QString output() const;
    // Stops the program now (SIGTERM, then SIGKILL); returns its exit code,
    // or -1 when it had to be killed or crashed.
    int stop();

private:
    PeerProcess() = default;
    std::unique_ptr<QProcess> process_;
    QString outputFile_;
    int port_ = 0;
};

} // namespace testpeers
