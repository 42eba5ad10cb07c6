// fielddesk-cloud: a test cloud service for the client's API (HTTPS, XML).
#include "CloudService.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>

namespace {

// The text goes to standard error for --help as well as for errors, so a --help run writes nothing
// to standard output.
void usage() {
    std::fputs(
        "usage: fielddesk-cloud --cert FILE --key FILE [options]\n"
        "  --listen ADDR            address to listen on (default 127.0.0.1)\n"
        "  --port N                 port (default: any free one, printed on standard error)\n"
        "  --account EMAIL:PASS     an account (repeatable; UTF-8)\n"
        "  --session-password TEXT  the sessionpwd of a signed-in user\n"
        "  --shared-token TEXT      the code of shared-token answers\n"
        "  --relay-key TEXT         the zrc_key of relay answers\n"
        "  --relay-port N           the port of relay answers\n"
        "  --record FILE            append one JSON line per request\n"
        "  --fault ROUTE=FAULT      inject FAULT on every request of ROUTE (repeatable)\n"
        "  --fault-file FILE        \"ROUTE FAULT\" lines, read again at every request\n"
        "  --stall-seconds N        how long a stalled request is held (default 30)\n"
        "  --huge-bytes N           size of the huge answer (default 8 MiB)\n"
        "  --computers N            answer the list with N generated computers: in turn on the\n"
        "                           LAN, through the relay only, offline\n"
        "  --computer-lan-port P    LAN contact port of the computers on the LAN\n"
        "  --computer-dead-port P   LAN contact port of the relay-only computers\n"
        "routes: verify user reset servers relayzrc teams token service remotewake dev_uuid status any\n"
        "faults: 401 403 404 407 409 422 429 500 stall reset html nil huge bomb redirect redirect-same\n",
        stderr);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // With SIGPIPE ignored, writing to a socket the client has already closed fails with an error
    // instead of ending the process, which matters when a client drops a connection mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    cloudsvc::Options o;
    // Fixture defaults are set before parsing so the matching options can override them.
    o.fixture.sessionPassword = QStringLiteral("Sess-4f1c9a");
    o.fixture.sharedToken = QStringLiteral("SHTOK-7d2e61b0");
    o.fixture.relayKey = QStringLiteral("RK-5a5a5a5a");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // Consumes the following argument by advancing i, so the loop skips it; a missing value
        // ends the program at once with status 2.
        auto next = [&]() -> QString {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "fielddesk-cloud: %s needs a value\n", qPrintable(a));
                std::exit(2);
            }
            return args[++i];
        };
        // Numeric options use toInt or toLongLong, which give 0 for text that is not a number; for
        // --port that means any free port.
        if (a == u"--listen") o.listen = next();
        else if (a == u"--port") o.port = next().toInt();
        else if (a == u"--cert") o.certFile = next();
        else if (a == u"--key") o.keyFile = next();
        else if (a == u"--account") {
            const QString v = next();
            // Splits at the first colon, so a password may itself contain colons; colon <= 0
            // rejects both a missing colon and an empty e-mail. A repeated e-mail replaces the
            // earlier password.
            const qsizetype colon = v.indexOf(u':');
            if (colon <= 0) { usage(); return 2; }
            o.accounts.insert(v.left(colon), v.mid(colon + 1));
        } else if (a == u"--session-password") o.fixture.sessionPassword = next();
        else if (a == u"--shared-token") o.fixture.sharedToken = next();
        else if (a == u"--relay-key") o.fixture.relayKey = next();
        else if (a == u"--relay-port") o.fixture.relayPort = next().toInt();
        else if (a == u"--record") o.recordFile = next();
        else if (a == u"--fault") {
            const QString v = next();
            // The fault is everything after the first '=' and the route everything before it; a
            // value without '=' gives an empty fault name, which goes through the same faultNames
            // check. A repeated route keeps the last fault.
            const QString fault = v.section(u'=', 1);
            if (!cloudsvc::faultNames().contains(fault)) {
                std::fprintf(stderr, "fielddesk-cloud: unknown fault in %s\n", qPrintable(v));
                return 2;
            }
            o.faults.insert(v.section(u'=', 0, 0), fault);
        } else if (a == u"--fault-file") o.faultFile = next();
        else if (a == u"--stall-seconds") o.stallSeconds = next().toInt();
        else if (a == u"--huge-bytes") o.hugeBytes = next().toLongLong();
        else if (a == u"--computers") o.fixture.computers = next().toInt();
        else if (a == u"--computer-lan-port") o.fixture.lanPort = next().toInt();
        else if (a == u"--computer-dead-port") o.fixture.deadPort = next().toInt();
        else if (a == u"--help" || a == u"-h") { usage(); return 0; }
        else {
            std::fprintf(stderr, "fielddesk-cloud: unknown option %s\n", qPrintable(a));
            usage();
            return 2;
        }
    }
    // Certificate and key are checked after the loop, so they may appear anywhere among the
    // options.
    if (o.certFile.isEmpty() || o.keyFile.isEmpty()) {
        usage();
        return 2;
    }
    cloudsvc::CloudService service(o);
    QString error;
    // Exit status 1 marks a failure to listen, kept apart from status 2 for a bad command line.
    if (!service.start(&error)) {
        std::fprintf(stderr, "fielddesk-cloud: %s\n", qPrintable(error));
        return 1;
    }
    // Runs until the process is stopped; the service does all its work in event callbacks.
    return app.exec();
}
