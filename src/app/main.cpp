// fielddesk: the remote-support client.
#include "app/ConnectionWiring.h"
#include "app/LaunchUrl.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "app/vesk_playerAppDelegate.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void describeProgram() {
    QCoreApplication::setApplicationName("fielddesk");
    QCoreApplication::setOrganizationName("Quenlo");
    QCoreApplication::setApplicationVersion(FIELDDESK_VERSION);
}

struct Options {
    QCommandLineOption fromUrlHandler{
        "from-url-handler", "The URL comes from the desktop's link handler: ask before connecting."};
    QCommandLineOption urlStdin{
        "url-stdin", "Read the launch URL from the first line of standard input, so that its security code "
                     "never shows in the process list."};
};

void describeOptions(QCommandLineParser& parser, const Options& options) {
    parser.setApplicationDescription("Field Desk by Quenlo, the remote-support client.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(options.fromUrlHandler);
    parser.addOption(options.urlStdin);
    parser.addPositionalArgument(
        "url", "A launch URL that opens one session, e.g. fielddesk://com.quenlo.remote?ip=192.0.2.7", "[url]");
}

// Whether the arguments ask for the help or the version text, which are
// printed without a window system.
bool wantsHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--") return false;
        if (a == "-h" || a == "--help" || a == "-?" || a == "--help-all" || a == "-v" || a == "--version")
            return true;
    }
    return false;
}

// Launch URLs whose security code was overwritten in argv, with their
// original text (kept only in this process's heap).
struct MaskedArgument {
    QString masked;
    QString original;
};

std::vector<MaskedArgument> maskSecurityCodes(int argc, char** argv) {
    std::vector<MaskedArgument> out;
    for (int i = 1; i < argc; ++i) {
        if (!std::strchr(argv[i], '?')) continue;
        const QString original = QString::fromLocal8Bit(argv[i]);
        if (app::LaunchUrl::maskSecurityCode(argv[i])) out.push_back({QString::fromLocal8Bit(argv[i]), original});
    }
    return out;
}

// The first line of standard input, at most the longest launch URL; none
// when there is none or it is longer.
std::optional<QString> readUrlFromStdin() {
    std::string line;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        line.push_back(char(c));
        if (line.size() > size_t(app::LaunchUrl::kMaxLength) * 4) return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    QString url = QString::fromUtf8(line.data(), qsizetype(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return url;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists: a peer that closes its end must give an error
    // code, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The security code of a URL given on the command line would stay
    // readable by every local user in the process list for the whole session.
    const std::vector<MaskedArgument> masked = maskSecurityCodes(argc, argv);

    describeProgram();
    Options options;
    if (wantsHelpOrVersion(argc, argv)) {
        // Printed and ended here (QCommandLineParser exits), before any
        // window system is contacted: works without a display.
        QCoreApplication core(argc, argv);
        QCommandLineParser parser;
        describeOptions(parser, options);
        parser.process(core);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Field Desk by Quenlo");

    QCommandLineParser parser;
    describeOptions(parser, options);
    parser.process(app);
    QStringList urls = parser.positionalArguments();
    if (urls.size() > 1 || (parser.isSet(options.urlStdin) && !urls.isEmpty())) {
        std::fprintf(stderr, "fielddesk: give at most one launch URL\n");
        return 64;
    }
    for (QString& url : urls)
        for (const MaskedArgument& m : masked)
            if (url == m.masked) url = m.original;
    if (parser.isSet(options.urlStdin)) {
        const std::optional<QString> url = readUrlFromStdin();
        if (!url) {
            std::fprintf(stderr, "fielddesk: --url-stdin: no launch URL on the first line of standard input\n");
            return 64;
        }
        urls << *url;
    }
    const app::LaunchMessage launch{urls.value(0), parser.isSet(options.fromUrlHandler)};
    if (!launch.url.isEmpty() && !launch.fromUrlHandler) {
        // Typed or scripted: the answer goes where it was asked. Links from
        // the desktop are explained in a message box instead.
        const app::LaunchUrlParse parsed = app::LaunchUrl::parse(launch.url);
        if (!parsed.connects()) {
            std::fprintf(stderr, "fielddesk: the launch URL is not opened: %s\n", qPrintable(parsed.error));
            return 65;
        }
    }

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
    struct PlaceholderWindows : app::ShellWindows {
        PlaceholderWindows() {
            about.setMinimumSize(480, 320);
            about.setAlignment(Qt::AlignCenter);
        }
        void showAbout() override { about.show(); }
        void closeAbout() override { about.close(); }
        void bringToFront() override {
            about.show();
            about.raise();
            about.activateWindow();
        }
        QLabel about{"Field Desk by Quenlo"};
    } windows;
    delegate.setShellWindows(&windows);

    instance.onMessage = [&delegate](const app::LaunchMessage& message) { delegate.handleLaunchMessage(message); };
    delegate.applicationWillFinishLaunching();
    if (!launch.url.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, launch] { delegate.handleLaunchMessage(launch); });
    const int status = app.exec();
    delegate.setShellWindows(nullptr);
    return status;
}
