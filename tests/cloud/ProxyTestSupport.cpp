#include "ProxyTestSupport.h"

#include "cloud/ProxySetting.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"
#include "platform/XdgPaths.h"
#include "support/TestSupport.h"

#include <cstdlib>

namespace cloudtest {

void clearProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"})
        unsetenv(name);
}

void setEnv(const char* name, const QString& value) {
    if (value.isEmpty())
        unsetenv(name);
    else
        setenv(name, value.toUtf8().constData(), 1);
}

void clearProxyPreferences() {
    auto& p = platform::Preferences::shared();
    for (const char* key : {cloud::kProxyAuthKey, cloud::kProxyUserKey, cloud::kProxyPassKey,
                            cloud::kProxyPasswordCipherKeyPreference})
        p.remove(QString::fromLatin1(key));
    p.sync();
}

QByteArray logText() {
    return testsupport::readFile(platform::xdg::logsDir() + "/" + diagnostics::ConnectionLog::kLogName);
}

} // namespace cloudtest
