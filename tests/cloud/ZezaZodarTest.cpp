// The cloud API client against the test cloud service (tools/cloud) on
// 127.0.0.1: sign-in, every request of the API, the faults the service can
// inject, and what the client's log must never hold.
#include "CloudPeer.h"
#include "ProxyTestSupport.h"

#include "cloud/CloudNotifications.h"
#include "cloud/ZezaZodar.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "support/peers/PeerProcess.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLocale>
#include <QNetworkReply>

#include <functional>
#include <memory>

using cloud::ZezaZodar;
namespace keys = cloud::notifications;

namespace {

// Holds a non-ASCII character, so the email must survive form encoding, credential encoding and
// the service's comparison intact.
const QString kEmail = QString::fromUtf8("tëster@quenlo.example");
// Beyond Latin-1 on purpose: a credential encoder that keeps one byte per
// UTF-16 unit cannot produce what the service accepts.
const QString kPassword = QString::fromUtf8("pässwörd€-Ω 42");
// This value and the two below are what the service hands out. The tests check that the client
// passes them through and that the log never holds them.
const QString kSessionPassword = "Sess-4f1c9a";
const QString kSharedToken = "SHTOK-7d2e61b0";
const QString kRelayKey = "RK-5a5a5a5a";

// Fields left unset stay 0. run() returns this zeroed value when no notification arrives.
struct Result {
    int64_t status = 0, error = 0, http = 0;
    QVariantMap map;
    // A missing key yields an empty list or map, so the fault checks can test for emptiness
    // without checking presence first.
    QVariantList list(const char* key) const { return map.value(QLatin1String(key)).toList(); }
    QVariantMap dict(const char* key) const { return map.value(QLatin1String(key)).toMap(); }
};

class CloudClientTest : public ::testing::Test {
protected:
    // One service process serves the whole suite, registered with the single account
    // kEmail:kPassword.
    static void SetUpTestSuite() {
        peer_ = new cloudtest::CloudPeer({kEmail + ":" + kPassword});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // Every test starts with no injected faults, no proxy variables, the service's client
    // settings, an observer appending each request notification to got_, and a new client.
    void SetUp() override {
        ASSERT_TRUE(peer_->ok()) << peer_->error().toStdString();
        cloudtest::clearProxyEnvironment();
        peer_->setFaults({});
        peer_->configureClientSettings();
        // The guard keeps the observer registered until TearDown resets it.
        guard_ = platform::ObserverGuard(platform::NotificationCenter::shared().addObserver(
            QLatin1String(keys::kRequestResponse), nullptr,
            [this](const platform::Notification& n) { got_ << n.userInfo; }));
        client_ = std::make_unique<ZezaZodar>(environment());
        ASSERT_TRUE(client_->setServerUrl(peer_->url()));
    }
    // The client is destroyed while the observer is still registered. On failure, the service
    // output and the last 6000 bytes of the client log are printed.
    void TearDown() override {
        client_.reset();
        guard_.reset();
        if (HasFailure()) {
            std::cerr << "---- service output\n" << peer_->output().toStdString();
            const QByteArray log = cloudtest::logText();
            std::cerr << "---- end of the client log\n" << log.right(6000).toStdString();
        }
    }

    // Fixed answers let the service check exact values. The identifier becomes devUuid, the
    // version appears in the user agent, "de" becomes "de-DE", and the quoted host name arrives as
    // "lab pc". The session password lives in sessionPwd_, so tests see exactly what the client
    // stores.
    cloud::ZezaZodarEnvironment environment() {
        cloud::ZezaZodarEnvironment env;
        env.uniqueIdentifier = [] { return QStringLiteral("00112233445566778899aabbccddeeff"); };
        env.shortVersion = [] { return QStringLiteral("1.2.3"); };
        env.preferredLanguage = [] { return QStringLiteral("de"); };
        env.macAddresses = [] { return QStringList{"0a1b2c3d4e5f", "112233445566"}; };
        env.platform = [] { return QStringLiteral("Linux/12.0"); };
        env.hostName = [] { return QStringLiteral("lab \"pc\""); };
        env.cloudSessionPwd = [this] { return sessionPwd_; };
        env.setCloudSessionPwd = [this](const QString& p) { sessionPwd_ = p; };
        return env;
    }

    // Starts one request and waits for its notification; a second one
    // arriving soon after is a failure.
    Result run(const std::function<int64_t()>& start, int timeoutMs = 30000) {
        // A notification is recognised only as growth of got_ past this count.
        const qsizetype before = got_.size();
        // 0 means the request started. Any other value is the refusal code, and no notification is
        // expected for it.
        const int64_t rc = start();
        EXPECT_EQ(rc, 0) << "the request did not start";
        if (rc != 0) return {};
        EXPECT_TRUE(testsupport::waitUntil([&] { return got_.size() > before; }, timeoutMs));
        // The pause lets a duplicate notification arrive, so the check below can count it.
        testsupport::settle(300);
        EXPECT_EQ(got_.size(), before + 1) << "one notification per request";
        Result r;
        if (got_.size() <= before) return r;
        r.map = got_[before];
        r.status = r.map.value(keys::kStatusCode).toLongLong();
        r.error = r.map.value(keys::kErrorCode).toLongLong();
        r.http = r.map.value(keys::kHttpCode).toLongLong();
        // The notification is sent only after the lock is released; a lock still held here means
        // that order was broken.
        EXPECT_FALSE(client_->requestLocked()) << "the lock is free after the notification";
        return r;
    }

    void signIn() {
        const Result r = run([&] { return client_->loginAccount(kEmail, kPassword, false); });
        ASSERT_EQ(r.status, ZezaZodar::sUserVerified);
    }

    // The service records each request it receives as JSON. An empty object, when there are none,
    // makes every value() lookup yield an empty string.
    QJsonObject lastRequest() const {
        const auto all = peer_->requests();
        return all.isEmpty() ? QJsonObject() : all.last();
    }

    static cloudtest::CloudPeer* peer_;
    std::unique_ptr<ZezaZodar> client_;
    platform::ObserverGuard guard_;
    QList<QVariantMap> got_;
    QString sessionPwd_;
};

cloudtest::CloudPeer* CloudClientTest::peer_ = nullptr;

// The service's own list of complaints about a request. An empty list means it found nothing wrong
// with the headers, form or query.
QStringList problems(const QJsonObject& request) {
    QStringList out;
    for (const QJsonValue& v : request.value("problems").toArray()) out << v.toString();
    return out;
}

} // namespace

// URL rules, traced through the table. http becomes https and keeps port 80 explicitly, while
// https drops its default 443. Any given path is replaced by /api/varnok/v2, other schemes become
// https, and IPv6 brackets are kept.
TEST(CloudClientPieces, ServerUrlLanguageAndCredentials) {
    struct { const char* in; const char* out; } urls[] = {
        {"http://cloud.test", "https://cloud.test:80/api/varnok/v2"},
        {"HTTP://cloud.test:8080", "https://cloud.test:8080/api/varnok/v2"},
        {"https://cloud.test", "https://cloud.test/api/varnok/v2"},
        {"https://cloud.test:443/ignored", "https://cloud.test/api/varnok/v2"},
        {"ftp://cloud.test", "https://cloud.test/api/varnok/v2"},
        {"https://[::1]:9443", "https://[::1]:9443/api/varnok/v2"},
    };
    for (const auto& u : urls) {
        ZezaZodar z;
        EXPECT_TRUE(z.setServerUrl(u.in)) << u.in;
        EXPECT_EQ(z.serverUrl(), u.out) << u.in;
    }
    ZezaZodar z;
    ASSERT_TRUE(z.setServerUrl("https://cloud.test"));
    // Without a scheme the URL is refused and the previous one stays. An empty string is also
    // refused but clears the URL, after which requests fail with eInvalidURL.
    EXPECT_FALSE(z.setServerUrl("cloud.test:9443"));  // no scheme: refused, the URL stays
    EXPECT_EQ(z.serverUrl(), "https://cloud.test/api/varnok/v2");
    EXPECT_FALSE(z.setServerUrl(""));
    EXPECT_TRUE(z.serverUrl().isEmpty());
    EXPECT_EQ(z.getTeams(), ZezaZodar::eInvalidURL);

    // Only exact supported codes map to themselves. "de-AT" falls back to en-US, while the locale
    // de_AT maps to de-DE through preferredLanguageOf.
    struct { const char* in; const char* out; } langs[] = {
        {"de", "de-DE"}, {"de-AT", "en-US"}, {"zh-Hant-TW", "zh-TW"}, {"zh-Hans", "zh-CN"}, {"ko", "ko-KR"},
        {"ja", "ja-JP"}, {"", "en-US"},
    };
    for (const auto& l : langs) EXPECT_EQ(ZezaZodar::languageCode(l.in), l.out) << l.in;
    // The system locale's reading: a German or Taiwanese desktop is not sent English.
    struct { const char* locale; const char* out; } locales[] = {
        {"de_DE", "de-DE"}, {"de_AT", "de-DE"}, {"fr_CA", "fr-FR"}, {"zh_TW", "zh-TW"}, {"zh_CN", "zh-CN"},
        {"zh_HK", "zh-TW"}, {"en_GB", "en-US"}, {"C", "en-US"},
    };
    for (const auto& l : locales)
        EXPECT_EQ(ZezaZodar::languageCode(ZezaZodar::preferredLanguageOf(QLocale(l.locale))), l.out) << l.locale;

    // The expected value is built from the UTF-8 bytes of "ü:€", so an encoder that keeps one byte
    // per UTF-16 unit fails.
    EXPECT_EQ(ZezaZodar::basicCredentials(QString::fromUtf8("ü"), QString::fromUtf8("€")),
              "Basic " + QByteArray("\xc3\xbc:\xe2\x82\xac").toBase64());
    // Among the codes tested, only 401 and 403 ask the caller to sign out; 407, 429 and 500 do
    // not.
    EXPECT_TRUE(ZezaZodar::requiresSignOut(401));
    EXPECT_TRUE(ZezaZodar::requiresSignOut(403));
    for (int code : {400, 404, 407, 409, 422, 429, 500}) EXPECT_FALSE(ZezaZodar::requiresSignOut(code)) << code;
}

// The service reports the password as matched and no Authorization header on the verify route. The
// session password reaches both the environment setter and the user info in the notification.
TEST_F(CloudClientTest, SignInSendsTheFormAndStoresTheSessionPassword) {
    const Result r = run([&] { return client_->loginAccount(kEmail, kPassword, true); });
    EXPECT_EQ(r.status, ZezaZodar::sUserVerified);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_TRUE(client_->signedIn());
    EXPECT_EQ(sessionPwd_, kSessionPassword);
    ASSERT_EQ(r.list(keys::kUserInfo).size(), 1);
    EXPECT_EQ(r.list(keys::kUserInfo)[0].toMap().value("sessionpwd").toString(), kSessionPassword);
    EXPECT_TRUE(r.map.contains(keys::kGroups));  // every collection is present after a body
    EXPECT_TRUE(r.map.value(keys::kResultXML).toString().contains("<user"));

    const QJsonObject req = lastRequest();
    EXPECT_EQ(req.value("route").toString(), "verify");
    EXPECT_EQ(req.value("password").toString(), "matched");
    EXPECT_EQ(req.value("authorization").toString(), "absent");
    EXPECT_EQ(req.value("form").toObject().value("email").toString(), kEmail);
    EXPECT_EQ(req.value("form").toObject().value("os").toString(), "4");
    EXPECT_EQ(req.value("userAgent").toString(), "ZRC/1.2.3 quenlo2 mac QLP");
    EXPECT_EQ(req.value("acceptLanguage").toString(), "de-DE");
    EXPECT_EQ(req.value("devUuid").toString(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(req.value("connection").toString(), "close");
    EXPECT_TRUE(problems(req).isEmpty()) << problems(req).join(", ").toStdString();
}

TEST_F(CloudClientTest, SignInFailures) {
    // Wrong password: the service's 401 is a request error, not a sign-in.
    Result r = run([&] { return client_->loginAccount(kEmail, "wrong-password", false); });
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eRequestError);
    EXPECT_EQ(r.http, 401);
    EXPECT_FALSE(client_->signedIn());
    EXPECT_EQ(lastRequest().value("password").toString(), "wrong");

    // Server down: nothing listens on the port.
    ASSERT_TRUE(client_->setServerUrl(QStringLiteral("https://127.0.0.1:%1").arg(testpeers::freeLoopbackPort())));
    r = run([&] { return client_->loginAccount(kEmail, kPassword, false); });
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eConnectionFailed);
    EXPECT_EQ(r.http, int(QNetworkReply::ConnectionRefusedError));
    const QVariantList errors = r.list(keys::kErrors);
    // Two error entries, the second naming the host that refused.
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[1].toString().contains("127.0.0.1"));
    EXPECT_FALSE(r.map.contains(keys::kServers));

    // A certificate from a CA nobody trusts fails the request; the service
    // never sees it.
    ASSERT_TRUE(client_->setServerUrl(peer_->url()));
    // Removing the CA file preference leaves the service's certificate untrusted. The TLS
    // handshake fails before any request is recorded, so the count stays the same.
    platform::Preferences::shared().remove(cloud::kCloudCAFileKey);
    const qsizetype recorded = peer_->requests().size();
    r = run([&] { return client_->loginAccount(kEmail, kPassword, false); });
    EXPECT_EQ(r.error, ZezaZodar::eConnectionFailed);
    EXPECT_EQ(peer_->requests().size(), recorded);
    EXPECT_FALSE(client_->signedIn());
}

// Each case gives a start call, the expected status, the route the service must see, and extra
// checks on the notification and the recorded request.
TEST_F(CloudClientTest, EveryRequestRoundTrips) {
    signIn();
    struct Case {
        const char* name;
        std::function<int64_t()> start;
        int64_t status;
        const char* route;
        std::function<void(const Result&, const QJsonObject&)> check;
    };
    // The same 16 bytes as the uniqueIdentifier string; the service expects them back as lowercase
    // hex in the relay and wake requests.
    const QByteArray computer = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // The slash in "a1b2/c3" must arrive as one encoded path segment. Category 0 leaves the
    // category parameter out of the query.
    const Case cases[] = {
        {"computer list", [&] { return client_->update(5, {}); }, ZezaZodar::sServerUpdated, "servers",
         [](const Result& r, const QJsonObject& req) {
             EXPECT_EQ(r.list(keys::kGroups).size(), 2);
             ASSERT_EQ(r.list(keys::kServers).size(), 2);
             const QVariantMap first = r.list(keys::kServers)[0].toMap();
             EXPECT_EQ(first.value("contacts").toList().size(), 2);
             EXPECT_EQ(first.value("remotewakeup").toList().size(), 1);
             ASSERT_EQ(r.list(keys::kSharedServers).size(), 1);
             EXPECT_EQ(r.list(keys::kSharedServers)[0].toMap().value("shared_token").toString(), kSharedToken);
             const QString raw = req.value("rawQuery").toString();
             EXPECT_TRUE(raw.contains("enc=0x0")) << raw.toStdString();
             EXPECT_TRUE(raw.contains("macaddr=0a1b2c3d4e5f,112233445566")) << raw.toStdString();
             EXPECT_EQ(req.value("query").toObject().value("name").toString(), "lab pc");
             EXPECT_EQ(req.value("query").toObject().value("platform").toString(), "Linux/12.0");
             EXPECT_EQ(req.value("query").toObject().value("version").toString(), "1.2.3");
         }},
        {"relay", [&] { return client_->update(5, computer); }, ZezaZodar::sServerUpdated, "relayzrc",
         [](const Result& r, const QJsonObject& req) {
             ASSERT_EQ(r.list(keys::kServers).size(), 1);
             EXPECT_EQ(r.list(keys::kServers)[0].toMap().value("zrc_key").toString(), kRelayKey);
             EXPECT_EQ(req.value("query").toObject().value("id").toString(), "00112233445566778899aabbccddeeff");
         }},
        {"shared token, category 4", [&] { return client_->getSharedToken("a1b2/c3", 4, "1"); },
         ZezaZodar::sGotSharedToken, "token",
         [](const Result& r, const QJsonObject& req) {
             EXPECT_EQ(r.dict(keys::kServiceInfo).value("code").toString(), kSharedToken);
             EXPECT_EQ(r.dict(keys::kServiceInfo).value("status").toString(), "ready");
             EXPECT_EQ(req.value("service").toString(), "a1b2/c3");  // one path segment, encoded
             EXPECT_EQ(req.value("query").toObject().value("category").toString(), "4");
             EXPECT_EQ(req.value("query").toObject().value("multi_session").toString(), "1");
         }},
        {"shared token", [&] { return client_->getSharedToken("a1b2c3", 0, "0"); }, ZezaZodar::sGotSharedToken,
         "token",
         [](const Result&, const QJsonObject& req) {
             EXPECT_FALSE(req.value("query").toObject().contains("category"));
         }},
        {"token query", [&] { return client_->querySharedToken("a1b2c3", "1"); }, ZezaZodar::sQueriedSharedToken,
         "service",
         [](const Result& r, const QJsonObject& req) {
             EXPECT_EQ(r.dict(keys::kServiceInfo).value("status").toString(), "online");
             EXPECT_EQ(r.dict(keys::kServiceInfo).value("host").toString(), "127.0.0.1");
             EXPECT_EQ(req.value("query").toObject().value("dev_uuid").toString(), "a1b2c3");
         }},
        {"teams", [&] { return client_->getTeams(); }, ZezaZodar::sGotTeams, "teams",
         [](const Result& r, const QJsonObject&) {
             const QVariantList teams = r.dict(keys::kTeams).value("team").toList();
             ASSERT_EQ(teams.size(), 2);
             EXPECT_EQ(teams[1].toMap().value("user_status").toInt(), 0);
         }},
        {"cloud wake", [&] { return client_->remoteWakeupComputer(computer); }, ZezaZodar::sRemoteWakuped,
         "remotewake",
         [](const Result&, const QJsonObject& req) {
             EXPECT_EQ(req.value("method").toString(), "PUT");
             EXPECT_EQ(req.value("computer").toString(), "00112233445566778899aabbccddeeff");
         }},
        {"password reset", [&] { return client_->resendPasswd(kEmail); }, ZezaZodar::sPasswordReset, "reset",
         [](const Result&, const QJsonObject& req) {
             EXPECT_EQ(req.value("query").toObject().value("email").toString(), kEmail);
         }},
        {"create account", [&] { return client_->createAccount("new@quenlo.example", "n€w pw", "n€w pw"); },
         ZezaZodar::sUserCreated, "user",
         [](const Result&, const QJsonObject& req) {
             EXPECT_EQ(req.value("password").toString(), "confirmed");
             EXPECT_EQ(req.value("form").toObject().value("email").toString(), "new@quenlo.example");
         }},
        {"create a taken account", [&] { return client_->createAccount(kEmail, "x", QString()); },
         ZezaZodar::sError, "user",
         [](const Result& r, const QJsonObject&) {
             EXPECT_EQ(r.error, ZezaZodar::eRequestError);
             EXPECT_EQ(r.http, 422);
             EXPECT_EQ(r.list(keys::kErrors).value(0).toString(), "Email has already been taken");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.start);
        EXPECT_EQ(r.status, c.status);
        const QJsonObject req = lastRequest();
        EXPECT_EQ(req.value("route").toString(), c.route);
        EXPECT_TRUE(problems(req).isEmpty()) << problems(req).join(", ").toStdString();
        const QString auth = req.value("authorization").toString();
        // Account requests carry the session Authorization. Password reset and account creation go
        // without it, and sign-in is covered elsewhere.
        const bool authenticated = QStringList{"servers", "relayzrc", "token", "service", "teams", "remotewake"}
                                       .contains(c.route);
        EXPECT_EQ(auth, authenticated ? "matched" : "absent");
        c.check(r, req);
    }

    // The device identity change runs outside the request machine: no
    // notification, the status untouched.
    const qsizetype notes = got_.size(), before = peer_->requests().size();
    const int64_t statusBefore = client_->statusCode();
    platform::Preferences::shared().setValue(cloud::kCloudDefaultServerURLKey, peer_->url());
    EXPECT_EQ(client_->changeUUID(QByteArray::fromHex("0102"), QByteArray::fromHex("a0b0c0")), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer_->requests().size() > before; }, 15000));
    testsupport::settle(300);
    platform::Preferences::shared().remove(cloud::kCloudDefaultServerURLKey);
    EXPECT_EQ(got_.size(), notes);
    EXPECT_EQ(client_->statusCode(), statusBefore);
    const QJsonObject change = lastRequest();
    EXPECT_EQ(change.value("route").toString(), "dev_uuid");
    EXPECT_EQ(change.value("devUuid").toString(), "a0b0c0");
    EXPECT_EQ(change.value("form").toObject().value("old_dev_uuid").toString(), "0102");
    EXPECT_TRUE(problems(change).isEmpty()) << problems(change).join(", ").toStdString();
}

// Each fault is injected on the servers route only. The sign-in request before them runs clean.
TEST_F(CloudClientTest, FaultsEndInOneNotification) {
    signIn();
    struct Case {
        const char* fault;
        // With http -1 any positive network error code is accepted.
        int64_t status, error, http;  // http -1: a network error code
        bool signsOut;
        std::function<void(const Result&)> check;
    };
    // HTML, nil and bomb bodies still end as sServerUpdated with 200, but every collection is
    // empty.
    auto empty = [](const Result& r) {
        for (const char* k : {keys::kGroups, keys::kServers, keys::kSharedServers, keys::kErrors})
            EXPECT_TRUE(r.list(k).isEmpty()) << k;
    };
    const Case cases[] = {
        {"401", ZezaZodar::sError, ZezaZodar::eRequestError, 401, true, {}},
        {"403", ZezaZodar::sError, ZezaZodar::eRequestError, 403, true, {}},
        {"404", ZezaZodar::sError, ZezaZodar::eRequestError, 404, false, {}},
        {"407", ZezaZodar::sError, ZezaZodar::eProxyAuth, 407, false, {}},
        {"409", ZezaZodar::sError, ZezaZodar::eRequestError, 409, false, {}},
        {"422", ZezaZodar::sError, ZezaZodar::eRequestError, 422, false,
         [](const Result& r) { EXPECT_EQ(r.list(keys::kErrors).value(0).toString(), "Injected HTTP 422"); }},
        {"429", ZezaZodar::sError, ZezaZodar::eRequestError, 429, false, {}},
        {"reset", ZezaZodar::sError, ZezaZodar::eConnectionFailed, -1, false,
         [](const Result& r) { EXPECT_EQ(r.list(keys::kErrors).size(), 2); }},
        {"html", ZezaZodar::sServerUpdated, 0, 200, false,
         [&](const Result& r) {
             empty(r);
             EXPECT_TRUE(r.map.value(keys::kResultXML).toString().contains("Bad Gateway"));
         }},
        {"nil", ZezaZodar::sServerUpdated, 0, 200, false, empty},
        {"bomb", ZezaZodar::sServerUpdated, 0, 200, false, empty},
        {"huge", ZezaZodar::sError, ZezaZodar::eRequestError, 200, false,
         [](const Result& r) {
             EXPECT_TRUE(r.list(keys::kErrors).value(0).toString().contains("too large"));
             EXPECT_FALSE(r.map.contains(keys::kResultXML));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        peer_->setFaults({QStringLiteral("servers %1").arg(c.fault)});
        const Result r = run([&] { return client_->update(0, {}); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        if (c.http >= 0) EXPECT_EQ(r.http, c.http);
        else EXPECT_GT(r.http, 0);
        EXPECT_EQ(ZezaZodar::requiresSignOut(r.http), c.signsOut);
        // Even for 401 and 403 the client stays signed in; signing out is left to whoever reads
        // requiresSignOut.
        EXPECT_TRUE(client_->signedIn()) << "the client itself signs nobody out";
        if (c.check) c.check(r);
    }

    // After all that the next request works.
    peer_->setFaults({});
    // A clean request after the faults shows none of them left the client stuck or locked.
    EXPECT_EQ(run([&] { return client_->getTeams(); }).status, ZezaZodar::sGotTeams);
}

TEST_F(CloudClientTest, ServerErrorBringsTheStatusFile) {
    signIn();
    // A 500 makes the client fetch the status file without Authorization and in the preferred
    // language. The status text is then added to the error notification.
    peer_->setFaults({"servers 500"});
    Result r = run([&] { return client_->update(0, {}); });
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eRequestError);
    EXPECT_EQ(r.http, 500);
    const QVariantList status = r.list(keys::kServerStatus);
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0].toMap().value("text").toStringList(),
              (QStringList{"The sign-in service is down for maintenance", "Sessions keep working"}));
    const QJsonObject check = lastRequest();
    EXPECT_EQ(check.value("route").toString(), "status");
    EXPECT_EQ(check.value("statusLanguage").toString(), "de-DE");
    EXPECT_EQ(check.value("authorization").toString(), "absent");

    // A status server that fails too leaves a server error, not a network one.
    platform::Preferences::shared().setValue(cloud::kCloudStatusServerPortKey, testpeers::freeLoopbackPort());
    r = run([&] { return client_->update(0, {}); });
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eRequestError);
    EXPECT_EQ(r.http, 500);
}

// The stalled teams request holds the lock. A second request is refused with eRequestTrying and
// sets errorCode without reaching the service.
TEST_F(CloudClientTest, OneRequestAtATimeCancelAndWatchdog) {
    signIn();
    peer_->setFaults({"teams stall"});
    const qsizetype notes = got_.size();
    ASSERT_EQ(client_->getTeams(), 0);
    EXPECT_EQ(client_->statusCode(), ZezaZodar::sTrying);
    const qsizetype recorded = peer_->requests().size();
    EXPECT_EQ(client_->update(0, {}), ZezaZodar::eRequestTrying);
    EXPECT_EQ(client_->errorCode(), ZezaZodar::eRequestTrying);
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer_->requests().size() == recorded; }, 1000));

    // cancel posts its sIdle notification before returning, since got_ is checked at once with no
    // wait.
    client_->cancel();
    ASSERT_EQ(got_.size(), notes + 1);
    EXPECT_EQ(got_.last().value(keys::kStatusCode).toLongLong(), ZezaZodar::sIdle);
    EXPECT_EQ(got_.last().value(keys::kErrorCode).toLongLong(), 0);
    EXPECT_FALSE(client_->requestLocked());

    // The watchdog ends a stalled request once, even though the service
    // keeps the connection open.
    const Result r = run([&] { return client_->getTeams(); }, 20000);
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eConnectionFailed);
    // Whichever of the watchdog and the transfer time-out ends it, the HTTP
    // code is a time-out's, not the sign-in's 200 from before.
    EXPECT_TRUE(r.http == int(QNetworkReply::TimeoutError) || r.http == int(QNetworkReply::OperationCanceledError))
        << r.http;
    testsupport::settle(1500);
    EXPECT_EQ(got_.size(), notes + 2);
}

TEST_F(CloudClientTest, RedirectsStayOnTheApiServer) {
    signIn();
    // Same server, same name: followed, and the credentials still fit.
    peer_->setFaults({"teams redirect-same"});
    Result r = run([&] { return client_->getTeams(); });
    EXPECT_EQ(r.status, ZezaZodar::sGotTeams);
    QJsonObject last = lastRequest();
    EXPECT_TRUE(last.value("redirected").toBool());
    EXPECT_EQ(last.value("authorization").toString(), "matched");

    // Another host name: not followed, so the Authorization header never
    // goes there; the redirect is the answer.
    peer_->setFaults({"teams redirect"});
    const qsizetype before = peer_->requests().size();
    r = run([&] { return client_->getTeams(); });
    EXPECT_EQ(r.status, ZezaZodar::sError);
    EXPECT_EQ(r.error, ZezaZodar::eRequestError);
    EXPECT_EQ(r.http, 302);
    const auto all = peer_->requests();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_FALSE(all.last().value("redirected").toBool());
}

// After the 401 the status is already sError while the notification is still pending. During that
// gap the lock alone refuses new requests with eBusyLock, and nothing reaches the service.
TEST_F(CloudClientTest, FailedSignInHoldsTheLockUntilItsAnswer) {
    const qsizetype notes = got_.size();
    ASSERT_EQ(client_->loginAccount(kEmail, "wrong-password", false), 0);
    // The 401 has arrived (status 2), its answer waits: only the lock refuses.
    ASSERT_TRUE(testsupport::waitUntil([&] { return client_->statusCode() == ZezaZodar::sError; }, 15000));
    EXPECT_EQ(got_.size(), notes);
    EXPECT_TRUE(client_->requestLocked());
    const qsizetype recorded = peer_->requests().size();
    EXPECT_EQ(client_->getTeams(), ZezaZodar::eBusyLock);
    EXPECT_EQ(client_->errorCode(), ZezaZodar::eBusyLock);
    ASSERT_TRUE(testsupport::waitUntil([&] { return got_.size() > notes; }, 15000));
    EXPECT_EQ(got_.last().value(keys::kHttpCode).toLongLong(), 401);
    EXPECT_FALSE(client_->requestLocked());
    testsupport::settle(200);
    EXPECT_EQ(peer_->requests().size(), recorded);
    EXPECT_EQ(got_.size(), notes + 1);
}

// Runs requests that carry every secret, then scans the client log for raw, percent-encoded and
// Base64 credential forms and for the Authorization header name. The unlock line proves the log
// captured those requests.
TEST_F(CloudClientTest, LogAndRecordsHoldNoSecrets) {
    signIn();
    run([&] { return client_->update(0, {}); });
    run([&] { return client_->update(0, QByteArray::fromHex("0011")); });
    run([&] { return client_->getSharedToken("a1b2c3", 4, "1"); });
    peer_->setFaults({"teams 401"});
    run([&] { return client_->getTeams(); });
    run([&] { return client_->loginAccount(kEmail, "Wr0ng-Secret!", false); });

    const QByteArray log = cloudtest::logText();
    ASSERT_FALSE(log.isEmpty());
    ASSERT_TRUE(log.contains("RequestLock unlocked!!!"));
    const QList<QByteArray> secrets{
        kPassword.toUtf8(),
        QByteArray("Wr0ng-Secret!"),
        kSessionPassword.toUtf8(),
        kSharedToken.toUtf8(),
        kRelayKey.toUtf8(),
        QUrl::toPercentEncoding(kPassword),
        (kEmail + ":" + kPassword).toUtf8().toBase64(),
        (kEmail + ":" + kSessionPassword).toUtf8().toBase64(),
        QByteArray("Authorization: Basic"),
    };
    for (const QByteArray& s : secrets) EXPECT_FALSE(log.contains(s)) << "the log holds " << s.toStdString();

    // The service's record file must hold the password in neither raw nor percent-encoded form.
    const QByteArray records = testsupport::readFile(peer_->recordFile());
    EXPECT_FALSE(records.contains(kPassword.toUtf8()));
    EXPECT_FALSE(records.contains(QUrl::toPercentEncoding(kPassword)));
}
