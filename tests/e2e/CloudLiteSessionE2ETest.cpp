// The cloud-brokered connection against fielddesk-test-streamer on
// loopback: TLS on the LAN and through fielddesk-relay (plain forwarding,
// tunnel mode, and through tinyproxy), with the real video receiver and
// decoders, the streamer's record of what crossed the wire, the certificate
// pins, a streamer that dies mid-session and the file request.

#include "e2e/SessionE2E.h"
#include "session/RelayProxySource.h"
#include "session/veskCloudLiteConnection.h"
#include "streamer/TestPattern.h"
#include "support/peers/RelayPkiTest.h"
#include "support/peers/TinyProxy.h"
#include "transport/CryptoHelpers.h"
#include "transport/RelaySetup.h"
#include "transport/StreamerPins.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QUrl>

using namespace session;
using namespace sessiontest;
using e2e::StreamerProcess;
using testpeers::clientLog;
using testpeers::sha256OfPem;
using testsupport::waitUntil;
using Transport = veskCloudLiteConnection::Transport;

namespace {

// Name of the error notification: the fixture's recorder must count none of it in a good session,
// and the pin test's own NotificationRecorder must count exactly one.
const QString kError = e2e::kErrorNotification;
// The key holds '/' and '&', so its percent-encoded form differs from the raw text, and the relay
// test can check the client log for both forms separately.
const QString kRelayKey = "e2e-relay/key&1";
constexpr int kWidth = e2e::kWidth;
constexpr int kHeight = e2e::kHeight;

// Hands back whatever `proxy` holds. It stays default-constructed unless a test fills it before
// start, as the proxy relay cases do with tinyproxy's address and credentials.
class FixedProxy : public RelayProxySource {
public:
    RelayProxy autoProxy() override { return proxy; }
    RelayProxy proxy;
};

// Whether the streamer has recorded a command of this type from the client.
bool hasCommand(const StreamerProcess& streamer, int type) {
    // Linear scan over every "command" record the streamer has written so far, so it can be polled
    // repeatedly from waitUntil.
    for (const QJsonObject& cmd : streamer.records("command"))
        if (cmd.value("type").toInt() == type) return true;
    return false;
}

class CloudLiteE2E : public e2e::SessionE2E<veskCloudLiteConnection, testpeers::RelayPkiTest> {
protected:
    // Points the connection at the fixture's FixedProxy, so a proxy stored in proxy.proxy is the
    // one autoProxy returns.
    void prepare(veskCloudLiteConnection& c) override { c.setProxySource(&proxy); }

    // Starts a TLS streamer at the fixture's picture size with the given certificate; `extra` is
    // appended after the TLS options (for example "--fps 0"). On failure it reports the error
    // through EXPECT and returns null, so callers must ASSERT on the result.
    std::unique_ptr<StreamerProcess> lanStreamer(const testpeers::CertFiles& cert, const QStringList& extra = {}) {
        QString error;
        auto s = StreamerProcess::start(QStringList{"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--tls",
                                                    "--cert", cert.cert, "--key", cert.key} +
                                            extra,
                                        &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }
    std::unique_ptr<testpeers::PeerProcess> relay(bool tunnel) {
        // Every relay is started with the one key kRelayKey, which relayStreamer and relayRecord
        // also use; tunnel mode only adds "--tunnel".
        return startRelayPeer({kRelayKey}, tunnel ? QStringList{"--tunnel"} : QStringList{});
    }
    std::unique_ptr<StreamerProcess> relayStreamer(int relayPort, const testpeers::CertFiles& cert) {
        QString error;
        // Registers the streamer with the relay on the loopback port, using the shared key and the
        // test PKI's CA to check the relay.
        auto s = StreamerProcess::startViaRelay(
            {"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--relay", QString("127.0.0.1:%1").arg(relayPort),
             "--relay-key", kRelayKey, "--relay-ca", pki_->ca().cert, "--cert", cert.cert, "--key", cert.key},
            &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }

    static ConnectionRecord lanRecord(int port, const char* uid) {
        // Password hash of "fielddesk", capability 1 and resolution 2. The 32 hex digits of `uid`
        // become a 16-byte id, and the same uid string is the key the pin tests read from
        // StreamerPins.
        ConnectionRecord r = recordFor(port, transport::hashPassword("fielddesk"));
        r.capability = 1;
        r.resolution = 2;
        r.setUid(QByteArray::fromHex(uid));
        return r;
    }
    static ConnectionRecord relayRecord(int relayPort, const char* uid) {
        // Same as the LAN record but aimed at the relay's port, with dev_type 120 and the relay
        // key. The pin and kill tests use the same uid form on both routes.
        ConnectionRecord r = lanRecord(relayPort, uid);
        r.dev_type = 120;
        r.key = kRelayKey;
        return r;
    }

    // A streamer with this certificate on the LAN, or registered with a relay
    // of its own (in tunnel mode or not), and the record that reaches it.
    struct Route {
        std::unique_ptr<testpeers::PeerProcess> relay;
        std::unique_ptr<StreamerProcess> streamer;
        ConnectionRecord record;
    };
    Route route(bool viaRelay, bool tunnel, const testpeers::CertFiles& cert, const char* uid) {
        // On the LAN path `tunnel` is ignored. The record is filled only when the streamer
        // started.
        Route out;
        if (!viaRelay) {
            out.streamer = lanStreamer(cert);
            if (out.streamer) out.record = lanRecord(out.streamer->port(), uid);
            return out;
        }
        out.relay = relay(tunnel);
        // A relay that failed to start leaves the whole Route empty; callers see a null streamer
        // and stop at their ASSERT.
        if (!out.relay) return out;
        out.streamer = relayStreamer(out.relay->port(), cert);
        // The record is filled even if relayStreamer returned null; callers check `streamer`
        // before using it.
        out.record = relayRecord(out.relay->port(), uid);
        return out;
    }

    // The colour bars where the test pattern puts them, in every picture kept.
    void expectColourBars() {
        namespace pat = streamer::pattern;
        for (const auto& p : window.pictures()) {
            // ASSERT here returns only from this helper; later pictures are not checked once a
            // size is wrong.
            ASSERT_EQ(p.width, kWidth);
            ASSERT_EQ(p.height, kHeight);
            for (int bar = 0; bar < pat::kBarCount; ++bar) {
                // Y is full resolution with stride kWidth. U and V are sampled at half resolution
                // in both directions (4:2:0), so a sample at x=100, y=50 reads chroma index 25 *
                // (kWidth / 2) + 50. The tolerance of 12 allows for codec loss.
                const int x = pat::sampleX(bar, kWidth), y = pat::sampleY(kHeight);
                const pat::Yuv want = pat::toYuv(pat::kBars[bar]);
                EXPECT_NEAR(uint8_t(p.y[y * kWidth + x]), want.y, 12) << "bar " << bar;
                EXPECT_NEAR(uint8_t(p.u[(y / 2) * (kWidth / 2) + x / 2]), want.u, 12) << "bar " << bar;
                EXPECT_NEAR(uint8_t(p.v[(y / 2) * (kWidth / 2) + x / 2]), want.v, 12) << "bar " << bar;
            }
        }
    }
    // Each picture against the source picture of its frame (found by time
    // stamp), and the colour bars where the pattern puts them.
    void expectPicturesOfTheStreamer(const StreamerProcess& streamer) {
        e2e::expectPicturesOfTheStreamer(window, streamer, 10);
        expectColourBars();
    }

    // Default-constructed RelayProxy for every test except the relay cases that set tinyproxy in
    // it.
    FixedProxy proxy;
};

} // namespace

TEST_F(CloudLiteE2E, LanTlsSessionShowsTheStreamersPicturesAndPinsItsCertificate) {
    auto streamer = lanStreamer(streamerCert_);
    ASSERT_TRUE(streamer);
    // Also the key under which the certificate is pinned, checked at the end of the test.
    const char* uid = "10000000000000000000000000000001";
    connection = newConnection();
    const ConnectionRecord r = lanRecord(streamer->port(), uid);
    ASSERT_TRUE(connection->start(&r));
    // The lambda only supplies the streamer's log for the failure message.
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    ASSERT_TRUE(waitPictures(12)) << streamer->log().toStdString();
    EXPECT_EQ(connection->transport(), Transport::LanTls);
    EXPECT_TRUE(connection->useLanConnMode());
    // 0 on the LAN; the relay tests expect 6 for the same field.
    EXPECT_EQ(connection->connectStatusRecord().client_connection_type, 0);
    EXPECT_EQ(connection->features().imageWidth, kWidth);
    // The exact sequence of recorded steps for a LAN TLS session; the relay tests expect {2, 3, 5,
    // 8, 9}.
    EXPECT_EQ(steps(), (std::vector<int>{11, 3, 5, 12, 13}));
    connection->stop(0);
    // Read after stop(0), which leaves this message in the status record.
    EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "User normal quit.");
    // The disconnect command left through the multiplexer before the socket went down.
    EXPECT_TRUE(waitUntil([&] { return hasCommand(*streamer, 7); }, 10000)) << streamer->log().toStdString();
    expectPicturesOfTheStreamer(*streamer);
    // Counted over the whole session including the stop, so a clean quit must raise no error
    // notification.
    EXPECT_EQ(recorder.count(kError), 0u);

    // Trust on first use: the streamer's certificate is now the pinned one.
    EXPECT_EQ(transport::StreamerPins::pinnedCertificate(uid).value_or(QByteArray()), sha256OfPem(streamerCert_.cert));
    const auto transports = streamer->records("transport");
    // A single connection gives exactly one transport record.
    ASSERT_EQ(transports.size(), 1u);
    EXPECT_EQ(transports[0].value("mode").toString(), QString("tls"));
}

TEST_F(CloudLiteE2E, RequestAndOuterHeaderAsTheStreamerSawThem) {
    auto streamer = lanStreamer(streamerCert_);
    ASSERT_TRUE(streamer);
    const struct {
        QString cmdline;
        int bytes;
        const char* outer;
    } cases[] = {{"", 72, "20004800"}, {"--kiosk", 200, "2000c800"}};
    for (const auto& c : cases) {
        // Labels each failure with the case's request size.
        SCOPED_TRACE(c.bytes);
        // One streamer serves both cases and keeps its records, so the wait below is for one
        // handshake past the count taken here.
        const size_t before = streamer->records("handshake").size();
        connection = newConnection();
        ConnectionRecord r = lanRecord(streamer->port(), "10000000000000000000000000000002");
        r.cmdline = c.cmdline;
        ASSERT_TRUE(connection->start(&r));
        ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
        ASSERT_TRUE(streamer->waitForRecords("handshake", before + 1, 10000));
        const QJsonObject h = streamer->records("handshake").back();
        EXPECT_EQ(h.value("transport").toString(), QString("tls"));
        EXPECT_EQ(h.value("outer").toString(), QString(c.outer));
        EXPECT_EQ(h.value("bytes").toInt(), c.bytes);
        EXPECT_EQ(h.value("digest").toString(), QString("ok"));
        // Byte-for-byte comparison with the request rebuilt by the e2e helper from the same
        // feature word, version and command line.
        EXPECT_EQ(h.value("hex").toString().toLatin1(), e2e::recordedRequest("00222336", "0100", c.cmdline).toHex());
        connection->stop(0);
        // Reset before the next iteration so each case is a fresh connection to the same streamer.
        connection.reset();
    }
}

struct RelayCase {
    const char* name;
    bool tunnel;
    bool viaProxy;
};

// gtest prints a RelayCase parameter by its name.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class CloudLiteRelayE2E : public CloudLiteE2E, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(CloudLiteRelayE2E, RelaySessionShowsTheStreamersPictures) {
    const RelayCase c = GetParam();
    auto r = relay(c.tunnel);
    ASSERT_TRUE(r);
    auto streamer = relayStreamer(r->port(), streamerCert_);
    ASSERT_TRUE(streamer);
    std::unique_ptr<testpeers::PeerProcess> tinyproxy;
    // Must never appear in the client log; only its masked form may.
    const QString proxyPassword = "proxy-secret-42";
    if (c.viaProxy) {
        QString error;
        tinyproxy = testpeers::startTinyProxy({"proxyuser", proxyPassword}, &error);
        ASSERT_TRUE(tinyproxy) << error.toStdString();
        // The client log line checked below mirrors these fields in order, with the password shown
        // as "xxxx".
        proxy.proxy = {true, "127.0.0.1", tinyproxy->port(), "proxyuser", proxyPassword};
    }
    // clientLog keeps growing across tests, so only the part written after this offset is
    // examined.
    const qsizetype logBefore = clientLog().size();

    connection = newConnection();
    const ConnectionRecord rec = relayRecord(r->port(), "20000000000000000000000000000001");
    ASSERT_TRUE(connection->start(&rec));
    // The relay's, streamer's and (if present) proxy's output make up the failure message.
    ASSERT_TRUE(waitRunning([&] {
        return r->output() + streamer->log() + (tinyproxy ? tinyproxy->output() : QString());
    }));
    ASSERT_TRUE(waitPictures(12)) << streamer->log().toStdString();
    EXPECT_EQ(connection->transport(), Transport::Relay);
    EXPECT_FALSE(connection->useLanConnMode());
    // TLS is expected in both modes; only the tunnel flag follows the case.
    EXPECT_TRUE(connection->relayUseSSL());
    EXPECT_EQ(connection->relayUseSSLTunnel(), c.tunnel);
    EXPECT_EQ(connection->connectStatusRecord().client_connection_type, 6);
    EXPECT_EQ(steps(), (std::vector<int>{2, 3, 5, 8, 9}));
    connection->stop(0);
    expectPicturesOfTheStreamer(*streamer);

    const auto transports = streamer->records("transport");
    ASSERT_EQ(transports.size(), 1u);
    EXPECT_EQ(transports[0].value("mode").toString(), QString(c.tunnel ? "relay-tunnel" : "relay"));
    const auto handshakes = streamer->records("handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    // The same 72-byte request as the LAN test with an empty command line. optionalFeatures
    // matches the "00222336" feature word passed to recordedRequest there.
    EXPECT_EQ(handshakes[0].value("outer").toString(), QString("20004800"));
    EXPECT_EQ(handshakes[0].value("bytes").toInt(), 72);
    EXPECT_EQ(handshakes[0].value("optionalFeatures").toDouble(), double(0x00222336));

    const QByteArray log = clientLog().mid(logBefore);
    // Neither the raw key nor its percent-encoded form (the '/' and '&' escaped) may reach the
    // client log.
    EXPECT_FALSE(log.contains(kRelayKey.toUtf8()));
    EXPECT_FALSE(log.contains(QUrl::toPercentEncoding(kRelayKey)));
    if (c.viaProxy) {
        EXPECT_TRUE(log.contains(QString("useProxy:1,p_ip:127.0.0.1,p_port:%1,p_user:proxyuser,p_pass:xxxx")
                                     .arg(tinyproxy->port())
                                     .toUtf8()));
        EXPECT_FALSE(log.contains(proxyPassword.toUtf8()));
        // Proves the relay connection really went through tinyproxy: it logged a CONNECT to the
        // relay's port.
        EXPECT_TRUE(tinyproxy->output().contains(QString("CONNECT 127.0.0.1:%1").arg(r->port())))
            << tinyproxy->output().toStdString();
    } else {
        // Without a proxy the same log line still appears, with empty fields and a masked
        // password.
        EXPECT_TRUE(log.contains("useProxy:0,p_ip:,p_port:0,p_user:,p_pass:xxxx"));
    }
    // The pin is checked only in tunnel mode.
    if (c.tunnel) {
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate("20000000000000000000000000000001").value_or(QByteArray()),
                  sha256OfPem(streamerCert_.cert));
    }
}

// Covers all four combinations of tunnel and proxy. The name generator gives test names such as
// Modes/CloudLiteRelayE2E.RelaySessionShowsTheStreamersPictures/proxyTunnel.
INSTANTIATE_TEST_SUITE_P(Modes, CloudLiteRelayE2E,
                         ::testing::Values(RelayCase{"plain", false, false}, RelayCase{"tunnel", true, false},
                                           RelayCase{"proxy", false, true}, RelayCase{"proxyTunnel", true, true}),
                         [](const ::testing::TestParamInfo<RelayCase>& p) { return std::string(p.param.name); });

TEST_F(CloudLiteE2E, AChangedStreamerCertificateIsRefusedWithoutAPlainFallback) {
    const struct {
        const char* what;
        bool viaRelay;
        const char* uid;
        int code;
    } cases[] = {
        {"LAN TLS", false, "30000000000000000000000000000001", transport::kPinnedStreamerRefused},
        {"relay tunnel", true, "30000000000000000000000000000002", transport::kTunnelCertificateChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The user trusted certificate A for this computer; it now shows B.
        ASSERT_TRUE(transport::StreamerPins::acceptNewCertificate(c.uid, sha256OfPem(streamerCert_.cert)));
        // `tunnel` is true for the relay case and ignored on the LAN, so both routes present
        // otherStreamerCert_ to a uid pinned to streamerCert_.
        const Route path = route(c.viaRelay, true, otherStreamerCert_, c.uid);
        ASSERT_TRUE(path.streamer);
        const qsizetype logBefore = clientLog().size();
        NotificationRecorder errors({kError});
        connection = newConnection("pinned-key");
        ASSERT_TRUE(connection->start(&path.record));
        // Waits up to 30 s for the refusal; the next line then demands exactly one error, not
        // several.
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 30000));
        EXPECT_EQ(errors.count(kError), 1u);
        EXPECT_EQ(connection->lastRelaySetupCode(), c.code);
        // The connection reports certificate B, which it refused, while the pin below still holds
        // A.
        EXPECT_EQ(connection->presentedCertificate(), sha256OfPem(otherStreamerCert_.cert));
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Relay(cloud) setup fail.");
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate(c.uid).value_or(QByteArray()), sha256OfPem(streamerCert_.cert));
        // No handshake reached the streamer, in TLS or in the clear.
        EXPECT_TRUE(path.streamer->records("handshake").empty());
        // The client log after the start must not show a fallback to a plain TCP connection.
        EXPECT_FALSE(clientLog().mid(logBefore).contains("return to TCP connection"));
        // Capability bit 0 set by lanRecord is still set after the refusal.
        EXPECT_EQ(connection->currentRecord().capability & 1, 1);
        connection->stop(0);
        // Reset so the second case starts from a new connection.
        connection.reset();
    }
}

TEST_F(CloudLiteE2E, StreamerKilledMidSessionGivesOneErrorAndEveryThreadEnds) {
    for (const bool viaRelay : {false, true}) {
        SCOPED_TRACE(viaRelay ? "relay" : "LAN TLS");
        // The relay here is not in tunnel mode. Each route has its own uid, so no pin from one
        // route affects the other.
        const Route path = route(viaRelay, false, streamerCert_,
                                 viaRelay ? "40000000000000000000000000000001" : "40000000000000000000000000000002");
        ASSERT_TRUE(path.streamer);
        // Stops the loop on a fatal failure inside the shared helper instead of going on to the
        // relay case.
        ASSERT_NO_FATAL_FAILURE(expectAKilledStreamerEndsTheSession(*path.streamer, path.record));
    }
}

TEST_F(CloudLiteE2E, FileSessionAuthenticatesWithItsOwnRequest) {
    auto streamer = lanStreamer(streamerCert_);
    ASSERT_TRUE(streamer);
    connection = newConnection();
    ConnectionRecord r = lanRecord(streamer->port(), "50000000000000000000000000000001");
    // Session type 2 is the file request: isFile64 is set, and the handshake is a type-29 request
    // of 1560 bytes instead of the 72-byte picture request.
    r.sessionType = 2;
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    EXPECT_TRUE(connection->isFile64.load());
    ASSERT_TRUE(streamer->waitForRecords("handshake", 1, 10000));
    const QJsonObject h = streamer->records("handshake").front();
    EXPECT_EQ(h.value("type").toInt(), 29);
    EXPECT_EQ(h.value("outer").toString(), QString("20001806"));
    EXPECT_EQ(h.value("digest").toString(), QString("ok"));
    EXPECT_EQ(h.value("bytes").toInt(), 1560);
    // The JSON text as sent, keys in their order (nothing secret in it).
    const QByteArray sent = QByteArray::fromHex(h.value("hex").toString().toLatin1());
    // QByteArray built from a const char* stops at the first NUL, so the JSON text after the 24
    // bytes must end with a terminator inside the 1560 bytes.
    EXPECT_EQ(QByteArray(sent.constData() + 24),
              QByteArray(R"({"dispName":"Desk Tester","deviceName":"test-client","displayName":"Desk Tester",)"
                         R"("uuid":"0123456789abcdef0123456789abcdef","qnid":"Tester@Example.com",)"
                         R"("version":"1.2.3","file64":true})"));
    // A file session runs the command channel on the multiplexer: the
    // streamer's client-information requests are answered.
    EXPECT_TRUE(waitUntil([&] { return hasCommand(*streamer, 6); }, 10000));
    connection->stop(0);
}

TEST_F(CloudLiteE2E, HundredStartsAndStopsOnOneSocket) {
    // "--fps 0" is passed to the streamer for all hundred starts and stops.
    auto streamer = lanStreamer(streamerCert_, {"--fps", "0"});
    ASSERT_TRUE(streamer);
    // Pictures flow through the multiplexer; the other stops fall somewhere
    // in the TLS set-up, the handshake or the start.
    expectAHundredStartsAndStopsLeaveNothing(*streamer,
                                             lanRecord(streamer->port(), "60000000000000000000000000000001"),
                                             [](int i) { waitUntil([] { return false; }, (i * 37) % 300); });
}
