// The password store when there is none: no session bus at all, or a bus that
// never answers. Each case changes this process's bus address before the first
// use of the store, so the cases run in processes of their own under CTest;
// run directly, the order in this file keeps them apart.
#include "ProxyTestSupport.h"

#include "cloud/PasswordStore.h"
#include "cloud/ProxySetting.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using cloud::PasswordStore;
using cloud::ProxySetting;
using cloudtest::logText;
using cloudtest::setEnv;

namespace {

platform::Preferences& prefs() { return platform::Preferences::shared(); }

// No bus address and nothing that could start a bus on demand.
void leaveNoSessionBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setEnv("XDG_RUNTIME_DIR", testsupport::freshDir("runtime"));
}

TEST(PasswordStoreUnavailable, NoSessionBusGivesNothingAndKeepsTheLegacyPassword) {
    leaveNoSessionBus();
    cloudtest::clearProxyEnvironment();
    cloudtest::clearProxyPreferences();

    EXPECT_EQ(PasswordStore::read("proxy:https:127.0.0.1:3128").status, PasswordStore::Status::Unavailable);
    EXPECT_FALSE(PasswordStore::write("proxy:test", "x"));

    // The look-up still finds the proxy; it just has no credentials.
    setEnv("https_proxy", "http://127.0.0.1:3128");
    ProxySetting ps;
    EXPECT_TRUE(ps.autoProxyWithSSL(true, "cloud.fielddesk.invalid", QString()));
    EXPECT_TRUE(ps.proxyAvailable());
    EXPECT_FALSE(ps.proxyAuth());
    EXPECT_TRUE(logText().contains("retrieving keychain reference for name: proxy:https:127.0.0.1:3128"));

    // A password remembered by an old build is still answered, and stays in
    // the preferences because the store cannot take it.
    const QByteArray sealed =
        transport::AES256EncryptedDataWithKey("hunter2", cloud::kDefaultProxyPasswordCipherKey).value();
    prefs().setValue(cloud::kProxyAuthKey, true);
    prefs().setValue(cloud::kProxyUserKey, "bob");
    prefs().setValue(cloud::kProxyPassKey, sealed);
    prefs().sync();
    EXPECT_EQ(ProxySetting::getSavedPWD(), "hunter2");
    EXPECT_EQ(prefs().bytesValue(cloud::kProxyPassKey), sealed);

    // Nor does a look-up without credentials forget it: the store said nothing.
    ProxySetting again;
    EXPECT_TRUE(again.autoProxyWithSSL(true, "cloud.fielddesk.invalid", QString()));
    EXPECT_EQ(ProxySetting::getSavedPWD(), "hunter2");
    EXPECT_FALSE(logText().contains("hunter2"));
}

TEST(PasswordStoreUnavailable, SilentBusTimesOutAndLaterCallsDoNotQueueBehindIt) {
    // A socket that accepts connections (the kernel's backlog) but never
    // says a word: the bus handshake waits for ever.
    const QString path = testsupport::freshDir("bus") + "/silent";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_LT(size_t(encoded.size()), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    unsetenv("DISPLAY");

    PasswordStore::setTimeoutForTesting(300);
    const PasswordStore::Answer first = PasswordStore::read("proxy:https:127.0.0.1:3128");
    EXPECT_EQ(first.status, PasswordStore::Status::Unavailable);
    EXPECT_EQ(first.error, -1);
    EXPECT_TRUE(logText().contains("no answer from the password store within 300 ms"));

    const PasswordStore::Answer second = PasswordStore::read("proxy:https:127.0.0.1:3128");
    EXPECT_EQ(second.status, PasswordStore::Status::Unavailable);
    EXPECT_TRUE(logText().contains("still has not answered an earlier request"));
    PasswordStore::setTimeoutForTesting(0);
    ::close(fd);
}

} // namespace
