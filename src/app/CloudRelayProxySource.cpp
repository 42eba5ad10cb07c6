#include "app/CloudRelayProxySource.h"

#include "cloud/ProxySetting.h"

namespace app {

session::RelayProxy CloudRelayProxySource::autoProxy() {
    cloud::ProxySetting setting;
    session::RelayProxy proxy;
    // A configured but unusable proxy (SOCKS, say) means a direct connection.
    if (!setting.autoProxy() || !setting.proxyAvailable() || setting.proxyServer().isEmpty() ||
        setting.proxyPort() == 0)
        return proxy;
    proxy.useProxy = true;
    proxy.server = setting.proxyServer();
    proxy.port = setting.proxyPort();
    if (setting.proxyAuth()) {
        proxy.user = setting.proxyUser();
        proxy.password = setting.proxyPWD();
    }
    return proxy;
}

} // namespace app
