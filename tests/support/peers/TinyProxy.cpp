/*
 * Starts tinyproxy for proxy tests. It writes a configuration for a free loopback port into a
 * fresh sandbox folder and hands the program to PeerProcess::start, which waits until the port
 * accepts.
 */
#include "support/peers/TinyProxy.h"

#include "support/TestSupport.h"

namespace testpeers {

std::unique_ptr<PeerProcess> startTinyProxy(const TinyProxyOptions& o, QString* error) {
    const QString tool = findTool("tinyproxy");
    if (tool.isEmpty()) {
        if (error) *error = missingToolMessage("tinyproxy");
        return nullptr;
    }
    const QString dir = testsupport::freshDir("tinyproxy");
    const int port = freeLoopbackPort();
    QString conf = QString("Port %1\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 60\n"
                           "Allow 127.0.0.1\n"
                           "MaxClients 20\n"
                           "LogLevel Info\n"
                           "DisableViaHeader Yes\n")
                       .arg(port);
    if (!o.user.isEmpty()) conf += "BasicAuth " + o.user + " " + o.password + "\n";
    const QString confFile = dir + "/tinyproxy.conf";
    if (!testsupport::writeFile(confFile, conf.toUtf8())) {
        if (error) *error = "cannot write " + confFile;
        return nullptr;
    }
    // -d keeps tinyproxy in the foreground so PeerProcess can watch and kill it; the fresh folder
    // is its working directory.
    return PeerProcess::start(tool, {"-d", "-c", confFile}, port, error, dir);
}

} // namespace testpeers
