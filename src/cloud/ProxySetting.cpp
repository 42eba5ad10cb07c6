/*
 * Finds the HTTP proxy the platform would use for a target URL and the credentials to send to it.
 * autoProxyWithSSL resets the object, asks the system proxy factory and the proxy environment
 * variables, and hands the chosen proxy to readUserPwd. readUserPwd takes the credentials from the
 * proxy configuration or from a password store entry keyed by scheme, host and port. Credentials
 * that were found are remembered through saveAuthInfo, in a fixed store entry plus preference
 * flags, and otherwise cleared through deleteAuthInfo. getSavedUser and getSavedPWD read the
 * remembered values back, and getSavedPWD moves a password still enciphered in the preferences
 * into the store.
 */
#include "cloud/ProxySetting.h"

#include "cloud/PasswordStore.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"
#include "transport/CryptoHelpers.h"
#include "transport/ProxyTunnel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrl>

#include <cstdlib>

namespace cloud {

namespace {

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }
void logDetail(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(3, line); }

platform::Preferences& prefs() { return platform::Preferences::shared(); }

// Whether the environment carries a proxy configuration. The platform's answer
// alone cannot tell "no configuration" from "configured, but direct for this
// host" (a no_proxy match or a PAC script answering DIRECT).
bool proxyEnvironmentSet() {
    // Both spellings are checked because either may be set; a variable that is set but empty
    // counts as unset.
    static const char* const names[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                        "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

struct Credentials {
    QString user;
    QString password;
};

// A compact JSON object of the two strings; saveAuthInfo compares these bytes with the stored
// entry, so the same user and password must encode to the same bytes.
QByteArray encodeCredentials(const QString& user, const QString& password) {
    QJsonObject o;
    o.insert(QStringLiteral("user"), user);
    o.insert(QStringLiteral("password"), password);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Null when the entry is not a JSON object with text members.
std::optional<Credentials> decodeCredentials(const QByteArray& data) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue user = o.value(QStringLiteral("user"));
    const QJsonValue password = o.value(QStringLiteral("password"));
    if (!user.isString() || !password.isString()) return std::nullopt;
    return Credentials{user.toString(), password.toString()};
}

void logStoreError(const PasswordStore::Answer& a, const QString& key) {
    logLine(QStringLiteral("error [%1] retrieving keychain reference for name: %2").arg(a.error).arg(key));
    logDetail(QStringLiteral("ProxySetting: password store: %1").arg(a.errorString));
}

// A password enciphered by builds that kept it in the preferences.
std::optional<QString> legacyPassword() {
    // No preference, an empty value, or a value that fails to decipher all give no password; only
    // the last case is logged.
    if (!prefs().contains(QString::fromLatin1(kProxyPassKey))) return std::nullopt;
    const QByteArray sealed = prefs().bytesValue(QString::fromLatin1(kProxyPassKey));
    if (sealed.isEmpty()) return std::nullopt;
    const auto plain = transport::AES256DecryptedDataWithKey(sealed, ProxySetting::proxyPasswordCipherKey());
    if (!plain) {
        logLine(QStringLiteral("ProxySetting: the stored proxy password cannot be deciphered"));
        return std::nullopt;
    }
    return QString::fromUtf8(*plain);
}

} // namespace

QString proxyBasicCredentials(const QString& user, const QString& pass) {
    // The same credentials the relay set-up sends in its CONNECT request.
    return transport::ProxyTunnel::base64encode(user, pass);
}

// Also clears the credentials taken from the configuration, so nothing from an earlier look-up
// survives a reuse.
void ProxySetting::clearData() {
    m_bSSL = false;
    m_bProxyAvailable = false;
    m_strProxyServer.clear();
    m_nProxyPort = 0;
    m_bProxyAuth = false;
    m_strProxyUser.clear();
    m_strProxyPWD.clear();
    configUser_.clear();
    configPwd_.clear();
}

// Looks up the proxy for the production API host over HTTPS, with no path.
bool ProxySetting::autoProxy() {
    return autoProxyWithSSL(true, QString::fromLatin1(kProductionApiHost), QString());
}

bool ProxySetting::autoProxyWithSSL(bool ssl, const QString& withURL, const QString& withObj) {
    // A reused object must not answer with the previous look-up's proxy.
    clearData();
    m_bSSL = ssl;

    const QUrl target(QStringLiteral("%1://%2%3").arg(ssl ? QStringLiteral("https") : QStringLiteral("http"),
                                                      withURL, withObj),
                      QUrl::StrictMode);
    if (withURL.isEmpty() || !target.isValid() || target.host().isEmpty()) {
        logLine(QStringLiteral("ProxySetting: no proxy look-up for an invalid target"));
        return false;
    }

    // The environment check alone can mark a proxy configured even when the platform answers
    // direct for this host, because a no_proxy match cannot be told apart from having no
    // configuration.
    const QList<QNetworkProxy> answer = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(target));
    bool configured = proxyEnvironmentSet();
    const QNetworkProxy* http = nullptr;
    for (const QNetworkProxy& p : answer) {
        if (p.type() != QNetworkProxy::NoProxy && p.type() != QNetworkProxy::DefaultProxy) configured = true;
        // Only an HTTP proxy can open the CONNECT tunnels the callers need.
        if (!http && p.type() == QNetworkProxy::HttpProxy) http = &p;
    }
    // False means no proxy is configured at all. True means one is configured, even when no usable
    // HTTP proxy was found: an answer holding only a SOCKS proxy returns true with
    // m_bProxyAvailable still false.
    if (!configured) return false;

    // The configuration's credentials reach readUserPwd through configUser_ and configPwd_ and are
    // cleared right after, so they do not stay in the object.
    if (http && !http->hostName().isEmpty()) {
        m_strProxyServer = http->hostName();
        m_nProxyPort = http->port();
        configUser_ = http->user();
        configPwd_ = http->password();
        readUserPwd();
        configUser_.clear();
        configPwd_.clear();
        // A proxy counts as available only with a port from 1 to 65534, so a proxy entry with port
        // 0 is not used.
        m_bProxyAvailable = m_nProxyPort >= 1 && m_nProxyPort <= 65534;
    }

    if (m_bProxyAvailable) {
        logLine(QStringLiteral("proxySetting: proxy available=%1 auth=%2 port=%3 proxyServer=%4\n")
                    .arg(int(m_bProxyAvailable))
                    .arg(int(m_bProxyAuth))
                    .arg(m_nProxyPort)
                    .arg(m_strProxyServer));
    }
    return true;
}

// Credentials from the configuration are used only when both user and password are non-empty.
// Otherwise the per-proxy store entry for this scheme, host and port is read.
void ProxySetting::readUserPwd() {
    bool found = false;
    bool storeAnswered = true;
    if (!configUser_.isEmpty() && !configPwd_.isEmpty()) {
        m_strProxyUser = configUser_;
        m_strProxyPWD = configPwd_;
        found = true;
        logLine(QStringLiteral("proxySetting: the proxy configuration carries the proxy credentials."));
    } else {
        const QString key = proxyEntryKey(m_bSSL, m_strProxyServer, m_nProxyPort);
        const PasswordStore::Answer a = PasswordStore::read(key);
        if (a.status == PasswordStore::Status::Found) {
            if (auto c = decodeCredentials(a.data)) {
                m_strProxyUser = c->user;
                m_strProxyPWD = c->password;
                found = true;
                logLine(QStringLiteral("proxySetting: get proxy server setting info in keychain."));
            } else {
                logLine(QStringLiteral("ProxySetting: the password store entry %1 is not readable").arg(key));
            }
        } else if (a.status == PasswordStore::Status::Unavailable) {
            // Only an unavailable store stops the clean-up below; a NotFound answer leaves
            // storeAnswered true, so the remembered credentials are then deleted.
            storeAnswered = false;
            logStoreError(a, key);
        }
        if (!found) logLine(QStringLiteral("proxySetting: can't find any proxy server setting info in keychain."));
    }

    if (found) {
        m_bProxyAuth = true;
        saveAuthInfo();
    }
    // Any path that ends with an empty user or password leaves the object without proxy
    // authentication.
    if (m_strProxyUser.isEmpty() || m_strProxyPWD.isEmpty()) {
        m_bProxyAuth = false;
        m_strProxyUser.clear();
        m_strProxyPWD.clear();
        // A store that did not answer says nothing about the proxy: keep
        // what was remembered.
        if (storeAnswered) deleteAuthInfo();
    }
}

// Returns false only when the store write fails, and in that case the preferences are left
// untouched.
bool ProxySetting::saveAuthInfo() {
    const QByteArray entry = encodeCredentials(m_strProxyUser, m_strProxyPWD);
    const QString key = QString::fromLatin1(kRememberedProxyEntry);
    // Every look-up through the proxy comes here; rewrite only what changed.
    const PasswordStore::Answer current = PasswordStore::read(key);
    // The entry is rewritten only when it is missing or its bytes differ, so a look-up with
    // unchanged credentials costs one read.
    if (current.status != PasswordStore::Status::Found || current.data != entry) {
        PasswordStore::Answer failure;
        if (!PasswordStore::write(key, entry, &failure)) {
            logLine(QStringLiteral("ProxySetting: the proxy credentials could not be remembered (error %1)")
                        .arg(failure.error));
            logDetail(QStringLiteral("ProxySetting: password store: %1").arg(failure.errorString));
            return false;
        }
    }
    auto& p = prefs();
    const QString authKey = QString::fromLatin1(kProxyAuthKey);
    const QString userKey = QString::fromLatin1(kProxyUserKey);
    const QString passKey = QString::fromLatin1(kProxyPassKey);
    // The enciphered password preference is dropped because the store now holds the password. The
    // preferences are synced only when the flag, the user or that key would change.
    if (!p.boolValue(authKey, false) || p.stringValue(userKey) != m_strProxyUser || p.contains(passKey)) {
        p.setValue(authKey, true);
        p.setValue(userKey, m_strProxyUser);
        p.remove(passKey);
        p.sync();
    }
    return true;
}

void ProxySetting::deleteAuthInfo() {
    auto& p = prefs();
    const QString authKey = QString::fromLatin1(kProxyAuthKey);
    const QString userKey = QString::fromLatin1(kProxyUserKey);
    const QString passKey = QString::fromLatin1(kProxyPassKey);
    // The store entry is removed only when the preferences show that something was remembered. A
    // failed removal is logged, but the preferences are still reset.
    const bool remembered = p.boolValue(authKey, false) || p.contains(userKey) || p.contains(passKey);
    if (remembered) {
        PasswordStore::Answer failure;
        if (!PasswordStore::remove(QString::fromLatin1(kRememberedProxyEntry), &failure)) {
            logLine(QStringLiteral("ProxySetting: the remembered proxy password could not be removed (error %1)")
                        .arg(failure.error));
        }
    }
    // Writing an explicit false when the flag is missing makes later calls no-ops: on fresh
    // preferences the first call sets the flag to false, and the next finds nothing remembered and
    // writes nothing.
    if (remembered || !p.contains(authKey)) {
        p.setValue(authKey, false);
        p.remove(userKey);
        p.remove(passKey);
        p.sync();
    }
}

// Returns a user only while the authentication flag is set and the stored user name is non-empty.
std::optional<QString> ProxySetting::getSavedUser() {
    auto& p = prefs();
    if (!p.boolValue(QString::fromLatin1(kProxyAuthKey), false)) return std::nullopt;
    const QString user = p.stringValue(QString::fromLatin1(kProxyUserKey));
    if (user.isEmpty()) return std::nullopt;
    return user;
}

// The store entry wins. The password enciphered in the preferences is the fallback when the entry
// is missing, unreadable or holds an empty password, or when the store is unavailable.
std::optional<QString> ProxySetting::getSavedPWD() {
    if (!prefs().boolValue(QString::fromLatin1(kProxyAuthKey), false)) return std::nullopt;
    const QString key = QString::fromLatin1(kRememberedProxyEntry);
    const PasswordStore::Answer a = PasswordStore::read(key);
    if (a.status == PasswordStore::Status::Found) {
        if (auto c = decodeCredentials(a.data); c && !c->password.isEmpty()) return c->password;
        logLine(QStringLiteral("ProxySetting: the password store entry %1 is not readable").arg(key));
    } else if (a.status == PasswordStore::Status::Unavailable) {
        logStoreError(a, key);
    }

    const auto legacy = legacyPassword();
    if (!legacy || legacy->isEmpty()) return std::nullopt;
    // Move it out of the preferences, but only once the store holds it: with
    // the store away the old value is the only copy.
    if (a.status != PasswordStore::Status::Unavailable) {
        // The user comes from the preferences and may be empty; it is stored together with the
        // password in the same entry format.
        const QString user = prefs().stringValue(QString::fromLatin1(kProxyUserKey));
        PasswordStore::Answer failure;
        if (PasswordStore::write(key, encodeCredentials(user, *legacy), &failure)) {
            prefs().remove(QString::fromLatin1(kProxyPassKey));
            prefs().sync();
            logLine(QStringLiteral("ProxySetting: the remembered proxy password moved into the password store"));
        } else {
            logLine(QStringLiteral("ProxySetting: the remembered proxy password stays where it is (error %1)")
                        .arg(failure.error));
        }
    }
    return legacy;
}

// Builds the key from the target's scheme, not the proxy's: ssl true, host "Proxy.Example" and
// port 8080 give "proxy:https:proxy.example:8080". Lowercasing the host makes keys that differ
// only in case the same.
QString ProxySetting::proxyEntryKey(bool ssl, const QString& host, uint16_t port) {
    return QStringLiteral("proxy:%1:%2:%3")
        .arg(ssl ? QStringLiteral("https") : QStringLiteral("http"), host.toLower())
        .arg(port);
}

// Writes the same JSON entry that readUserPwd reads for this scheme, host and port.
bool ProxySetting::storeProxyCredentials(bool ssl, const QString& host, uint16_t port, const QString& user,
                                         const QString& password) {
    PasswordStore::Answer failure;
    const QString key = proxyEntryKey(ssl, host, port);
    if (PasswordStore::write(key, encodeCredentials(user, password), &failure)) return true;
    logLine(QStringLiteral("ProxySetting: the credentials for %1 could not be stored (error %2)").arg(key).arg(failure.error));
    return false;
}

// Also true when no such entry existed.
bool ProxySetting::removeProxyCredentials(bool ssl, const QString& host, uint16_t port) {
    return PasswordStore::remove(proxyEntryKey(ssl, host, port));
}

// The size limit is counted in UTF-8 bytes. An empty setting or one longer than 32 bytes, such as
// a 40-character ASCII value, falls back to the built-in key.
QByteArray ProxySetting::proxyPasswordCipherKey() {
    const QString name = QString::fromLatin1(kProxyPasswordCipherKeyPreference);
    const QString fallback = QString::fromLatin1(kDefaultProxyPasswordCipherKey);
    const QByteArray key = prefs().stringValue(name, fallback).toUtf8();
    if (key.isEmpty() || key.size() > 32) {
        logLine(QStringLiteral("ProxySetting: the %1 setting is not a usable key; the built-in key is used").arg(name));
        return fallback.toUtf8();
    }
    return key;
}

} // namespace cloud
