#pragma once
// The HTTP proxy the system prescribes for a target, and the proxy's user name
// and password.
//
// The look-up asks the platform (QNetworkProxyFactory: the http_proxy /
// https_proxy / no_proxy environment, the desktop's proxy settings, and PAC or
// WPAD scripts evaluated by libproxy), so no script is downloaded or run here.
//
// Credentials come from the proxy configuration itself (a proxy URL of the
// form http://user:password@host:port) or else from the password store entry
// "proxy:<http|https>:<host>:<port>" of service "fielddesk" (the scheme is the
// target's: the entry for an HTTPS target is the HTTPS-proxy one), holding
// JSON {"user": ..., "password": ...}. Found credentials are remembered, so
// that a later proxy challenge can be answered: the password in the password
// store under "proxy:remembered", the user name and "KEY_CLOUD_PROXY_AUTH" in
// the preferences. Builds before this one kept the remembered password
// enciphered with a fixed key in the preferences ("KEY_CLOUD_PROXY_PASS"); such
// a value is still read (with the key of the "ProxyPasswordCipherKey" setting)
// and moved into the password store. Passwords never reach the log.
//
// Each caller makes its own object per use; a look-up blocks its thread for
// at most the platform's proxy look-up and two password-store time-outs.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace cloud {

// Host of the production cloud API server; the relay probe and the relay
// stream set-up look up the proxy for this host.
inline constexpr const char* kProductionApiHost = "api.quenlo.com";

// Preference keys.
inline constexpr const char* kProxyAuthKey = "KEY_CLOUD_PROXY_AUTH";
inline constexpr const char* kProxyUserKey = "KEY_CLOUD_PROXY_USER";
inline constexpr const char* kProxyPassKey = "KEY_CLOUD_PROXY_PASS"; // old builds only
// Key of the old enciphered password (at most 32 bytes of UTF-8). The default
// is the key every earlier build used.
inline constexpr const char* kProxyPasswordCipherKeyPreference = "ProxyPasswordCipherKey";
inline constexpr const char* kDefaultProxyPasswordCipherKey = "Qn1oPrxK3y";

// Password-store key of the remembered credentials.
inline constexpr const char* kRememberedProxyEntry = "proxy:remembered";

// "Basic" credentials of a proxy: Base64 of the UTF-8 bytes of "user:pass"
// (the relay set-up's CONNECT request sends the same).
QString proxyBasicCredentials(const QString& user, const QString& pass);

class ProxySetting {
public:
    ProxySetting() { clearData(); }

    // Look-up for "<http|https>://<withURL><withObj>" (withURL is the host,
    // withObj the path). False only when the system has no proxy
    // configuration at all; otherwise true with the result in the fields.
    bool autoProxyWithSSL(bool ssl, const QString& withURL, const QString& withObj);
    // The same for HTTPS to the production API host.
    bool autoProxy();

    // Credentials of the proxy found by the look-up (m_bSSL, m_strProxyServer,
    // m_nProxyPort): from the proxy configuration, else from the password
    // store. Found ones are remembered; a definite "none" forgets the
    // remembered ones.
    void readUserPwd();
    // Remembers m_strProxyUser and m_strProxyPWD; false when the password
    // store could not take them (the preferences are then left alone).
    bool saveAuthInfo();
    static void deleteAuthInfo();
    void clearData();

    // The remembered credentials; none unless "KEY_CLOUD_PROXY_AUTH" is set
    // and the value is non-empty.
    static std::optional<QString> getSavedUser();
    static std::optional<QString> getSavedPWD();

    // The password-store entry for one proxy, as a prompt for proxy
    // credentials would save or drop it. ssl names the target's scheme.
    static QString proxyEntryKey(bool ssl, const QString& host, uint16_t port);
    static bool storeProxyCredentials(bool ssl, const QString& host, uint16_t port, const QString& user,
                                      const QString& password);
    static bool removeProxyCredentials(bool ssl, const QString& host, uint16_t port);

    // The key that reads a password stored by old builds.
    static QByteArray proxyPasswordCipherKey();

    bool ssl() const { return m_bSSL; }
    bool proxyAvailable() const { return m_bProxyAvailable; }
    const QString& proxyServer() const { return m_strProxyServer; }
    uint16_t proxyPort() const { return m_nProxyPort; }
    bool proxyAuth() const { return m_bProxyAuth; }
    const QString& proxyUser() const { return m_strProxyUser; }
    const QString& proxyPWD() const { return m_strProxyPWD; }

private:
    bool m_bSSL = false;
    bool m_bProxyAvailable = false;
    QString m_strProxyServer;
    uint16_t m_nProxyPort = 0;
    bool m_bProxyAuth = false;
    QString m_strProxyUser;
    QString m_strProxyPWD;

    // Credentials carried by the proxy configuration of the current look-up.
    QString configUser_;
    QString configPwd_;
};

} // namespace cloud
