/*
 * Turns SIGTERM, SIGINT and SIGHUP into an ordinary QCoreApplication::quit through a self-pipe.
 * The handler writes the signal number as one byte, and a QSocketNotifier on the read end quits
 * from the event loop. Only one instance can hold the pipe, and the destructor restores the
 * default handlers before closing it.
 */
#include "app/QuitSignals.h"

#include "diagnostics/ConnectionLog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace app {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signo) {
    const char byte = char(signo);
    // Async-signal-safe; a full pipe already holds a request to quit.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // Non-blocking, so neither the handler's write nor the drain loop's read can block.
    // Close-on-exec keeps child processes from inheriting the ends. A second instance finds the
    // pipe taken and installs nothing.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        diagnostics::logLine(2, "Quit signals: cannot create the pipe; signals end the program at once");
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] {
        char buffer[16];
        int signo = 0;
        // Drains the pipe so that several queued signals cause a single quit; the last byte read
        // is the signal that gets logged.
        for (ssize_t n; (n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0;) signo = buffer[n - 1];
        diagnostics::logLine(2, QString("Signal %1 received, quitting").arg(signo));
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    // Handlers return to the default before the pipe closes, so a late signal never writes to a
    // closed descriptor.
    for (int signo : kSignals) ::sigaction(signo, &dflt, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace app
