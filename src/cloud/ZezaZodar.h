#pragma once
// The client of the cloud web service: builds the API's HTTPS requests, runs
// at most one at a time, turns the outcome into a client status and a client
// error, parses the XML answer (CAXmlParser) and posts one
// "caNotificationRequestResponse" per started request (CloudNotifications.h).
// All calls and callbacks run on the main thread.
//
// Safety rules of this client:
// - TLS is always verified against the system's CAs plus the CA file named by
//   the "CloudCAFile" setting; TLS errors are logged, never ignored.
// - Account credentials are Base64 of their UTF-8 bytes. They answer only an
//   authentication challenge from the API server itself, and a redirect is
//   followed only to the same scheme, host and port.
// - Proxy credentials are given to the QNetworkProxy object, never sent as a
//   header by this client.
// - The log gets methods, paths, sizes and statuses: never a request or
//   response body, an Authorization header, a password or a token.
// - Answers over CAXmlParser::kMaxBodyBytes are cut off as an error.
//
// Settings (platform::Preferences):
//   "CloudServerID"           which built-in API server is the default
//   "CloudDefaultServerURL"   a server URL used as the default instead
//                             (it goes through setServerUrl like any other)
//   "CloudStatusServerHost",  the service-status server asked after an
//   "CloudStatusServerPort"   HTTP 500 (HTTPS; default status.quenlo.com:443)
//   "CloudCAFile"             a PEM file of extra trusted CAs

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QLocale;
class QAuthenticator;
class QNetworkProxy;

namespace cloud {

inline constexpr const char* kCloudServerIDKey = "CloudServerID";
inline constexpr const char* kCloudDefaultServerURLKey = "CloudDefaultServerURL";
inline constexpr const char* kCloudStatusServerHostKey = "CloudStatusServerHost";
inline constexpr const char* kCloudStatusServerPortKey = "CloudStatusServerPort";
inline constexpr const char* kCloudCAFileKey = "CloudCAFile";
inline constexpr const char* kDefaultStatusServerHost = "status.quenlo.com";

// What the client needs from the application: identifiers, version, the
// cloud session password. Every hook may be left empty; the client then uses
// the default noted.
struct ZezaZodarEnvironment {
    std::function<QString()> uniqueIdentifier;          // hex client identifier; none: no X-QN-DevUUID
    std::function<QString()> shortVersion;              // none: the application's version
    std::function<QString()> cloudSessionPwd;           // none: the value the client last stored
    std::function<void(const QString&)> setCloudSessionPwd;
    std::function<QStringList()> macAddresses;          // none: every interface's "macAddr"
    std::function<QString()> preferredLanguage;         // none: the system locale's first UI language
    std::function<QString()> hostName;                  // none: the machine's host name
    std::function<QString()> platform;                  // none: "<model>/<OS version>"
};

class ZezaZodar : public QObject {
    Q_OBJECT
public:
    enum Kind : int64_t {
        kIdle = 0, kUserCreate = 1, kUserVerify = 2, kUpdate = 7, kRelay = 9, kResetPassword = 14,
        kRemoteWakeup = 31, kTeams = 32, kGetSharedToken = 33, kQuerySharedToken = 34, kChangeUUID = 37,
    };
    enum Status : int64_t {
        sIdle = 1, sError = 2, sTrying = 3, sUserCreated = 4, sUserVerified = 5, sServerUpdated = 7,
        sRemoteWakuped = 14, sPasswordReset = 16, sGotTeams = 22, sGotSharedToken = 24, sQueriedSharedToken = 25,
    };
    enum Error : int64_t {
        eNone = 0, eConnectionFailed = -997, eInvalidParameters = -996, eInvalidURL = -995,
        eRequestTrying = -994, eRequestError = -993, eBusyLock = -991, eProxyAuth = -988,
    };

    explicit ZezaZodar(ZezaZodarEnvironment env = {}, QObject* parent = nullptr);
    ~ZezaZodar() override;

    // Requests: 0 = started (a notification follows), else the client error.
    int64_t loginAccount(const QString& email, const QString& password, bool autoLogin);
    int64_t createAccount(const QString& email, const QString& password, const QString& confirmPwd);
    int64_t resendPasswd(const QString& email);
    int64_t update(long numericId, const QByteArray& uuid);
    int64_t getTeams();
    int64_t getSharedToken(const QString& token, int withCategory, const QString& sessionType);
    int64_t querySharedToken(const QString& computerId, const QString& sessionType);
    int64_t remoteWakeupComputer(const QByteArray& computerId);
    int64_t changeUUID(const QByteArray& oldUuid, const QByteArray& newUUID);

    void cancel();
    void logout();
    void resetUserAccount();
    bool setServerUrl(const QString& url);
    // Installs the default API server (the "CloudServerID" choice or the
    // "CloudDefaultServerURL" setting).
    void setDefaultServer();

    bool signedIn() const { return signedIn_; }
    int64_t errorCode() const { return errorCode_; }
    int64_t statusCode() const { return statusCode_; }
    int64_t httpStatusCode() const { return httpStatusCode_; }
    int64_t requestApi() const { return requestApi_; }
    const QString& serverUrl() const { return serverUrl_; }
    const QString& usrAccount() const { return usrAccount_; }
    bool useCompactList() const { return false; }
    bool requestLocked() const { return requestLock_; }

    // Whether an answer with this HTTP status means the account's
    // credentials are no longer accepted (401, 403), so that the user is to
    // be signed out. Other 4xx answers (404, 409, 422, 429, ...) concern the
    // one request only.
    static bool requiresSignOut(int64_t httpCode);

    // Log names of kinds, statuses and errors.
    static QString requestName(int64_t kind);
    static QString statusName(int64_t status);
    static QString errorName(int64_t error);

    // The pieces of the request headers, open for tests.
    QString userAgent() const;
    static QString languageCode(const QString& preferredLanguage);
    // What languageCode() is given for a locale: "de", "zh-Hant", ...
    static QString preferredLanguageOf(const QLocale& locale);
    // "Basic " + Base64 of the UTF-8 bytes of "user:password".
    static QByteArray basicCredentials(const QString& user, const QString& password);
    // The production server and the four internal ones by "CloudServerID".
    static QString builtInServerUrl(int serverId);

private:
    struct Header { QByteArray name, value; };

    int64_t commonChecks(bool needsArgument);
    QNetworkRequest newRequest(const QUrl& url, bool authenticated, const QString& devUuidOverride = QString());
    void applyProxyFor(const QUrl& url);
    bool connectionStartWithRequest(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body);
    int64_t startRequest(int64_t kind, const QString& url, bool authenticated, const QByteArray& verb,
                         const QByteArray& body = QByteArray());
    void wire(QNetworkReply* reply);
    void didReceiveResponse(QNetworkReply* reply);
    bool followRedirect(QNetworkReply* reply, int code);
    void didReceiveData(QNetworkReply* reply);
    void didFinish(QNetworkReply* reply);
    void connectionDidFinishLoading();
    void didFailWithError(QNetworkReply* reply);
    void connectionErrorTimeout();
    void startStatusCheck();
    void onAuthentication(QNetworkReply* reply, QAuthenticator* auth);
    void onProxyAuthentication(const QNetworkProxy& proxy, QAuthenticator* auth);
    void failChallenge();
    void dropConnection();
    void statusChangeTo(int64_t status, bool notify);
    void notififcationSender(const QVariantMap& result);
    void deliver(const QVariantMap& result);
    QVariantMap numbers() const;
    bool sameOrigin(const QUrl& a, const QUrl& b) const;
    QString hostName() const;
    QString platformString() const;
    QString macList() const;
    QString language() const;
    QString uniqueIdentifier() const;
    QString sessionPassword() const;
    QUrl statusServerUrl() const;
    static QString loggable(const QUrl& url);

    ZezaZodarEnvironment env_;
    QNetworkAccessManager* nam_ = nullptr;

    bool signedIn_ = false;
    int64_t errorCode_ = 0;
    int64_t statusCode_ = sIdle;
    int64_t httpStatusCode_ = 0;
    QString serverUrl_;
    QPointer<QNetworkReply> caConnection_;
    QByteArray responseData_;
    QString usrAccount_, usrPasswd_;
    int64_t requestApi_ = kIdle;
    bool requestLock_ = false;
    QStringList serversUrlList_;
    int64_t serverIndex_ = 0;
    double connectionTimeout_ = 10.0;
    bool setServerUrlByUser_ = false;
    bool serverStatusChecking_ = false;

    QTimer watchdog_;
    QTimer delayedPost_;
    QVariantMap delayedResult_;
    bool responseSeen_ = false;
    static constexpr int kMaxRedirects = 5;
    QNetworkRequest currentRequest_;  // what the request in flight sent, for a redirect
    QByteArray currentVerb_, currentBody_;
    int redirects_ = 0;
    int authFailures_ = 0;
    int proxyAuthFailures_ = 0;
    QString storedSessionPwd_;
};

} // namespace cloud
