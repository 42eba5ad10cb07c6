/*
 * Starts the relay program built with the tests on a free loopback port. It turns RelayPeerOptions
 * into the relay's command line and leaves the waiting for the port to accept to
 * PeerProcess::start.
 */
#include "support/peers/RelayPeer.h"

#include <QFileInfo>

namespace testpeers {

QString relayProgram() { return QStringLiteral(FIELDDESK_RELAY_PROGRAM); }

std::unique_ptr<PeerProcess> startRelay(const RelayPeerOptions& o, QString* error) {
    const QString program = relayProgram();
    // Checked before a port is taken, so a missing build gives this message instead of a start
    // failure.
    if (!QFileInfo(program).isExecutable()) {
        if (error) *error = program + " is missing: build the fielddesk-relay target";
        return nullptr;
    }
    const int port = freeLoopbackPort();
    QStringList args{"--listen", "127.0.0.1", "--port", QString::number(port)};
    // Without a usable certificate the relay runs with --no-tls; each key becomes its own --key
    // pair, and extraArgs go last unchanged.
    if (o.cert.ok()) args << "--cert" << o.cert.cert << "--key-file" << o.cert.key;
    else args << "--no-tls";
    for (const QString& k : o.keys) args << "--key" << k;
    args << o.extraArgs;
    return PeerProcess::start(program, args, port, error);
}

} // namespace testpeers
