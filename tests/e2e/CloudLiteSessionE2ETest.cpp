// The cloud-brokered connection against fielddesk-test-streamer on
// loopback: TLS on the LAN and through fielddesk-relay (plain forwarding,
// tunnel mode, and through tinyproxy), with the real video receiver and
// decoders, the streamer's record of what crossed the wire, the certificate
// pins, a streamer that dies mid-session and the file request.

#include "platform/Preferences.h"
#include "platform/XdgPaths.h"
#include "session/RelayProxySource.h"
#include "session/SessionFakes.h"
#include "session/veskCloudLiteConnection.h"
#include "streamer/TestPattern.h"
#include "support/TestSupport.h"
#include "support/peers/RelayPeer.h"
#include "support/peers/TestPki.h"
#include "support/peers/TinyProxy.h"
#include "transport/CryptoHelpers.h"
#include "transport/RelaySetup.h"
#include "transport/StreamerPins.h"
#include "transport/TlsContext.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdio>
#include <map>

using namespace session;
using namespace sessiontest;
using testsupport::waitUntil;
using Transport = veskCloudLiteConnection::Transport;

namespace {

const QString kError = "ConnectionErrorNotification";
const QString kState = "ConnectionEstablishStateNotification";
const QString kRelayKey = "e2e-relay/key&1";
constexpr int kWidth = 320;
constexpr int kHeight = 240;

int taskCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }
int fdCount() {
    return int(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}
QByteArray logFile() { return testsupport::readFile(platform::xdg::logsDir() + "/QLClient.log"); }

QByteArray sha256OfPem(const QString& path) {
    FILE* f = fopen(path.toLocal8Bit().constData(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert) return {};
    unsigned char md[32];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

double psnr(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return 0;
    double sum = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// fielddesk-test-streamer with its wire record and source dump in a fresh
// folder. On the LAN it prints its port when ready; through the relay it
// prints "registered".
class CloudStreamer {
public:
    static std::unique_ptr<CloudStreamer> start(const QStringList& args, bool viaRelay, QString* error) {
        std::unique_ptr<CloudStreamer> s(new CloudStreamer());
        s->folder_ = testsupport::freshDir("cloud-streamer");
        s->process_ = std::make_unique<QProcess>();
        s->process_->setStandardErrorFile(s->folder_ + "/streamer.log");
        QStringList all{"--record", s->folder_ + "/wire.jsonl", "--dump-yuv", s->dumpPath(), "--size",
                        QString("%1x%2").arg(kWidth).arg(kHeight)};
        if (!viaRelay) all << "--port" << "0";
        s->process_->start(QStringLiteral(FIELDDESK_STREAMER_PROGRAM), all + args);
        if (!s->process_->waitForStarted(10000)) {
            *error = "the streamer did not start: " + s->process_->errorString();
            return nullptr;
        }
        QByteArray out;
        QDeadlineTimer deadline(20000);
        while (!out.contains('\n') && !deadline.hasExpired() && s->process_->state() == QProcess::Running)
            if (s->process_->waitForReadyRead(200)) out += s->process_->readAllStandardOutput();
        const QByteArray line = out.left(out.indexOf('\n')).trimmed();
        if (viaRelay ? line != "registered" : (s->port_ = line.toInt()) <= 0) {
            *error = "the streamer did not come up; its log:\n" + s->log();
            return nullptr;
        }
        return s;
    }
    ~CloudStreamer() {
        if (!process_ || process_->state() == QProcess::NotRunning) return;
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }

    int port() const { return port_; }
    QString dumpPath() const { return folder_ + "/source.yuv"; }
    QString log() const { return QString::fromUtf8(testsupport::readFile(folder_ + "/streamer.log")); }
    void kill() {
        process_->kill();
        process_->waitForFinished(5000);
    }
    std::vector<QJsonObject> records(const QString& event) const {
        std::vector<QJsonObject> out;
        for (const QByteArray& line : testsupport::readFile(folder_ + "/wire.jsonl").split('\n')) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject() && doc.object().value("event").toString() == event) out.push_back(doc.object());
        }
        return out;
    }
    bool waitRecords(const QString& event, size_t n, int timeoutMs) const {
        return waitUntil([&] { return records(event).size() >= n; }, timeoutMs);
    }

private:
    CloudStreamer() = default;
    std::unique_ptr<QProcess> process_;
    QString folder_;
    int port_ = 0;
};

class FixedProxy : public RelayProxySource {
public:
    RelayProxy autoProxy() override { return proxy; }
    RelayProxy proxy;
};

class CloudLiteE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new testpeers::TestPki(testsupport::freshDir("pki"));
        relayCert_ = pki_->serverCert("relay", {"IP:127.0.0.1", "DNS:localhost"});
        certA_ = pki_->selfSigned("streamer-a");
        certB_ = pki_->selfSigned("streamer-b");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(relayCert_.ok() && certA_.ok() && certB_.ok()) << pki_->error().toStdString();
        platform::Preferences::shared().setValue(transport::TlsContext::kRelayCAFilePreference, pki_->ca().cert);
    }
    void TearDown() override {
        if (connection) connection->stop(0);
        connection.reset();
        platform::Preferences::shared().remove(transport::TlsContext::kRelayCAFilePreference);
    }

    std::unique_ptr<CloudStreamer> lanStreamer(const testpeers::CertFiles& cert, const QStringList& extra = {}) {
        QString error;
        auto s = CloudStreamer::start(QStringList{"--tls", "--cert", cert.cert, "--key", cert.key} + extra, false,
                                      &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }
    std::unique_ptr<testpeers::PeerProcess> relay(bool tunnel) {
        QString error;
        auto r = testpeers::startRelay({relayCert_, {kRelayKey}, tunnel ? QStringList{"--tunnel"} : QStringList{}},
                                       &error);
        EXPECT_TRUE(r) << error.toStdString();
        return r;
    }
    std::unique_ptr<CloudStreamer> relayStreamer(int relayPort, const testpeers::CertFiles& cert) {
        QString error;
        auto s = CloudStreamer::start({"--relay", QString("127.0.0.1:%1").arg(relayPort), "--relay-key", kRelayKey,
                                       "--relay-ca", pki_->ca().cert, "--cert", cert.cert, "--key", cert.key},
                                      true, &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }

    std::shared_ptr<veskCloudLiteConnection> newConnection(const QString& key = "cloud-e2e") {
        auto c = std::make_shared<veskCloudLiteConnection>();
        c->setHost(&host);
        c->setProxySource(&proxy);
        c->setSessionWindowDelegate(&window, key);
        return c;
    }
    static ConnectionRecord lanRecord(int port, const char* uid) {
        ConnectionRecord r = recordFor(port, transport::hashPassword("fielddesk"));
        r.capability = 1;
        r.resolution = 2;
        r.setUid(QByteArray::fromHex(uid));
        return r;
    }
    static ConnectionRecord relayRecord(int relayPort, const char* uid) {
        ConnectionRecord r = lanRecord(relayPort, uid);
        r.dev_type = 120;
        r.key = kRelayKey;
        return r;
    }

    bool waitRunning(const std::function<QString()>& why) {
        const bool ok = waitUntil([&] { return connection->connectionStep() == kStepRunning; }, 30000);
        EXPECT_TRUE(ok) << why().toStdString();
        return ok;
    }
    bool waitPictures(size_t n) { return waitUntil([&] { return window.pictureCount() >= n; }, 20000); }
    std::vector<int> steps() const {
        std::vector<int> out;
        for (const auto& e : recorder.named(kState))
            out.push_back(e.userInfo.value("ConnectionEstablishStateStepDictKey").toInt());
        return out;
    }

    // Each picture against the source picture of its frame (found by time
    // stamp), and the colour bars where the pattern puts them.
    void expectPicturesOfTheStreamer(const CloudStreamer& streamer) {
        std::map<uint32_t, int> indexOfTs;
        for (const QJsonObject& f : streamer.records("frame"))
            indexOfTs[uint32_t(f.value("ts").toDouble())] = f.value("index").toInt();
        const QByteArray source = testsupport::readFile(streamer.dumpPath());
        const int ySize = kWidth * kHeight, cSize = ySize / 4, frameSize = ySize + 2 * cSize;
        int compared = 0;
        for (const auto& p : window.pictures()) {
            ASSERT_EQ(p.width, kWidth);
            ASSERT_EQ(p.height, kHeight);
            const auto it = indexOfTs.find(p.ts);
            ASSERT_NE(it, indexOfTs.end()) << "a picture of a frame the streamer never sent, ts " << p.ts;
            ASSERT_LE(qsizetype(it->second + 1) * frameSize, source.size());
            const QByteArray sent = source.mid(qsizetype(it->second) * frameSize, frameSize);
            EXPECT_GE(psnr(p.y, sent.left(ySize)), 30.0) << "frame " << it->second;
            EXPECT_GE(psnr(p.u, sent.mid(ySize, cSize)), 30.0) << "frame " << it->second;
            EXPECT_GE(psnr(p.v, sent.mid(ySize + cSize, cSize)), 30.0) << "frame " << it->second;
            namespace pat = streamer::pattern;
            for (int bar = 0; bar < pat::kBarCount; ++bar) {
                const int x = pat::sampleX(bar, kWidth), y = pat::sampleY(kHeight);
                const pat::Yuv want = pat::toYuv(pat::kBars[bar]);
                EXPECT_NEAR(uint8_t(p.y[y * kWidth + x]), want.y, 12) << "bar " << bar;
                EXPECT_NEAR(uint8_t(p.u[(y / 2) * (kWidth / 2) + x / 2]), want.u, 12) << "bar " << bar;
                EXPECT_NEAR(uint8_t(p.v[(y / 2) * (kWidth / 2) + x / 2]), want.v, 12) << "bar " << bar;
            }
            ++compared;
        }
        EXPECT_GE(compared, 10);
    }

    static testpeers::TestPki* pki_;
    static testpeers::CertFiles relayCert_, certA_, certB_;
    TestHost host;
    RecordingWindow window;
    FixedProxy proxy;
    NotificationRecorder recorder{{kError, kState}};
    std::shared_ptr<veskCloudLiteConnection> connection;
};

testpeers::TestPki* CloudLiteE2E::pki_ = nullptr;
testpeers::CertFiles CloudLiteE2E::relayCert_, CloudLiteE2E::certA_, CloudLiteE2E::certB_;

} // namespace

TEST_F(CloudLiteE2E, LanTlsSessionShowsTheStreamersPicturesAndPinsItsCertificate) {
    auto streamer = lanStreamer(certA_);
    ASSERT_TRUE(streamer);
    const char* uid = "10000000000000000000000000000001";
    connection = newConnection();
    const ConnectionRecord r = lanRecord(streamer->port(), uid);
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    ASSERT_TRUE(waitPictures(12)) << streamer->log().toStdString();
    EXPECT_EQ(connection->transport(), Transport::LanTls);
    EXPECT_TRUE(connection->useLanConnMode());
    EXPECT_EQ(connection->connectStatusRecord().client_connection_type, 0);
    EXPECT_EQ(connection->features().imageWidth, kWidth);
    EXPECT_EQ(steps(), (std::vector<int>{11, 3, 5, 12, 13}));
    connection->stop(0);
    EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "User normal quit.");
    // The disconnect command left through the multiplexer before the socket went down.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonObject& cmd : streamer->records("command"))
            if (cmd.value("type").toInt() == 7) return true;
        return false;
    }, 10000)) << streamer->log().toStdString();
    expectPicturesOfTheStreamer(*streamer);
    EXPECT_EQ(recorder.count(kError), 0u);

    // Trust on first use: the streamer's certificate is now the pinned one.
    EXPECT_EQ(transport::StreamerPins::pinnedCertificate(uid).value_or(QByteArray()), sha256OfPem(certA_.cert));
    const auto transports = streamer->records("transport");
    ASSERT_EQ(transports.size(), 1u);
    EXPECT_EQ(transports[0].value("mode").toString(), QString("tls"));
}

TEST_F(CloudLiteE2E, RequestAndOuterHeaderAsTheStreamerSawThem) {
    auto streamer = lanStreamer(certA_);
    ASSERT_TRUE(streamer);
    const struct {
        QString cmdline;
        int bytes;
        const char* outer;
    } cases[] = {{"", 72, "20004800"}, {"--kiosk", 200, "2000c800"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const size_t before = streamer->records("handshake").size();
        connection = newConnection();
        ConnectionRecord r = lanRecord(streamer->port(), "10000000000000000000000000000002");
        r.cmdline = c.cmdline;
        ASSERT_TRUE(connection->start(&r));
        ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
        ASSERT_TRUE(streamer->waitRecords("handshake", before + 1, 10000));
        const QJsonObject h = streamer->records("handshake").back();
        EXPECT_EQ(h.value("transport").toString(), QString("tls"));
        EXPECT_EQ(h.value("outer").toString(), QString(c.outer));
        EXPECT_EQ(h.value("bytes").toInt(), c.bytes);
        EXPECT_EQ(h.value("digest").toString(), QString("ok"));
        QByteArray expected = QByteArray::fromHex("00020044") + QByteArray(20, '\0') +  // digest zeroed by the record
                              QByteArray::fromHex("04000300" "00222336" "00000000" "0003" "0100") +
                              QByteArray("test-client") + QByteArray(21, '\0');
        if (c.bytes == 200) {
            expected[3] = char(0xc4);
            expected += c.cmdline.toLatin1() + QByteArray(128 - c.cmdline.size(), '\0');
        }
        EXPECT_EQ(h.value("hex").toString().toLatin1(), expected.toHex());
        connection->stop(0);
        connection.reset();
    }
}

struct RelayCase {
    const char* name;
    bool tunnel;
    bool viaProxy;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class CloudLiteRelayE2E : public CloudLiteE2E, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(CloudLiteRelayE2E, RelaySessionShowsTheStreamersPictures) {
    const RelayCase c = GetParam();
    auto r = relay(c.tunnel);
    ASSERT_TRUE(r);
    auto streamer = relayStreamer(r->port(), certA_);
    ASSERT_TRUE(streamer);
    std::unique_ptr<testpeers::PeerProcess> tinyproxy;
    const QString proxyPassword = "proxy-secret-42";
    if (c.viaProxy) {
        QString error;
        tinyproxy = testpeers::startTinyProxy({"proxyuser", proxyPassword}, &error);
        ASSERT_TRUE(tinyproxy) << error.toStdString();
        proxy.proxy = {true, "127.0.0.1", tinyproxy->port(), "proxyuser", proxyPassword};
    }
    const qsizetype logBefore = logFile().size();

    connection = newConnection();
    const ConnectionRecord rec = relayRecord(r->port(), "20000000000000000000000000000001");
    ASSERT_TRUE(connection->start(&rec));
    ASSERT_TRUE(waitRunning([&] {
        return r->output() + streamer->log() + (tinyproxy ? tinyproxy->output() : QString());
    }));
    ASSERT_TRUE(waitPictures(12)) << streamer->log().toStdString();
    EXPECT_EQ(connection->transport(), Transport::Relay);
    EXPECT_FALSE(connection->useLanConnMode());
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
    EXPECT_EQ(handshakes[0].value("outer").toString(), QString("20004800"));
    EXPECT_EQ(handshakes[0].value("bytes").toInt(), 72);
    EXPECT_EQ(handshakes[0].value("optionalFeatures").toDouble(), double(0x00222336));

    const QByteArray log = logFile().mid(logBefore);
    EXPECT_FALSE(log.contains(kRelayKey.toUtf8()));
    EXPECT_FALSE(log.contains(QUrl::toPercentEncoding(kRelayKey)));
    if (c.viaProxy) {
        EXPECT_TRUE(log.contains(QString("useProxy:1,p_ip:127.0.0.1,p_port:%1,p_user:proxyuser,p_pass:xxxx")
                                     .arg(tinyproxy->port())
                                     .toUtf8()));
        EXPECT_FALSE(log.contains(proxyPassword.toUtf8()));
        EXPECT_TRUE(tinyproxy->output().contains(QString("CONNECT 127.0.0.1:%1").arg(r->port())))
            << tinyproxy->output().toStdString();
    } else {
        EXPECT_TRUE(log.contains("useProxy:0,p_ip:,p_port:0,p_user:,p_pass:xxxx"));
    }
    if (c.tunnel) {
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate("20000000000000000000000000000001").value_or(QByteArray()),
                  sha256OfPem(certA_.cert));
    }
}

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
        ASSERT_TRUE(transport::StreamerPins::acceptNewCertificate(c.uid, sha256OfPem(certA_.cert)));
        std::unique_ptr<testpeers::PeerProcess> r;
        std::unique_ptr<CloudStreamer> streamer;
        if (c.viaRelay) {
            r = relay(true);
            ASSERT_TRUE(r);
            streamer = relayStreamer(r->port(), certB_);
        } else {
            streamer = lanStreamer(certB_);
        }
        ASSERT_TRUE(streamer);
        const qsizetype logBefore = logFile().size();
        NotificationRecorder errors({kError});
        connection = newConnection("pinned-key");
        const ConnectionRecord rec = c.viaRelay ? relayRecord(r->port(), c.uid) : lanRecord(streamer->port(), c.uid);
        ASSERT_TRUE(connection->start(&rec));
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 30000));
        EXPECT_EQ(errors.count(kError), 1u);
        EXPECT_EQ(connection->lastRelaySetupCode(), c.code);
        EXPECT_EQ(connection->presentedCertificate(), sha256OfPem(certB_.cert));
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Relay(cloud) setup fail.");
        EXPECT_EQ(transport::StreamerPins::pinnedCertificate(c.uid).value_or(QByteArray()), sha256OfPem(certA_.cert));
        // No handshake reached the streamer, in TLS or in the clear.
        EXPECT_TRUE(streamer->records("handshake").empty());
        EXPECT_FALSE(logFile().mid(logBefore).contains("return to TCP connection"));
        EXPECT_EQ(connection->currentRecord().capability & 1, 1);
        connection->stop(0);
        connection.reset();
    }
}

TEST_F(CloudLiteE2E, StreamerKilledMidSessionGivesOneErrorAndEveryThreadEnds) {
    for (const bool viaRelay : {false, true}) {
        SCOPED_TRACE(viaRelay ? "relay" : "LAN TLS");
        std::unique_ptr<testpeers::PeerProcess> r;
        std::unique_ptr<CloudStreamer> streamer;
        if (viaRelay) {
            r = relay(false);
            ASSERT_TRUE(r);
            streamer = relayStreamer(r->port(), certA_);
        } else {
            streamer = lanStreamer(certA_);
        }
        ASSERT_TRUE(streamer);
        const ConnectionRecord rec = viaRelay ? relayRecord(r->port(), "40000000000000000000000000000001")
                                              : lanRecord(streamer->port(), "40000000000000000000000000000002");
        // A first session brings up whatever the libraries start once per process.
        connection = newConnection();
        ASSERT_TRUE(connection->start(&rec));
        ASSERT_TRUE(waitPictures(window.pictureCount() + 2)) << streamer->log().toStdString();
        connection->stop(0);
        connection.reset();
        waitUntil([] { return false; }, 300);
        const int tasksBefore = taskCount();
        const int fdsBefore = fdCount();

        NotificationRecorder errors({kError});
        connection = newConnection("killed-key");
        ASSERT_TRUE(connection->start(&rec));
        ASSERT_TRUE(waitPictures(window.pictureCount() + 5)) << streamer->log().toStdString();
        streamer->kill();
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 20000));
        waitUntil([] { return false; }, 500);  // room for a second report, if there were one
        const auto e = errors.named(kError);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e.front().userInfo.value("errorCode").toInt(), 6);
        EXPECT_EQ(e.front().userInfo.value("key").toString(), QString("killed-key"));
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Connection drop.");

        connection->stop(6);  // what the connection manager does with the report
        connection.reset();
        EXPECT_TRUE(waitUntil([&] { return taskCount() <= tasksBefore; }, 15000))
            << taskCount() << " threads, " << tasksBefore << " before";
        EXPECT_TRUE(waitUntil([&] { return fdCount() <= fdsBefore; }, 5000))
            << fdCount() << " fds, " << fdsBefore << " before";
    }
}

TEST_F(CloudLiteE2E, FileSessionAuthenticatesWithItsOwnRequest) {
    auto streamer = lanStreamer(certA_);
    ASSERT_TRUE(streamer);
    connection = newConnection();
    ConnectionRecord r = lanRecord(streamer->port(), "50000000000000000000000000000001");
    r.sessionType = 2;
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    EXPECT_TRUE(connection->isFile64.load());
    ASSERT_TRUE(streamer->waitRecords("handshake", 1, 10000));
    const QJsonObject h = streamer->records("handshake").front();
    EXPECT_EQ(h.value("type").toInt(), 29);
    EXPECT_EQ(h.value("outer").toString(), QString("20001806"));
    EXPECT_EQ(h.value("digest").toString(), QString("ok"));
    EXPECT_EQ(h.value("bytes").toInt(), 1560);
    // The JSON text as sent, keys in their order (nothing secret in it).
    const QByteArray sent = QByteArray::fromHex(h.value("hex").toString().toLatin1());
    EXPECT_EQ(QByteArray(sent.constData() + 24),
              QByteArray(R"({"dispName":"Desk Tester","deviceName":"test-client","displayName":"Desk Tester",)"
                         R"("uuid":"0123456789abcdef0123456789abcdef","qnid":"Tester@Example.com",)"
                         R"("version":"1.2.3","file64":true})"));
    // A file session runs the command channel on the multiplexer: the
    // streamer's client-information requests are answered.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonObject& cmd : streamer->records("command"))
            if (cmd.value("type").toInt() == 6) return true;
        return false;
    }, 10000));
    connection->stop(0);
}

TEST_F(CloudLiteE2E, HundredStartsAndStopsOnOneSocket) {
    auto streamer = lanStreamer(certA_, {"--fps", "0"});
    ASSERT_TRUE(streamer);
    connection = newConnection();
    const ConnectionRecord r = lanRecord(streamer->port(), "60000000000000000000000000000001");
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitPictures(1));
    connection->stop(0);
    waitUntil([] { return false; }, 200);
    const int tasksBefore = taskCount();
    const int fdsBefore = fdCount();

    for (int i = 0; i < 100; ++i) {
        connection->setSessionWindowDelegate(&window, "cycle-key");
        ASSERT_TRUE(connection->start(&r)) << i;
        if (i % 4 == 0) {
            // Pictures flowing through the multiplexer, decoders busy.
            const size_t shown = window.pictureCount();
            ASSERT_TRUE(waitPictures(shown + 3)) << i << "\n" << streamer->log().right(3000).toStdString();
        } else {
            // Stopped somewhere in the TLS set-up, the handshake or the start.
            waitUntil([] { return false; }, (i * 37) % 300);
        }
        connection->stop(0);
    }
    connection.reset();
    EXPECT_EQ(recorder.count(kError), 0u);
    EXPECT_EQ(host.runningCount(), 0);
    EXPECT_TRUE(waitUntil([&] { return taskCount() <= tasksBefore; }, 15000))
        << taskCount() << " threads, " << tasksBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return fdCount() <= fdsBefore; }, 5000))
        << fdCount() << " fds, " << fdsBefore << " before";
}
