#include "cloud/ZezaZodar.h"

#include "cloud/CAXmlParser.h"
#include "cloud/CloudNotifications.h"
#include "cloud/ProxySetting.h"
#include "diagnostics/ConnectionLog.h"
#include "diagnostics/SystemInfo.h"
#include "platform/LogSecrets.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"
#include "wakeup/networkInterfaces.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSysInfo>
#include <QUrlQuery>

namespace cloud {

namespace {

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

QString hex(const void* p) { return QString::number(quintptr(p), 16).toUpper(); }

QString enc(const QString& s) { return platform::encodedUrlString(s); }

} // namespace

// ---- Names -------------------------------------------------------------------

QString ZezaZodar::requestName(int64_t kind) {
    switch (kind) {
    case kIdle: return QStringLiteral("idle");
    case kUserCreate: return QStringLiteral("user create");
    case kUserVerify: return QStringLiteral("user verify");
    case kUpdate: return QStringLiteral("update");
    case kRelay: return QStringLiteral("relayzrc");
    case kResetPassword: return QStringLiteral("reset password");
    case kRemoteWakeup: return QStringLiteral("remotewakeup");
    case kTeams: return QStringLiteral("teams");
    case kGetSharedToken: return QStringLiteral("get shared token");
    case kQuerySharedToken: return QStringLiteral("query shared token");
    default: return QStringLiteral("unknown");
    }
}

QString ZezaZodar::statusName(int64_t status) {
    switch (status) {
    case sIdle: return QStringLiteral("idle");
    case sError: return QStringLiteral("error");
    case sTrying: return QStringLiteral("request trying");
    case sUserCreated: return QStringLiteral("user created");
    case sUserVerified: return QStringLiteral("user verified");
    case sServerUpdated: return QStringLiteral("server updated");
    case sRemoteWakuped: return QStringLiteral("remote wakuped");
    case sPasswordReset: return QStringLiteral("password reset");
    case sGotTeams: return QStringLiteral("got teams");
    case sGotSharedToken: return QStringLiteral("got shared token");
    default: return QStringLiteral("unknown");
    }
}

QString ZezaZodar::errorName(int64_t error) {
    switch (error) {
    case eNone: return QStringLiteral("none");
    case eConnectionFailed: return QStringLiteral("connection failed");
    case eInvalidParameters: return QStringLiteral("invalid parameters");
    case eInvalidURL: return QStringLiteral("invalid URL");
    case eRequestTrying: return QStringLiteral("request trying");
    case eRequestError: return QStringLiteral("request error");
    case eBusyLock: return QStringLiteral("busy lock");
    default: return QStringLiteral("unknown");
    }
}

// ---- Construction ---------------------------------------------------------------

ZezaZodar::ZezaZodar(ZezaZodarEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), nam_(new QNetworkAccessManager(this)) {
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &ZezaZodar::connectionErrorTimeout);
    delayedPost_.setSingleShot(true);
    connect(&delayedPost_, &QTimer::timeout, this, [this] {
        const QVariantMap result = delayedResult_;
        delayedResult_.clear();
        deliver(result);
    });
    // Redirects are followed here, and only when sameOrigin() allows them
    // (didReceiveResponse).
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    nam_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    connect(nam_, &QNetworkAccessManager::authenticationRequired, this, &ZezaZodar::onAuthentication);
    connect(nam_, &QNetworkAccessManager::proxyAuthenticationRequired, this, &ZezaZodar::onProxyAuthentication);
}

ZezaZodar::~ZezaZodar() {
    if (caConnection_) {
        caConnection_->disconnect(this);
        caConnection_->abort();
    }
}

// ---- Identity and headers ----------------------------------------------------------

QString ZezaZodar::userAgent() const {
    QString version = env_.shortVersion ? env_.shortVersion() : QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("0");
    return QStringLiteral("ZRC/%1 %2 %3 %4").arg(version, QStringLiteral("quenlo2"), QStringLiteral("mac"),
                                                QStringLiteral("QLP"));
}

QString ZezaZodar::languageCode(const QString& lang) {
    static const struct { const char* from; const char* to; } exact[] = {
        {"de", "de-DE"}, {"fr", "fr-FR"}, {"ja", "ja-JP"}, {"it", "it-IT"}, {"es", "es-ES"}, {"ko", "ko-KR"},
    };
    for (const auto& e : exact)
        if (lang == QLatin1String(e.from)) return QString::fromLatin1(e.to);
    if (lang.startsWith(QLatin1String("zh-Hant"))) return QStringLiteral("zh-TW");
    if (lang.startsWith(QLatin1String("zh-Hans"))) return QStringLiteral("zh-CN");
    return QStringLiteral("en-US");
}

QString ZezaZodar::preferredLanguageOf(const QLocale& locale) {
    // The language as the desktop's preferred-language list writes it: "de"
    // rather than "de-DE", "zh-Hant" / "zh-Hans" with the script.
    QString lang = QLocale::languageToCode(locale.language());
    if (locale.language() == QLocale::Chinese) {
        QLocale::Script script = locale.script();
        if (script == QLocale::AnyScript)
            script = locale.territory() == QLocale::Taiwan || locale.territory() == QLocale::HongKong
                         ? QLocale::TraditionalHanScript
                         : QLocale::SimplifiedHanScript;
        lang += u'-' + QLocale::scriptToCode(script);
    }
    return lang;
}

QString ZezaZodar::language() const {
    QString lang;
    if (env_.preferredLanguage) lang = env_.preferredLanguage();
    else lang = preferredLanguageOf(QLocale::system());
    return languageCode(lang);
}

QByteArray ZezaZodar::basicCredentials(const QString& user, const QString& password) {
    return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

QString ZezaZodar::uniqueIdentifier() const { return env_.uniqueIdentifier ? env_.uniqueIdentifier() : QString(); }

QString ZezaZodar::sessionPassword() const {
    return env_.cloudSessionPwd ? env_.cloudSessionPwd() : storedSessionPwd_;
}

QString ZezaZodar::hostName() const {
    QString name = env_.hostName ? env_.hostName() : QSysInfo::machineHostName();
    name.remove(u'"');
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

QString ZezaZodar::platformString() const {
    if (env_.platform) return env_.platform();
    QString model = diagnostics::SystemInfo::machineModel();
    auto trimmable = [](QChar c) { return c.isDigit() || c == u','; };
    while (!model.isEmpty() && trimmable(model.front())) model.remove(0, 1);
    while (!model.isEmpty() && trimmable(model.back())) model.chop(1);
    return QStringLiteral("%1/%2").arg(model, diagnostics::SystemInfo::osVersion().value_or(QString()));
}

QString ZezaZodar::macList() const {
    QStringList macs;
    if (env_.macAddresses) macs = env_.macAddresses();
    else
        for (const QVariant& v : wakeup::networkInterfaces::sharedInstance().getNetworkInterfaces())
            macs << v.toMap().value(QStringLiteral("macAddr")).toString();
    return macs.join(u',');
}

QString ZezaZodar::loggable(const QUrl& url) {
    // Paths and host only: queries carry e-mail addresses and identifiers.
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

void ZezaZodar::applyProxyFor(const QUrl& url) {
    ProxySetting proxy;
    if (proxy.autoProxyWithSSL(url.scheme() == u"https", url.host(), QString()) && proxy.proxyAvailable()) {
        QNetworkProxy p(QNetworkProxy::HttpProxy, proxy.proxyServer(), proxy.proxyPort());
        if (!proxy.proxyUser().isEmpty() && !proxy.proxyPWD().isEmpty()) {
            p.setUser(proxy.proxyUser());
            p.setPassword(proxy.proxyPWD());
        }
        nam_->setProxy(p);
    } else {
        nam_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

QNetworkRequest ZezaZodar::newRequest(const QUrl& url, bool authenticated, const QString& devUuidOverride) {
    QNetworkRequest r(url);
    r.setRawHeader("Accept", "*/*");
    r.setRawHeader("Connection", "close");
    r.setRawHeader("User-Agent", userAgent().toUtf8());
    r.setRawHeader("Accept-Language", language().toUtf8());
    const QString devUuid = devUuidOverride.isEmpty() ? uniqueIdentifier() : devUuidOverride;
    if (!devUuid.isEmpty()) r.setRawHeader("X-QN-DevUUID", devUuid.toUtf8());
    if (authenticated) {
        const QString pwd = sessionPassword().isEmpty() ? usrPasswd_ : sessionPassword();
        r.setRawHeader("Authorization", basicCredentials(usrAccount_, pwd));
    }
    r.setTransferTimeout(int(connectionTimeout_ * 1000));
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // No resumed TLS sessions: every request verifies the server's
    // certificate against the CAs trusted now.
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    const QString caFile = platform::Preferences::shared().stringValue(QString::fromLatin1(kCloudCAFileKey));
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (cas.isEmpty()) logLine(QStringLiteral("CloudCAFile '%1' holds no certificate; not used").arg(caFile));
        tls.addCaCertificates(cas);
    }
    r.setSslConfiguration(tls);
    applyProxyFor(url);
    return r;
}

// ---- Server URL ------------------------------------------------------------------

QString ZezaZodar::builtInServerUrl(int serverId) {
    switch (serverId) {
    case 241: return QStringLiteral("https://api-dev1.quenlo.com");
    case 242: return QStringLiteral("https://api-dev2.quenlo.com");
    case 243: return QStringLiteral("https://api-qa.quenlo.com");
    case 244: return QStringLiteral("https://api-staging.quenlo.com");
    default: return QStringLiteral("https://%1").arg(QLatin1String(kProductionApiHost));
    }
}

void ZezaZodar::setDefaultServer() {
    auto& prefs = platform::Preferences::shared();
    const int id = prefs.intValue(QString::fromLatin1(kCloudServerIDKey), 0);
    logLine(QStringLiteral("Init CloudServerID =%1").arg(id));
    QString url = prefs.stringValue(QString::fromLatin1(kCloudDefaultServerURLKey));
    if (url.isEmpty()) url = builtInServerUrl(id);
    serversUrlList_ = QStringList{url};
    serverIndex_ = 0;
    logLine(QStringLiteral("Server URL: %1").arg(url));
    setServerUrl(serversUrlList_.at(int(serverIndex_)));
}

bool ZezaZodar::setServerUrl(const QString& text) {
    if (text.isEmpty()) {
        serverUrl_.clear();
        logLine(QStringLiteral("URL reset!!!"));
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        logLine(QStringLiteral("URL: '%1' is invalid!!!").arg(text));
        return false;
    }
    int port = url.port(0);
    if (port <= 0) port = url.scheme().compare(u"http", Qt::CaseInsensitive) == 0 ? 80 : 443;
    const QString host = url.host(QUrl::FullyEncoded);
    const QString hostPart = host.contains(u':') ? u'[' + host + u']' : host;  // IPv6 literal
    if (port == 443)
        serverUrl_ = QStringLiteral("https://%1/api/varnok/v2").arg(hostPart);
    else
        serverUrl_ = QStringLiteral("https://%1:%2/api/varnok/v2").arg(hostPart, QString::number(port));
    logLine(QStringLiteral("Change server URL: '%1'").arg(serverUrl_));
    setServerUrlByUser_ = true;
    return true;
}

QUrl ZezaZodar::statusServerUrl() const {
    auto& prefs = platform::Preferences::shared();
    QString host = prefs.stringValue(QString::fromLatin1(kCloudStatusServerHostKey));
    if (host.isEmpty()) host = QString::fromLatin1(kDefaultStatusServerHost);
    const int port = prefs.intValue(QString::fromLatin1(kCloudStatusServerPortKey), 443);
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    if (port > 0 && port <= 65535 && port != 443) url.setPort(port);
    url.setPath(QStringLiteral("/be-status/quenlo2/%1/be-status.xml").arg(language()));
    return url;
}

// ---- Requests ----------------------------------------------------------------------

int64_t ZezaZodar::commonChecks(bool argumentMissing) {
    connectionTimeout_ = 10.0;
    if (serverUrl_.isEmpty()) return errorCode_ = eInvalidURL;
    if (statusCode_ == sTrying) return errorCode_ = eRequestTrying;
    if (argumentMissing) return errorCode_ = eInvalidParameters;
    return eNone;
}

int64_t ZezaZodar::startRequest(int64_t kind, const QString& url, bool authenticated, const QByteArray& verb,
                                const QByteArray& body) {
    if (requestLock_) {
        logLine(QStringLiteral("RequestLock already locked!!! connection can't initiallized"));
        return errorCode_ = eBusyLock;
    }
    const QUrl target(url);
    QNetworkRequest request = newRequest(target, authenticated);
    if (!body.isEmpty() || verb == "POST") {
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    }
    requestApi_ = kind;
    errorCode_ = eNone;
    authFailures_ = proxyAuthFailures_ = 0;
    redirects_ = 0;
    // Names of what is sent, never the values: the body holds the password
    // and the headers the credentials.
    QStringList headerNames;
    for (const QByteArray& h : request.rawHeaderList()) headerNames << QString::fromLatin1(h);
    logLine(QStringLiteral("\n----- start of http message -----\n%1 %2 (%3 byte(s) of form data)\nheaders: %4\n"
                           "----- end of http message -----")
                .arg(QString::fromLatin1(verb), loggable(target))
                .arg(body.size())
                .arg(headerNames.join(QStringLiteral(", "))));
    if (!connectionStartWithRequest(request, verb, body)) return errorCode_;
    return eNone;
}

bool ZezaZodar::connectionStartWithRequest(const QNetworkRequest& request, const QByteArray& verb,
                                           const QByteArray& body) {
    if (requestLock_) {
        logLine(QStringLiteral("RequestLock already locked!!! connection can't initiallized"));
        errorCode_ = eBusyLock;
        return false;
    }
    requestLock_ = true;
    responseData_.clear();
    responseSeen_ = false;
    // A cached connection keeps the TLS settings of the request that made
    // it; every request here asks for "Connection: close" anyway.
    nam_->clearConnectionCache();
    QNetworkReply* reply = request.url().isValid() ? nam_->sendCustomRequest(request, verb, body) : nullptr;
    if (!reply) {
        logLine(QStringLiteral("Connection can't be initiallized!!!"));
        errorCode_ = eConnectionFailed;
        statusChangeTo(sError, true);
        return false;
    }
    caConnection_ = reply;
    currentRequest_ = request;
    currentVerb_ = verb;
    currentBody_ = body;
    wire(reply);
    statusChangeTo(sTrying, false);
    const double timeout = serverStatusChecking_ ? 2 * connectionTimeout_ : connectionTimeout_;
    watchdog_.start(int(timeout * 1000));
    logLine(QStringLiteral("Connection(%1) initialized, timeout after %2sec.")
                .arg(hex(reply))
                .arg(connectionTimeout_, 0, 'f', 2));
    return true;
}

void ZezaZodar::wire(QNetworkReply* reply) {
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { didReceiveResponse(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { didReceiveData(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { didFinish(reply); });
    connect(reply, &QNetworkReply::sslErrors, this, [reply](const QList<QSslError>& errors) {
        // Logged, never ignored: the request fails with the handshake.
        for (const QSslError& e : errors)
            logLine(QStringLiteral("Connection(%1): TLS error: %2").arg(hex(reply), e.errorString()));
    });
}

bool ZezaZodar::sameOrigin(const QUrl& a, const QUrl& b) const {
    const int defA = a.scheme() == u"https" ? 443 : 80, defB = b.scheme() == u"https" ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defA) == b.port(defB);
}

int64_t ZezaZodar::loginAccount(const QString& email, const QString& password, bool) {
    logLine(QStringLiteral("Start login with account: %1").arg(email));
    connectionTimeout_ = 10.0;
    if (email.isEmpty() || password.isEmpty()) return errorCode_ = eInvalidParameters;
    if (!serverUrl_.isEmpty() && (email == usrAccount_ || setServerUrlByUser_)) {
        if (setServerUrlByUser_) logLine(QStringLiteral("Working with special server: %1").arg(serverUrl_));
    } else {
        setDefaultServer();
    }
    if (serverUrl_.isEmpty()) return errorCode_ = eInvalidURL;
    if (statusCode_ == sTrying) return errorCode_ = eRequestTrying;
    usrAccount_ = email;
    usrPasswd_ = password;
    platform::secrets::remember(password);
    const QByteArray body =
        QStringLiteral("email=%1&password=%2&os=4").arg(enc(email), enc(password)).toUtf8();
    return startRequest(kUserVerify, serverUrl_ + QStringLiteral("/verify"), false, "POST", body);
}

int64_t ZezaZodar::createAccount(const QString& email, const QString& password, const QString& confirmPwd) {
    connectionTimeout_ = 10.0;
    if (email.isEmpty() || password.isEmpty()) return errorCode_ = eInvalidParameters;
    if (serverUrl_.isEmpty()) setDefaultServer();
    if (const int64_t e = commonChecks(false)) return e;
    platform::secrets::remember(password);
    const QByteArray body = QStringLiteral("email=%1&password=%2&password_confirmation=%3")
                                .arg(enc(email), enc(password), enc(confirmPwd))
                                .toUtf8();
    return startRequest(kUserCreate, serverUrl_ + QStringLiteral("/user"), false, "POST", body);
}

int64_t ZezaZodar::resendPasswd(const QString& email) {
    connectionTimeout_ = 10.0;
    if (email.isEmpty()) return errorCode_ = eInvalidParameters;
    if (serverUrl_.isEmpty()) setDefaultServer();
    if (const int64_t e = commonChecks(false)) return e;
    return startRequest(kResetPassword, serverUrl_ + QStringLiteral("/reset?email=") + enc(email), false, "GET");
}

int64_t ZezaZodar::update(long numericId, const QByteArray& uuid) {
    if (const int64_t e = commonChecks(false)) return e;
    const QString hexId = platform::convertDataToHexString(uuid);
    logLine(QStringLiteral("Start update with ID=%1, UUID=%2").arg(numericId).arg(hexId));
    QString url;
    int64_t kind;
    if (uuid.isEmpty()) {
        kind = kUpdate;
        url = QStringLiteral("%1/servers.xml?name=%2&uuid=%3&enc=0x%4&version=%5&platform=%6&macaddr=%7")
                  .arg(serverUrl_, enc(hostName()), uniqueIdentifier(), QString::number(0, 16).toUpper(),
                       env_.shortVersion ? env_.shortVersion() : QCoreApplication::applicationVersion(),
                       enc(platformString()), macList());
    } else {
        kind = kRelay;
        url = QStringLiteral("%1/relayzrc?id=%2").arg(serverUrl_, hexId);
    }
    logLine(QStringLiteral("URL:%1").arg(loggable(QUrl(url))));
    return startRequest(kind, url, true, "GET");
}

int64_t ZezaZodar::getTeams() {
    if (const int64_t e = commonChecks(false)) return e;
    return startRequest(kTeams, serverUrl_ + QStringLiteral("/teams"), true, "GET");
}

int64_t ZezaZodar::getSharedToken(const QString& token, int withCategory, const QString& sessionType) {
    connectionTimeout_ = 10.0;
    if (serverUrl_.isEmpty()) return errorCode_ = eInvalidURL;
    if (statusCode_ == sTrying) return errorCode_ = eRequestTrying;
    if (token.isEmpty()) return eInvalidParameters;  // errorCode is left alone
    const QString devUuid = enc(uniqueIdentifier());
    // One arg() call each: a chained arg() would read the "%2F" of an
    // encoded value as a place marker.
    const QString url =
        withCategory == 4
            ? QStringLiteral("%1/service/%2?category=%3&dev_uuid=%4&multi_session=%5")
                  .arg(serverUrl_, enc(token), QString::number(withCategory), devUuid, enc(sessionType))
            : QStringLiteral("%1/service/%2?dev_uuid=%3&multi_session=%4")
                  .arg(serverUrl_, enc(token), devUuid, enc(sessionType));
    return startRequest(kGetSharedToken, url, true, "GET");
}

int64_t ZezaZodar::querySharedToken(const QString& computerId, const QString&) {
    connectionTimeout_ = 10.0;
    if (serverUrl_.isEmpty()) return errorCode_ = eInvalidURL;
    if (statusCode_ == sTrying) return errorCode_ = eRequestTrying;
    if (computerId.isEmpty()) return eInvalidParameters;  // errorCode is left alone
    return startRequest(kQuerySharedToken,
                        QStringLiteral("%1/service?dev_uuid=%2&service_id=3").arg(serverUrl_, enc(computerId)),
                        true, "GET");
}

int64_t ZezaZodar::remoteWakeupComputer(const QByteArray& computerId) {
    connectionTimeout_ = 10.0;
    if (serverUrl_.isEmpty()) return errorCode_ = eInvalidURL;
    if (computerId.isEmpty()) return errorCode_ = eInvalidParameters;
    if (statusCode_ == sTrying) return errorCode_ = eRequestTrying;
    return startRequest(kRemoteWakeup,
                        QStringLiteral("%1/remotewake/%2").arg(serverUrl_, platform::convertDataToHexString(computerId)),
                        true, "PUT");
}

int64_t ZezaZodar::changeUUID(const QByteArray& oldUuid, const QByteArray& newUUID) {
    setDefaultServer();
    const QString newHex = platform::convertDataToHexString(newUUID);
    logLine(QStringLiteral("Start change UUID: %1").arg(newHex));
    if (const int64_t e = commonChecks(oldUuid.isEmpty() || newUUID.isEmpty())) return e;
    requestApi_ = kChangeUUID;
    errorCode_ = eNone;
    const QByteArray body = QStringLiteral("old_dev_uuid=%1&new_dev_uuid=%2")
                                .arg(enc(platform::convertDataToHexString(oldUuid)), enc(newHex))
                                .toUtf8();
    QNetworkRequest request = newRequest(QUrl(serverUrl_ + QStringLiteral("/dev_uuid")), false, newHex);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    logLine(QStringLiteral("\n----- start of http data -----\n%1 byte(s) of form data\n----- end of http data -----")
                .arg(body.size()));
    // Outside the request lock and the status machine: only its end is logged.
    nam_->clearConnectionCache();
    QNetworkReply* reply = nam_->sendCustomRequest(request, "PUT", body);
    if (!reply) {
        logLine(QStringLiteral("Change UUID completed:\nthe request could not be created"));
        return eNone;
    }
    connect(reply, &QNetworkReply::finished, this, [reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->error() != QNetworkReply::NoError)
            logLine(QStringLiteral("Change UUID completed:\n%1 (HTTP %2)")
                        .arg(reply->errorString())
                        .arg(status.isValid() ? status.toInt() : 0));
        else
            logLine(QStringLiteral("Change UUID completed:\nHTTP %1, %2 byte(s)")
                        .arg(status.toInt())
                        .arg(reply->bytesAvailable()));
        reply->deleteLater();
    });
    return eNone;
}

// ---- Answers -------------------------------------------------------------------------

void ZezaZodar::didReceiveResponse(QNetworkReply* reply) {
    if (reply != caConnection_ || responseSeen_) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    responseSeen_ = true;
    watchdog_.stop();
    int code = status.toInt();
    httpStatusCode_ = code;
    logLine(QStringLiteral("Connection(%1): didReceiveResponse:%2").arg(hex(reply)).arg(code));
    if (serverStatusChecking_) {
        logLine(QStringLiteral("URLConnection(%1): status code fix (%2) --> (%3)").arg(hex(reply)).arg(code).arg(500));
        code = 500;
        httpStatusCode_ = 500;
        serverStatusChecking_ = false;
        errorCode_ = eRequestError;
        statusChangeTo(sError, false);
    } else if (code == 422) {
        errorCode_ = eRequestError;
        statusChangeTo(sError, false);
    } else if (code == 407) {
        logLine(QStringLiteral("407 error, need proxy auth!"));
        errorCode_ = eProxyAuth;
        statusChangeTo(sError, false);
    } else if (code == 200) {
        errorCode_ = eNone;
        int64_t next = 0;
        switch (requestApi_) {
        case kUserCreate: next = sUserCreated; break;
        case kUserVerify: next = sUserVerified; signedIn_ = true; break;
        case kUpdate: case kRelay: next = sServerUpdated; break;
        case kRemoteWakeup: next = sRemoteWakuped; break;
        case kResetPassword: next = sPasswordReset; break;
        case kTeams: next = sGotTeams; break;
        case kGetSharedToken: next = sGotSharedToken; break;
        case kQuerySharedToken: next = sQueriedSharedToken; break;
        default: break;
        }
        if (next) statusChangeTo(next, false);
    } else if (code == 500) {
        startStatusCheck();
        return;
    } else if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        if (followRedirect(reply, code)) return;
        errorCode_ = eRequestError;
        statusChangeTo(sError, false);
    } else {
        // 401 and 403 as much as 404 or a refused redirect: the caller
        // decides from the HTTP code what it means for the account.
        errorCode_ = eRequestError;
        statusChangeTo(sError, false);
    }
    responseData_.clear();
}

bool ZezaZodar::followRedirect(QNetworkReply* reply, int code) {
    const QUrl to = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    if (!to.isValid() || !sameOrigin(reply->url(), to)) {
        // The request carries the account's credentials: they go to the
        // API server and nowhere else.
        logLine(QStringLiteral("Connection(%1): redirect to another server (%2) refused").arg(hex(reply), loggable(to)));
        return false;
    }
    if (redirects_ >= kMaxRedirects) {
        logLine(QStringLiteral("Connection(%1): more than %2 redirects; refused").arg(hex(reply)).arg(kMaxRedirects));
        return false;
    }
    ++redirects_;
    logLine(QStringLiteral("Connection(%1): redirected (%2) to %3").arg(hex(reply), QString::number(code), loggable(to)));
    QNetworkRequest next = currentRequest_;
    next.setUrl(to);
    QByteArray verb = currentVerb_, body = currentBody_;
    if (code == 303 || ((code == 301 || code == 302) && verb == "POST")) {
        verb = "GET";
        body.clear();
        next.setRawHeader("Content-Type", QByteArray());
        next.setRawHeader("Content-Length", QByteArray());
    }
    dropConnection();
    requestLock_ = false;
    connectionStartWithRequest(next, verb, body);
    return true;
}

void ZezaZodar::didReceiveData(QNetworkReply* reply) {
    if (reply != caConnection_) return;
    if (!responseSeen_) didReceiveResponse(reply);
    if (reply != caConnection_) return;  // the status check took over
    responseData_ += reply->readAll();
    if (responseData_.size() > CAXmlParser::kMaxBodyBytes) {
        logLine(QStringLiteral("Connection(%1): the answer is larger than %2 bytes; request cancelled")
                    .arg(hex(reply))
                    .arg(CAXmlParser::kMaxBodyBytes));
        const QString url = reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
        dropConnection();
        serverStatusChecking_ = false;
        errorCode_ = eRequestError;
        statusChangeTo(sError, false);
        QVariantMap result = numbers();
        result[QLatin1String(notifications::kErrors)] =
            QStringList{QStringLiteral("The cloud service's answer is too large"), url};
        requestApi_ = kIdle;
        notififcationSender(result);
    }
}

void ZezaZodar::didFinish(QNetworkReply* reply) {
    if (reply != caConnection_) {
        reply->deleteLater();
        return;
    }
    if (!responseSeen_) didReceiveResponse(reply);
    if (reply != caConnection_) return;  // the status check took over
    const QNetworkReply::NetworkError err = reply->error();
    const bool answered = responseSeen_ &&
                          (err == QNetworkReply::NoError ||
                           (err >= QNetworkReply::ContentAccessDenied && err <= QNetworkReply::UnknownContentError) ||
                           (err >= QNetworkReply::ProtocolUnknownError && err <= QNetworkReply::ProtocolFailure) ||
                           (err >= QNetworkReply::InternalServerError && err <= QNetworkReply::UnknownServerError) ||
                           (err == QNetworkReply::ProxyAuthenticationRequiredError && httpStatusCode_ == 407));
    if (!answered) {
        didFailWithError(reply);
        return;
    }
    responseData_ += reply->readAll();
    if (responseData_.size() > CAXmlParser::kMaxBodyBytes) {
        didReceiveData(reply);
        return;
    }
    connectionDidFinishLoading();
}

void ZezaZodar::connectionDidFinishLoading() {
    QNetworkReply* reply = caConnection_;
    logLine(QStringLiteral("%1 byte(s) received(finish)").arg(responseData_.size()));
    logLine(QStringLiteral("Connection(%1) finished!!!").arg(hex(reply)));
    CAXmlParser parser;
    if (!parser.parseData(responseData_) && !responseData_.isEmpty())
        logLine(QStringLiteral("Connection(%1): the answer is not complete XML: %2").arg(hex(reply), parser.error()));

    // Secrets of the answer stay out of the log from now on.
    for (const QVariant& s : parser.servers() + parser.sharedServers()) {
        const QVariantMap entry = s.toMap();
        platform::secrets::remember(entry.value(QStringLiteral("shared_token")).toString());
        platform::secrets::remember(entry.value(QStringLiteral("zrc_key")).toString());
        for (const QVariant& c : entry.value(QStringLiteral("contacts")).toList())
            platform::secrets::remember(c.toMap().value(QStringLiteral("key")).toString());
    }
    for (const char* key : {"code", "credential"})
        platform::secrets::remember(parser.serviceInfo().value(QLatin1String(key)).toString());
    if (!parser.userInfo().isEmpty()) {
        const QVariantMap first = parser.userInfo().first().toMap();
        if (first.contains(QStringLiteral("sessionpwd"))) {
            const QString pwd = first.value(QStringLiteral("sessionpwd")).toString();
            platform::secrets::remember(pwd);
            storedSessionPwd_ = pwd;
            if (env_.setCloudSessionPwd) env_.setCloudSessionPwd(pwd);
        }
    }

    QVariantMap result = numbers();
    result[QLatin1String(notifications::kGroups)] = parser.groups();
    result[QLatin1String(notifications::kServers)] = parser.servers();
    result[QLatin1String(notifications::kSharedServers)] = parser.sharedServers();
    result[QLatin1String(notifications::kErrors)] = parser.errors();
    result[QLatin1String(notifications::kUserInfo)] = parser.userInfo();
    result[QLatin1String(notifications::kServerStatus)] = parser.statusInfos();
    result[QLatin1String(notifications::kTeams)] = parser.teams();
    result[QLatin1String(notifications::kServiceInfo)] = parser.serviceInfo();
    result[QLatin1String(notifications::kResultXML)] = QString::fromUtf8(responseData_);
    dropConnection();
    notififcationSender(result);
    requestApi_ = kIdle;
}

void ZezaZodar::didFailWithError(QNetworkReply* reply) {
    const QString description = reply->errorString();
    const QString url = reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    logLine(QStringLiteral("connection(%1) failed!!! Error - %2 %3 %4")
                .arg(hex(reply))
                .arg(int(reply->error()))
                .arg(description, url));
    watchdog_.stop();
    logLine(QStringLiteral("connection(%1) will be cancel!!!").arg(hex(reply)));
    dropConnection();
    if (serverStatusChecking_) {
        // The API server answered 500 already: the status server failing
        // too does not make this a network failure.
        serverStatusChecking_ = false;
        httpStatusCode_ = 500;
        errorCode_ = eRequestError;
    } else if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError) {
        // The proxy refused the tunnel (its 407 is not the server's answer).
        logLine(QStringLiteral("407 error, need proxy auth!"));
        httpStatusCode_ = 407;
        errorCode_ = eProxyAuth;
    } else {
        httpStatusCode_ = int(reply->error());
        errorCode_ = eConnectionFailed;
    }
    statusChangeTo(sError, false);
    QVariantMap result = numbers();
    result[QLatin1String(notifications::kErrors)] = QStringList{description, url};
    notififcationSender(result);
    requestApi_ = kIdle;
}

void ZezaZodar::connectionErrorTimeout() {
    QNetworkReply* reply = caConnection_;
    logLine(QStringLiteral("URLConnection(%1): timeout!!! connection will be cancel").arg(hex(reply)));
    if (!reply) {
        logLine(QStringLiteral("URLConnection(%1): out of control or already finished").arg(hex(reply)));
        return;
    }
    dropConnection();
    if (serverStatusChecking_) {
        serverStatusChecking_ = false;
        httpStatusCode_ = 500;
        errorCode_ = eRequestError;
    } else {
        // No answer: the code of a timed-out request, not the status of
        // whatever request came before.
        httpStatusCode_ = int(QNetworkReply::TimeoutError);
        errorCode_ = eConnectionFailed;
    }
    statusChangeTo(sError, true);
    requestApi_ = kIdle;
}

void ZezaZodar::startStatusCheck() {
    dropConnection();
    requestLock_ = false;
    serverStatusChecking_ = true;
    const QUrl url = statusServerUrl();
    logLine(QStringLiteral("Request URL: %1").arg(url.toString()));
    QNetworkRequest request(url);
    request.setTransferTimeout(int(2 * connectionTimeout_ * 1000));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    const QString caFile = platform::Preferences::shared().stringValue(QString::fromLatin1(kCloudCAFileKey));
    if (!caFile.isEmpty()) tls.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    request.setSslConfiguration(tls);
    applyProxyFor(url);
    connectionStartWithRequest(request, "GET", QByteArray());
}

void ZezaZodar::onAuthentication(QNetworkReply* reply, QAuthenticator* auth) {
    if (reply != caConnection_) return;
    logLine(QStringLiteral("Received authentication challenge!!! failure count=%1, error code=%2")
                .arg(authFailures_)
                .arg(errorCode_));
    watchdog_.stop();
    const int count = authFailures_++;
    if (count == 0) {
        const QUrl api(serverUrl_);
        if (serverStatusChecking_ || !sameOrigin(api, reply->url())) {
            logLine(QStringLiteral("Connection(%1): challenge from %2 is not answered with the account")
                        .arg(hex(reply), reply->url().host()));
            return;
        }
        auth->setUser(usrAccount_);
        auth->setPassword(sessionPassword().isEmpty() ? usrPasswd_ : sessionPassword());
    } else if (count >= 2) {
        failChallenge();
    }
    // count 1: continue without a credential; the 401 is the answer.
}

void ZezaZodar::onProxyAuthentication(const QNetworkProxy&, QAuthenticator* auth) {
    if (!caConnection_) return;
    logLine(QStringLiteral("Received authentication challenge!!! failure count=%1, error code=%2")
                .arg(proxyAuthFailures_)
                .arg(errorCode_));
    watchdog_.stop();
    const int count = proxyAuthFailures_++;
    if (count == 0) {
        logLine(QStringLiteral("recvd proxy authentication challenge!"));
        const auto user = ProxySetting::getSavedUser();
        const auto pwd = ProxySetting::getSavedPWD();
        if (user && pwd) {
            auth->setUser(*user);
            auth->setPassword(*pwd);
        }
    } else if (count >= 2) {
        failChallenge();
    }
}

void ZezaZodar::failChallenge() {
    dropConnection();
    serverStatusChecking_ = false;
    errorCode_ = eRequestError;
    statusChangeTo(sError, true);
    requestApi_ = kIdle;
}

void ZezaZodar::dropConnection() {
    watchdog_.stop();
    if (QNetworkReply* reply = caConnection_) {
        reply->disconnect(this);
        // Aborted from the event loop, not from inside one of the reply's
        // own signals (the status check starts from its header signal).
        QTimer::singleShot(0, reply, [reply] {
            if (reply->isRunning()) reply->abort();
            reply->deleteLater();
        });
    }
    caConnection_ = nullptr;
    responseData_.clear();
}

// ---- Status and notifications -----------------------------------------------------------

void ZezaZodar::cancel() {
    logLine(QStringLiteral("user cancel..."));
    dropConnection();
    serverStatusChecking_ = false;
    if (delayedPost_.isActive()) {
        // A failed sign-in's delayed answer is replaced by this one.
        delayedPost_.stop();
        delayedResult_.clear();
    }
    errorCode_ = eNone;
    requestApi_ = kIdle;
    statusChangeTo(sIdle, true);
}

void ZezaZodar::logout() {
    signedIn_ = false;
    cancel();
    resetUserAccount();
}

void ZezaZodar::resetUserAccount() {
    usrAccount_.clear();
    usrPasswd_.clear();
}

bool ZezaZodar::requiresSignOut(int64_t httpCode) { return httpCode == 401 || httpCode == 403; }

QVariantMap ZezaZodar::numbers() const {
    return {{QLatin1String(notifications::kStatusCode), qint64(statusCode_)},
            {QLatin1String(notifications::kErrorCode), qint64(errorCode_)},
            {QLatin1String(notifications::kHttpCode), qint64(httpStatusCode_)}};
}

void ZezaZodar::statusChangeTo(int64_t status, bool notify) {
    logLine(QStringLiteral("Status changed: %1(%2) --> %3(%4)")
                .arg(statusName(statusCode_))
                .arg(statusCode_)
                .arg(statusName(status))
                .arg(status));
    if (status == sError) logLine(QStringLiteral("With error: %1(%2)").arg(errorName(errorCode_)).arg(errorCode_));
    if (status == statusCode_) {
        logLine(QStringLiteral("Change status(%1) to same status").arg(status));
        // A started request still gets its one answer, and the lock is
        // released, when its end does not change the status.
        if (notify && requestLock_) notififcationSender(numbers());
        return;
    }
    statusCode_ = status;
    if (notify) notififcationSender(numbers());
}

void ZezaZodar::notififcationSender(const QVariantMap& result) {
    if (requestApi_ == kUserVerify && httpStatusCode_ != 200) {
        // The failed sign-in's answer comes 2 s later; the lock stays held
        // meanwhile, but the main thread keeps running.
        logLine(QStringLiteral("login fail, waiting for next try..."));
        delayedResult_ = result;
        delayedPost_.start(2000);
        return;
    }
    deliver(result);
}

void ZezaZodar::deliver(const QVariantMap& result) {
    platform::NotificationCenter::shared().post(QLatin1String(notifications::kRequestResponse), this, result);
    requestLock_ = false;
    logLine(QStringLiteral("RequestLock unlocked!!!"));
}

} // namespace cloud
