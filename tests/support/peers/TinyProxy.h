#pragma once
// tinyproxy on 127.0.0.1 with its own configuration: CONNECT to any port
// (no ConnectPort lines), clients from 127.0.0.1 only, Basic credentials
// when a user is given.

#include "support/peers/PeerProcess.h"

namespace testpeers {

struct TinyProxyOptions {
    QString user;      // empty: no authentication
    QString password;  // written to the configuration as UTF-8
};

std::unique_ptr<PeerProcess> startTinyProxy(const TinyProxyOptions& options, QString* error);

} // namespace testpeers
