/*
 * These helpers run external peer programs for tests and wait until each one listens on a loopback
 * port. start() writes merged stdout and stderr to a log in a fresh sandbox folder, so failures
 * and output() can quote what the peer printed. Destroying a PeerProcess stops it, first with
 * terminate and then with kill.
 */
#include "support/peers/PeerProcess.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testpeers {

QString findTool(const QString& name) { return QStandardPaths::findExecutable(name); }

QString missingToolMessage(const QString& name) {
    return QString("%1 is not installed (not found in PATH); scripts/setup.sh installs it").arg(name);
}

// Binding port 0 lets the kernel choose a port, which is read back and released. It is free only
// at that moment, and 0 means no port was found.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A new connection is tried every 50 ms until one succeeds or time runs out, and each socket is
// closed at once.
bool waitForPort(int port, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return true;
        QThread::msleep(50);
    }
    return false;
}

std::unique_ptr<PeerProcess> PeerProcess::start(const QString& program, const QStringList& args, int port,
                                                QString* error, const QString& workDir) {
    std::unique_ptr<PeerProcess> peer(new PeerProcess);
    peer->port_ = port;
    peer->outputFile_ = testsupport::freshDir("peer-output") + "/" + QFileInfo(program).fileName() + ".log";
    peer->process_ = std::make_unique<QProcess>();
    peer->process_->setProcessChannelMode(QProcess::MergedChannels);
    peer->process_->setStandardOutputFile(peer->outputFile_);
    peer->process_->setStandardInputFile(QProcess::nullDevice());
    if (!workDir.isEmpty()) peer->process_->setWorkingDirectory(workDir);
    peer->process_->start(program, args);
    // fail quotes the peer's output so far. Returning nullptr destroys peer, and its destructor
    // stops the process.
    auto fail = [&](const QString& why) {
        if (error) *error = why + "\n--- " + program + " " + args.join(' ') + " said:\n" + peer->output();
        return nullptr;
    };
    if (!peer->process_->waitForStarted(10000)) return fail("could not start");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Each round tries the port for 100 ms and then checks whether the process has exited. A peer
    // that dies fails at once rather than after the 15 s limit.
    while (!waitForPort(port, 100)) {
        if (peer->process_->waitForFinished(10)) return fail("exited before accepting connections");
        if (std::chrono::steady_clock::now() > until) return fail("port never accepted connections");
    }
    return peer;
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::isRunning() const { return process_ && process_->state() != QProcess::NotRunning; }

QString PeerProcess::output() const {
    QFile f(outputFile_);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

// This gives the exit code after a normal exit. It gives -1 when nothing was started, after a
// crash exit, or when the process had to be killed.
int PeerProcess::stop() {
    if (!process_) return -1;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
            return -1;
        }
    }
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

} // namespace testpeers
