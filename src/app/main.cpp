// fielddesk: the remote-support client.
#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"

#include <QApplication>
#include <QLabel>

#include <csignal>

int main(int argc, char** argv) {
    // A peer that closes its end must give an error code, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName("fielddesk");
    QApplication::setApplicationDisplayName("Field Desk by Quenlo");
    QApplication::setOrganizationName("Quenlo");
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { platform::beginShutdown(); });

    diagnostics::ConnectionLog::getRootLog();
    diagnostics::logLine(2, "Field Desk started");

    QLabel window("Field Desk by Quenlo");
    window.setMinimumSize(480, 320);
    window.setAlignment(Qt::AlignCenter);
    window.show();
    return app.exec();
}
