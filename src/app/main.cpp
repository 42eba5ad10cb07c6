// fielddesk: the remote-support client.
#include "app/ConnectionWiring.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "app/vesk_playerAppDelegate.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QTimer>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // Before any thread exists: a peer that closes its end must give an error
    // code, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName("fielddesk");
    QApplication::setApplicationDisplayName("Field Desk by Quenlo");
    QApplication::setOrganizationName("Quenlo");
    QApplication::setApplicationVersion(FIELDDESK_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription("Field Desk by Quenlo, the remote-support client.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption fromUrlHandler(
        "from-url-handler", "The URL comes from the desktop's link handler: ask before connecting.");
    parser.addOption(fromUrlHandler);
    parser.addPositionalArgument(
        "url", "A launch URL that opens one session, e.g. fielddesk://com.quenlo.remote?ip=192.0.2.7", "[url]");
    parser.process(app);
    if (parser.positionalArguments().size() > 1) {
        std::fprintf(stderr, "fielddesk: give at most one launch URL\n");
        return 64;
    }
    const app::LaunchMessage launch{parser.positionalArguments().value(0), parser.isSet(fromUrlHandler)};

    diagnostics::ConnectionLog::getRootLog();

    app::SingleInstance instance;
    switch (instance.claim()) {
    case app::SingleInstance::Role::Secondary: {
        const bool handed = app::SingleInstance::handOver(instance.serverName(), launch);
        if (!handed) std::fprintf(stderr, "fielddesk: the running instance did not take the request\n");
        return handed ? 0 : 1;
    }
    case app::SingleInstance::Role::Failed:
        diagnostics::logLine(2, "Another start cannot hand its launch URL to this instance");
        break;
    case app::SingleInstance::Role::Primary:
        break;
    }

    app::QuitSignals quitSignals;
    app::vesk_playerAppDelegate delegate;
    app::ConnectionWiring wiring(delegate);
    // Waiting cross-thread calls give up once the records are saved.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { platform::beginShutdown(); });

    // Stands in for the About and sign-in windows.
    QLabel about("Field Desk by Quenlo");
    about.setMinimumSize(480, 320);
    about.setAlignment(Qt::AlignCenter);
    delegate.windows.showAbout = [&about] { about.show(); };
    delegate.windows.closeAbout = [&about] { about.close(); };
    delegate.windows.bringToFront = [&about] {
        about.show();
        about.raise();
        about.activateWindow();
    };

    instance.onMessage = [&delegate](const app::LaunchMessage& message) { delegate.handleLaunchMessage(message); };
    delegate.applicationWillFinishLaunching();
    if (!launch.url.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, launch] { delegate.handleLaunchMessage(launch); });
    return app.exec();
}
