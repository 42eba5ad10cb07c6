// The cloud API client through an HTTP proxy that wants Basic credentials
// (tinyproxy on 127.0.0.1), with the service of tools/cloud behind it.
#include "CloudPeer.h"
#include "ProxyTestSupport.h"

#include "cloud/CloudNotifications.h"
#include "cloud/ZezaZodar.h"
#include "platform/NotificationCenter.h"
#include "support/TestSupport.h"
#include "support/peers/TinyProxy.h"

#include <gtest/gtest.h>

using cloud::ZezaZodar;
namespace keys = cloud::notifications;

TEST(CloudClientProxyTest, ProxyCredentialsOpenTheTunnelAndWrongOnesFailTheRequest) {
    cloudtest::CloudPeer peer({"proxied@quenlo.example:Acc0unt-pw"});
    ASSERT_TRUE(peer.ok()) << peer.error().toStdString();
    peer.configureClientSettings();
    QString error;
    const QString proxyPassword = QStringLiteral("Pr0xy-secret-pw");  // tinyproxy reads ASCII only
    auto proxy = testpeers::startTinyProxy({"proxyuser", proxyPassword}, &error);
    ASSERT_TRUE(proxy) << error.toStdString();

    QList<QVariantMap> got;
    platform::ObserverGuard guard(platform::NotificationCenter::shared().addObserver(
        QLatin1String(keys::kRequestResponse), nullptr, [&](const platform::Notification& n) { got << n.userInfo; }));
    auto run = [&](ZezaZodar& client) {
        const qsizetype before = got.size();
        EXPECT_EQ(client.loginAccount("proxied@quenlo.example", "Acc0unt-pw", false), 0);
        EXPECT_TRUE(testsupport::waitUntil([&] { return got.size() > before; }, 30000));
        return got.value(before);
    };

    struct Case {
        const char* name;
        QString proxyUrl;
        int64_t status, error, http;
    } cases[] = {
        {"right credentials", QStringLiteral("http://proxyuser:%1@127.0.0.1:%2")
                                  .arg(QString::fromUtf8(QUrl::toPercentEncoding(proxyPassword)),
                                       QString::number(proxy->port())),
         ZezaZodar::sUserVerified, 0, 200},
        // tinyproxy closes the connection with its 407, which Qt reports as
        // a failed proxy exchange: a failed request, not an answer.
        {"wrong credentials", QStringLiteral("http://proxyuser:nope@127.0.0.1:%1").arg(proxy->port()),
         ZezaZodar::sError, ZezaZodar::eConnectionFailed, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloudtest::clearProxyEnvironment();
        cloudtest::setEnv("https_proxy", c.proxyUrl);
        ZezaZodar client;
        ASSERT_TRUE(client.setServerUrl(peer.url()));
        const QVariantMap r = run(client);
        EXPECT_EQ(r.value(keys::kStatusCode).toLongLong(), c.status);
        EXPECT_EQ(r.value(keys::kErrorCode).toLongLong(), c.error);
        if (c.http >= 0) EXPECT_EQ(r.value(keys::kHttpCode).toLongLong(), c.http);
        else EXPECT_EQ(r.value(keys::kErrors).toList().size(), 2);
    }
    cloudtest::clearProxyEnvironment();

    // Only the first case reached the service, through the tunnel, and the
    // proxy's credentials stayed with the proxy.
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_FALSE(requests[0].value("hasProxyAuthorization").toBool());
    EXPECT_EQ(requests[0].value("password").toString(), "matched");
    EXPECT_TRUE(proxy->output().contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(peer.port())))
        << "the request did not go through the proxy";
    const QByteArray log = cloudtest::logText();
    EXPECT_FALSE(log.contains(proxyPassword.toUtf8()));
    EXPECT_FALSE(log.contains("Acc0unt-pw"));
    if (HasFailure()) std::cerr << proxy->output().toStdString() << log.right(4000).toStdString();
}
