#pragma once
// The HTTP proxy a relay connection goes through. The session library sits
// below the cloud code that looks the system's proxy up, so the application
// installs a source that asks it; the default source knows of no proxy.

#include <QString>

namespace session {

struct RelayProxy {
    bool useProxy = false;
    QString server;
    int port = 0;
    // Empty when the proxy takes no credentials. The password never reaches
    // the log.
    QString user;
    QString password;
};

class RelayProxySource {
public:
    virtual ~RelayProxySource() = default;

    // Called on a connection's set-up thread before each relay set-up; it may
    // block for the look-up (the platform's proxy and password-store waits).
    virtual RelayProxy autoProxy() = 0;

    // The source every new connection uses; never null. Installing nullptr
    // returns to the default. The source must outlive the connections.
    static RelayProxySource& shared();
    static void setShared(RelayProxySource* source);
};

} // namespace session
