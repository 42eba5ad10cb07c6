// Proxy look-up from the environment and credentials in a real Secret Service
// (a throw-away GNOME keyring started by tests/support/with-keyring.sh).
#include "ProxyTestSupport.h"

#include "cloud/PasswordStore.h"
#include "cloud/ProxySetting.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using cloud::PasswordStore;
using cloud::ProxySetting;
using cloudtest::logText;
using cloudtest::setEnv;

namespace {

// Hosts under .invalid are never resolved by the look-up; nothing in these
// cases opens a connection.
constexpr const char* kTarget = "cloud.fielddesk.invalid";

platform::Preferences& prefs() { return platform::Preferences::shared(); }

class ProxySettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariable("FIELDDESK_TEST_KEYRING") != "1")
            GTEST_SKIP() << "needs the throw-away keyring of tests/support/with-keyring.sh";
        cloudtest::clearProxyEnvironment();
        cloudtest::clearProxyPreferences();
        ASSERT_TRUE(PasswordStore::remove(QString::fromLatin1(cloud::kRememberedProxyEntry)));
    }
    void TearDown() override {
        cloudtest::clearProxyEnvironment();
        for (const auto& [ssl, host, port] : created) ProxySetting::removeProxyCredentials(ssl, host, port);
    }

    void store(bool ssl, const QString& host, uint16_t port, const QString& user, const QString& pwd) {
        ASSERT_TRUE(ProxySetting::storeProxyCredentials(ssl, host, port, user, pwd));
        created.push_back({ssl, host, port});
    }

    static QByteArray legacySealed(const QString& password, const QByteArray& key) {
        auto sealed = transport::AES256EncryptedDataWithKey(password.toUtf8(), key);
        EXPECT_TRUE(sealed.has_value());
        return sealed.value_or(QByteArray());
    }

    struct Entry {
        bool ssl;
        QString host;
        uint16_t port;
    };
    std::vector<Entry> created;
};

struct LookupCase {
    const char* name;
    const char* httpsProxy;
    const char* httpProxy;
    const char* noProxy;
    bool ssl;
    bool answer;
    bool available;
    const char* server;
    uint16_t port;
    bool auth;
    const char* user;
    const char* password;
};

TEST_F(ProxySettingTest, LookupFollowsTheEnvironment) {
    const LookupCase cases[] = {
        {"https target takes https_proxy", "http://127.0.0.1:3128", "http://127.0.0.2:8080", "", true, true, true,
         "127.0.0.1", 3128, false, "", ""},
        {"http target takes http_proxy", "http://127.0.0.1:3128", "http://127.0.0.2:8080", "", false, true, true,
         "127.0.0.2", 8080, false, "", ""},
        {"port 65535 is not usable", "http://127.0.0.1:65535", "", "", true, true, false, "127.0.0.1", 65535, false,
         "", ""},
        {"a missing port is not usable", "http://127.0.0.1", "", "", true, true, false, "127.0.0.1", 0, false, "",
         ""},
        {"port 1 is usable", "http://127.0.0.1:1", "", "", true, true, true, "127.0.0.1", 1, false, "", ""},
        {"no_proxy host goes direct", "http://127.0.0.1:3128", "", ".fielddesk.invalid", true, true, false, "", 0,
         false, "", ""},
        {"no_proxy for another host", "http://127.0.0.1:3128", "", ".other.invalid", true, true, true, "127.0.0.1",
         3128, false, "", ""},
        {"no configuration at all", "", "", "", true, false, false, "", 0, false, "", ""},
        {"socks proxies are not used", "socks5://127.0.0.1:1080", "", "", true, true, false, "", 0, false, "", ""},
        {"credentials in the proxy URL", "http://us%40er:p%3Ass%20w0rd@127.0.0.1:3128", "", "", true, true, true,
         "127.0.0.1", 3128, true, "us@er", "p:ss w0rd"},
        {"a user name without password is no credential", "http://someone@127.0.0.1:3128", "", "", true, true, true,
         "127.0.0.1", 3128, false, "", ""},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        setEnv("https_proxy", QString::fromUtf8(c.httpsProxy));
        setEnv("http_proxy", QString::fromUtf8(c.httpProxy));
        setEnv("no_proxy", QString::fromUtf8(c.noProxy));

        ProxySetting ps;
        EXPECT_EQ(ps.autoProxyWithSSL(c.ssl, QString::fromLatin1(kTarget), QString()), c.answer);
        EXPECT_EQ(ps.ssl(), c.ssl);
        EXPECT_EQ(ps.proxyAvailable(), c.available);
        EXPECT_EQ(ps.proxyServer(), QString::fromUtf8(c.server));
        EXPECT_EQ(ps.proxyPort(), c.port);
        EXPECT_EQ(ps.proxyAuth(), c.auth);
        EXPECT_EQ(ps.proxyUser(), QString::fromUtf8(c.user));
        EXPECT_EQ(ps.proxyPWD(), QString::fromUtf8(c.password));
        if (c.auth) {
            EXPECT_EQ(ProxySetting::getSavedUser(), QString::fromUtf8(c.user));
            EXPECT_EQ(ProxySetting::getSavedPWD(), QString::fromUtf8(c.password));
        }
    }
    EXPECT_FALSE(logText().contains("p:ss w0rd"));
    EXPECT_FALSE(logText().contains("p%3Ass"));
    EXPECT_TRUE(logText().contains("proxySetting: proxy available=1 auth=1 port=3128 proxyServer=127.0.0.1"));
}

TEST_F(ProxySettingTest, ReusedObjectForgetsThePreviousProxy) {
    setEnv("https_proxy", "http://u:pw@127.0.0.1:3128");
    ProxySetting ps;
    ASSERT_TRUE(ps.autoProxyWithSSL(true, kTarget, QString()));
    ASSERT_TRUE(ps.proxyAvailable());
    setEnv("no_proxy", ".fielddesk.invalid");
    EXPECT_TRUE(ps.autoProxyWithSSL(true, kTarget, QString()));
    EXPECT_FALSE(ps.proxyAvailable());
    EXPECT_FALSE(ps.proxyAuth());
    EXPECT_TRUE(ps.proxyServer().isEmpty());
    EXPECT_TRUE(ps.proxyPWD().isEmpty());
}

TEST_F(ProxySettingTest, AutoProxyLooksUpHttpsToTheApiHost) {
    setEnv("https_proxy", "http://127.0.0.1:3128");
    setEnv("http_proxy", "http://127.0.0.2:8080");
    ProxySetting ps;
    EXPECT_TRUE(ps.autoProxy());
    EXPECT_TRUE(ps.ssl());
    EXPECT_EQ(ps.proxyServer(), "127.0.0.1");
    setEnv("no_proxy", cloud::kProductionApiHost);
    EXPECT_TRUE(ps.autoProxy());
    EXPECT_FALSE(ps.proxyAvailable());
}

TEST_F(ProxySettingTest, StoreEntryCountsOnlyForItsSchemeHostAndPort) {
    store(true, "127.0.0.1", 3128, "alice", "s3cret-https");
    store(false, "127.0.0.1", 3129, "carol", "s3cret-http");
    struct Case {
        const char* name;
        bool ssl;
        const char* proxy;
        bool auth;
        const char* user;
        const char* password;
    } const cases[] = {
        {"https entry, right port", true, "http://127.0.0.1:3128", true, "alice", "s3cret-https"},
        {"https entry, other port", true, "http://127.0.0.1:3130", false, "", ""},
        {"other host", true, "http://127.0.0.3:3128", false, "", ""},
        {"http entry is not the https one", true, "http://127.0.0.1:3129", false, "", ""},
        {"http entry for an http target", false, "http://127.0.0.1:3129", true, "carol", "s3cret-http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEnv(c.ssl ? "https_proxy" : "http_proxy", QString::fromUtf8(c.proxy));
        ProxySetting ps;
        ASSERT_TRUE(ps.autoProxyWithSSL(c.ssl, kTarget, "/api"));
        EXPECT_TRUE(ps.proxyAvailable());
        EXPECT_EQ(ps.proxyAuth(), c.auth);
        EXPECT_EQ(ps.proxyUser(), QString::fromUtf8(c.user));
        EXPECT_EQ(ps.proxyPWD(), QString::fromUtf8(c.password));
        EXPECT_EQ(ProxySetting::getSavedUser().value_or("<none>"), c.auth ? c.user : "<none>");
        EXPECT_EQ(ProxySetting::getSavedPWD().value_or("<none>"), c.auth ? c.password : "<none>");
        cloudtest::clearProxyEnvironment();
    }
    EXPECT_TRUE(logText().contains("proxySetting: get proxy server setting info in keychain."));
    EXPECT_TRUE(logText().contains("proxySetting: can't find any proxy server setting info in keychain."));
    EXPECT_FALSE(logText().contains("s3cret"));
}

TEST_F(ProxySettingTest, RememberedCredentialsOutliveTheEntryUntilALookupFindsNone) {
    store(true, "127.0.0.1", 3128, "alice", "s3cret");
    setEnv("https_proxy", "http://127.0.0.1:3128");
    {
        ProxySetting ps;
        ASSERT_TRUE(ps.autoProxyWithSSL(true, kTarget, QString()));
        ASSERT_TRUE(ps.proxyAuth());
    }
    // The password is not in the preferences, only in the store.
    EXPECT_TRUE(prefs().boolValue(cloud::kProxyAuthKey, false));
    EXPECT_EQ(prefs().stringValue(cloud::kProxyUserKey), "alice");
    EXPECT_FALSE(prefs().contains(cloud::kProxyPassKey));
    EXPECT_FALSE(QString::fromUtf8(testsupport::readFile(prefs().fileName())).contains("s3cret"));

    ASSERT_TRUE(ProxySetting::removeProxyCredentials(true, "127.0.0.1", 3128));
    EXPECT_EQ(ProxySetting::getSavedUser(), "alice");
    EXPECT_EQ(ProxySetting::getSavedPWD(), "s3cret");

    ProxySetting again;
    ASSERT_TRUE(again.autoProxyWithSSL(true, kTarget, QString()));
    EXPECT_TRUE(again.proxyAvailable());
    EXPECT_FALSE(again.proxyAuth());
    EXPECT_FALSE(ProxySetting::getSavedUser().has_value());
    EXPECT_FALSE(ProxySetting::getSavedPWD().has_value());
    EXPECT_FALSE(prefs().boolValue(cloud::kProxyAuthKey, true));
    EXPECT_EQ(PasswordStore::read(cloud::kRememberedProxyEntry).status, PasswordStore::Status::NotFound);
}

TEST_F(ProxySettingTest, LegacyPasswordIsReadMovedIntoTheStoreAndDropped) {
    struct Case {
        const char* name;
        const char* keySetting; // null: not set, the built-in default applies
        QByteArray sealingKey;
    } const cases[] = {
        {"built-in key", nullptr, QByteArray(cloud::kDefaultProxyPasswordCipherKey)},
        {"key from the setting", "AnotherKey-42", QByteArray("AnotherKey-42")},
        {"unusable setting falls back to the built-in key", "", QByteArray(cloud::kDefaultProxyPasswordCipherKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloudtest::clearProxyPreferences();
        ASSERT_TRUE(PasswordStore::remove(cloud::kRememberedProxyEntry));
        if (c.keySetting) prefs().setValue(cloud::kProxyPasswordCipherKeyPreference, QString(c.keySetting));
        prefs().setValue(cloud::kProxyAuthKey, true);
        prefs().setValue(cloud::kProxyUserKey, "bob");
        prefs().setValue(cloud::kProxyPassKey, legacySealed(QString::fromUtf8("hunt\xC3\xA9r2"), c.sealingKey));
        prefs().sync();

        EXPECT_EQ(ProxySetting::getSavedUser(), "bob");
        EXPECT_EQ(ProxySetting::getSavedPWD(), QString::fromUtf8("hunt\xC3\xA9r2"));
        EXPECT_FALSE(prefs().contains(cloud::kProxyPassKey));

        const PasswordStore::Answer moved = PasswordStore::read(cloud::kRememberedProxyEntry);
        ASSERT_EQ(moved.status, PasswordStore::Status::Found);
        const QJsonObject o = QJsonDocument::fromJson(moved.data).object();
        EXPECT_EQ(o.value("user").toString(), "bob");
        EXPECT_EQ(o.value("password").toString(), QString::fromUtf8("hunt\xC3\xA9r2"));
        // From now on it comes from the store.
        EXPECT_EQ(ProxySetting::getSavedPWD(), QString::fromUtf8("hunt\xC3\xA9r2"));
    }
    EXPECT_TRUE(logText().contains("ProxySetting: the remembered proxy password moved into the password store"));
    EXPECT_FALSE(logText().contains("hunt"));
}

TEST_F(ProxySettingTest, LegacyPasswordUnderAnotherKeyIsNotTakenAndNotLost) {
    prefs().setValue(cloud::kProxyAuthKey, true);
    prefs().setValue(cloud::kProxyUserKey, "bob");
    const QByteArray sealed = legacySealed("hunter2", "SomeOtherK");
    prefs().setValue(cloud::kProxyPassKey, sealed);
    prefs().sync();
    EXPECT_FALSE(ProxySetting::getSavedPWD().has_value());
    EXPECT_EQ(prefs().bytesValue(cloud::kProxyPassKey), sealed);
    EXPECT_EQ(PasswordStore::read(cloud::kRememberedProxyEntry).status, PasswordStore::Status::NotFound);
}

TEST_F(ProxySettingTest, NothingIsSavedWithoutTheAuthFlag) {
    prefs().setValue(cloud::kProxyUserKey, "bob");
    prefs().setValue(cloud::kProxyPassKey, legacySealed("hunter2", cloud::kDefaultProxyPasswordCipherKey));
    prefs().sync();
    EXPECT_FALSE(ProxySetting::getSavedUser().has_value());
    EXPECT_FALSE(ProxySetting::getSavedPWD().has_value());
}

TEST_F(ProxySettingTest, DeleteAuthInfoClearsPreferencesStoreAndLegacyValue) {
    setEnv("https_proxy", "http://dave:pa55@127.0.0.1:3128");
    ProxySetting ps;
    ASSERT_TRUE(ps.autoProxyWithSSL(true, kTarget, QString()));
    ASSERT_EQ(ProxySetting::getSavedPWD(), "pa55");
    prefs().setValue(cloud::kProxyPassKey, legacySealed("old", cloud::kDefaultProxyPasswordCipherKey));

    ProxySetting::deleteAuthInfo();
    EXPECT_FALSE(ProxySetting::getSavedUser().has_value());
    EXPECT_FALSE(ProxySetting::getSavedPWD().has_value());
    EXPECT_FALSE(prefs().boolValue(cloud::kProxyAuthKey, true));
    EXPECT_FALSE(prefs().contains(cloud::kProxyUserKey));
    EXPECT_FALSE(prefs().contains(cloud::kProxyPassKey));
    EXPECT_EQ(PasswordStore::read(cloud::kRememberedProxyEntry).status, PasswordStore::Status::NotFound);
}

TEST_F(ProxySettingTest, SaveAuthInfoReplacesTheRememberedCredentials) {
    setEnv("https_proxy", "http://dave:first@127.0.0.1:3128");
    ProxySetting first;
    ASSERT_TRUE(first.autoProxyWithSSL(true, kTarget, QString()));
    setEnv("https_proxy", "http://erin:second@127.0.0.1:3128");
    ProxySetting second;
    ASSERT_TRUE(second.autoProxyWithSSL(true, kTarget, QString()));
    EXPECT_EQ(ProxySetting::getSavedUser(), "erin");
    EXPECT_EQ(ProxySetting::getSavedPWD(), "second");
}

TEST(ProxyBasicCredentials, IsBase64OfUtf8UserColonPassword) {
    EXPECT_EQ(cloud::proxyBasicCredentials("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(cloud::proxyBasicCredentials("", ""), "Og==");
    // Outside Latin-1 the UTF-8 bytes are sent, not truncated code units.
    EXPECT_EQ(cloud::proxyBasicCredentials(QString::fromUtf8("\xE2\x82\xAC"), "x"), "4oKsOng=");
}

} // namespace
