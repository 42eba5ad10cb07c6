#pragma once
// Relay connections ask the system's proxy configuration (and the password
// store for its credentials) through the cloud library's proxy look-up.

#include "session/RelayProxySource.h"

namespace app {

class CloudRelayProxySource : public session::RelayProxySource {
public:
    session::RelayProxy autoProxy() override;
};

} // namespace app
