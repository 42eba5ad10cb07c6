/*
 * This turns the options into an openssl s_server command line on loopback and hands it to
 * PeerProcess::start. Without openssl on PATH, it returns null and puts the reason in error.
 */
#include "support/peers/OpenSslServer.h"

namespace testpeers {

std::unique_ptr<PeerProcess> startOpenSslServer(const OpenSslServerOptions& o, QString* error) {
    const QString tool = findTool("openssl");
    if (tool.isEmpty()) {
        if (error) *error = missingToolMessage("openssl");
        return nullptr;
    }
    const int port = o.port ? o.port : freeLoopbackPort();
    QStringList args{"s_server", "-accept", QString("127.0.0.1:%1").arg(port), "-cert", o.cert.cert, "-key",
                     o.cert.key, "-naccept", "1000"};
    if (o.reverseEcho) args << "-rev";
    else args << "-quiet";
    // TLS 1.0 needs its old ciphers and signatures, which the default security level forbids.
    if (o.tls10Only) args << "-tls1" << "-cipher" << "DEFAULT@SECLEVEL=0";
    return PeerProcess::start(tool, args, port, error);
}

} // namespace testpeers
