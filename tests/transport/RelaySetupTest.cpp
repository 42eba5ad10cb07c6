// The whole set-up against the relay program of tools/relay (with the
// streamer end of tests/support/peers), tinyproxy in between, and a few
// scripted peers for answers the relay never gives.
#include "transport/RelaySetup.h"
#include "transport/SecureSocket.h"
#include "transport/StreamerPins.h"
#include "transport/TlsContext.h"

#include "InnerRecordTracker.h"

#include "support/TestSupport.h"
#include "support/peers/PeerProcess.h"
#include "support/peers/RelayPkiTest.h"
#include "support/peers/StubStreamer.h"
#include "support/peers/TestPki.h"
#include "support/peers/TinyProxy.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace transport;
using testpeers::CertFiles;
using testpeers::clientLog;
using testpeers::sha256OfPem;

namespace {

// The key the relay peer accepts by default and the stub streamer registers with; a client using
// any other key is refused with 403.
const char kKey[] = "relay-key-1";

// Waits (without asserting a duration) until the peer's output shows text.
bool outputShows(const testpeers::PeerProcess& peer, const QString& text, int timeoutMs = 20000) {
    // Polls every 50 ms, so the default 20000 ms allows up to 400 checks. It returns false on
    // timeout instead of failing, so each caller decides whether to ASSERT or EXPECT.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (peer.output().contains(text)) return true;
        QThread::msleep(50);
    }
    return false;
}

// Relies on the stub streamer sending back whatever reaches it. An ASSERT here returns only from
// this helper, not from the calling test, so the later checks in that test still run.
void expectEcho(SecureSocket& sock, const QByteArray& what = "bytes from the client, back from the streamer") {
    ASSERT_EQ(sock.send(what.constData(), int(what.size()), 10), what.size());
    // Sized to the sent bytes, so the receive must fill the whole buffer within its timeout to
    // pass.
    QByteArray back(what.size(), '\0');
    ASSERT_EQ(sock.receive(back.data(), int(back.size()), 10), back.size());
    EXPECT_EQ(back, what);
}

// ---- Pure parts --------------------------------------------------------------

TEST(RelayAnswerParsing, StatusLineAndTunnelOffer) {
    using S = RelayAnswer::Status;
    // The SST header offers a tunnel only when its value is exactly "Ready". Any number of spaces,
    // none included, may come first, but a tab may not. A later "SST: Ready" still counts after an
    // earlier "Busy". A 404 means the key is already connected. Truncated, empty or HTTP/1.1 heads
    // fall to Other.
    const struct {
        const char* head;
        S status;
        bool tunnel;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", S::Ok, false},
        {"HTTP/1.0 200 OK\r\nSST: Ready\r\n\r\n", S::Ok, true},
        {"HTTP/1.0 200 OK\r\nSST:Ready\r\n\r\n", S::Ok, true},
        {"HTTP/1.0 200 OK\r\nSST:     Ready\r\n\r\n", S::Ok, true},
        {"HTTP/1.0 200 OK\r\nSST: Busy\r\n\r\n", S::Ok, false},
        {"HTTP/1.0 200 OK\r\nSST:\tReady\r\n\r\n", S::Ok, false},  // spaces only
        {"HTTP/1.0 200 OK\r\nSST: Rea\r\n\r\n", S::Ok, false},
        {"HTTP/1.0 200 OK\r\nSST: Busy\r\nSST: Ready\r\n\r\n", S::Ok, true},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", S::Forbidden, false},
        {"HTTP/1.0 404 Not Found\r\n\r\n", S::AlreadyConnected, false},
        {"HTTP/1.1 200 OK\r\n\r\n", S::Other, false},  // only HTTP/1.0 counts
        {"HTTP/1.0 500 Oops\r\n\r\n", S::Other, false},
        {"HTTP/1.0 20", S::Other, false},
        {"", S::Other, false},
    };
    // strlen stops at the first NUL, so no case in the table can hold one; the embedded-NUL case
    // is checked separately below.
    for (const auto& c : cases) {
        const RelayAnswer a = parseRelayAnswer(c.head, strlen(c.head));
        EXPECT_EQ(a.status, c.status) << c.head;
        EXPECT_EQ(a.tunnelOffered, c.tunnel) << c.head;
    }
    // sizeof counts the literal's terminating NUL, hence the minus one. The SST header after the
    // embedded NUL is still found, so parsing goes by the given length and not by C-string end.
    const char withZero[] = "HTTP/1.0 200 OK\r\nX: \0\r\nSST: Ready\r\n\r\n";
    EXPECT_TRUE(parseRelayAnswer(withZero, sizeof withZero - 1).tunnelOffered);
}

// "ZRS:Ready" is nine bytes, and only those nine are compared: the tenth byte is ignored, and case
// matters.
TEST(RelayAnswerParsing, TokensCompareOnNineBytes) {
    EXPECT_TRUE(isToken("ZRS:Ready\0", "ZRS:Ready"));
    EXPECT_TRUE(isToken("ZRS:ReadyX", "ZRS:Ready"));
    EXPECT_FALSE(isToken("ZRS:Alive\0", "ZRS:Ready"));
    EXPECT_FALSE(isToken("zrs:ready\0", "ZRS:Ready"));
}

// The client's reading of the streamer's records in tunnel mode: the header,
// then the body it announces, never a byte of the next record.
TEST(TunnelRecordReading, HeaderThenBodyAndRefusals) {
    using State = TunnelRecordStep::State;
    // `have` is hex. `size` is the total the reader wants buffered: 5 until the header is
    // complete, then 5 plus the announced length. For example, "1603030002" has type 0x16, version
    // 3.3 and length 2, so size becomes 7.
    struct Case {
        const char* have;
        State state;
        size_t size;
        size_t length;
    } cases[] = {
        {"", State::NeedMore, 5, 0},
        {"1603", State::NeedMore, 5, 0},
        {"1603030002", State::NeedMore, 7, 2},
        {"1603030002aa", State::NeedMore, 7, 2},
        {"1603030002aabb", State::Complete, 7, 2},
        {"1603030002aabbcc", State::Complete, 7, 2},  // the next record's first byte stays out
        {"1503010002aabb", State::Complete, 7, 2},    // any minor version
        {"1703034800", State::NeedMore, kMaxTunnelRecord, 0x4800},  // the largest record TLS allows
        {"1602030002", State::Bad, 5, 2},             // not TLS
        {"1604030002", State::Bad, 5, 2},
        {"1603030000", State::Bad, 5, 0},             // an empty record
        {"1703034801", State::Bad, 5, 0x4801},        // larger than TLS allows
        {"170303ffff", State::Bad, 5, 0xffff},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = QByteArray::fromHex(c.have);
        // The reader is given the whole buffer each time and must take only what the current
        // record announces.
        const TunnelRecordStep step =
            readTunnelRecord({reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())});
        EXPECT_EQ(step.state, c.state) << c.have;
        EXPECT_EQ(step.size, c.size) << c.have;
        EXPECT_EQ(step.length, c.length) << c.have;
        // The record type is checked only once all five header bytes are present.
        if (bytes.size() >= 5) EXPECT_EQ(step.type, uint8_t(bytes[0])) << c.have;
    }
    // 5 + 16384 + 2048 = 18437. A length of 0x4800 (18432) gives exactly 18437 and is accepted,
    // while 0x4801 is one byte over and is refused.
    EXPECT_EQ(kMaxTunnelRecord, 5u + 16384 + 2048);
}

// The relay's view of the end-to-end handshake in tunnel mode.
TEST(InnerRecordTracking, SwitchesRightAfterTheServerFinishedAndRefusesTls13) {
    // Builds a record with a version 3.3 header and a big-endian length, filled with 0xab; a
    // length of 0 gives a bare header.
    auto record = [](uint8_t type, int length) {
        std::vector<uint8_t> r{type, 3, 3, uint8_t(length >> 8), uint8_t(length & 0xff)};
        r.resize(size_t(5 + length), 0xab);
        return r;
    };
    // Handshake records, a one-byte ChangeCipherSpec (type 20), then one more handshake record
    // that stands for the Finished message. Their total is 95 + 705 + 9 + 6 + 45 = 860 bytes,
    // which is where the switch must happen.
    std::vector<uint8_t> tls12;
    for (auto r : {record(22, 90), record(22, 700), record(22, 4), record(20, 1), record(22, 40)})
        tls12.insert(tls12.end(), r.begin(), r.end());
    const size_t finishedEnd = tls12.size();
    // An application-data record (type 23) that must lie beyond the switch point and must not be
    // counted as handshake.
    const std::vector<uint8_t> after = record(23, 30);  // the first raw bytes
    tls12.insert(tls12.end(), after.begin(), after.end());

    // In one piece and in every split into two pieces, the switch falls on the same byte.
    for (size_t cut = 0; cut <= tls12.size(); cut += (cut < 20 ? 1 : 37)) {
        relay::InnerRecordTracker t;
        // The second piece is fed only if the tracker has not yet switched. Either way, the counts
        // returned by feed must add up to exactly 860.
        size_t before = t.feed(tls12.data(), cut);
        if (t.state() == relay::InnerRecordTracker::State::Handshake)
            before += t.feed(tls12.data() + cut, tls12.size() - cut);
        EXPECT_EQ(t.state(), relay::InnerRecordTracker::State::Switched) << cut;
        EXPECT_EQ(before, finishedEnd) << cut;
    }

    // Each of these must end in Failed. An oversized record of 20000 bytes exceeds the 18432-byte
    // limit, and application data after ChangeCipherSpec without a handshake record in between is
    // taken as TLS 1.3.
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> records;
    } refused[] = {
        {"TLS 1.3 (encrypted records after ChangeCipherSpec)", {record(22, 90), record(20, 1), record(23, 500)}},
        {"application data first", {record(23, 10)}},
        {"unknown record type", {record(99, 10)}},
        {"empty record", {record(22, 0)}},
        {"oversized record", {record(22, 20000)}},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> bytes;
        for (const auto& r : c.records) bytes.insert(bytes.end(), r.begin(), r.end());
        relay::InnerRecordTracker t;
        t.feed(bytes.data(), bytes.size());
        EXPECT_EQ(t.state(), relay::InnerRecordTracker::State::Failed) << c.what;
    }
}

// ---- Against the relay program ------------------------------------------------

class RelaySetupTest : public testpeers::RelayPkiTest {
protected:
    // Starts the relay program with TLS on and kKey as its only key unless told otherwise.
    std::unique_ptr<testpeers::PeerProcess> relay(const QStringList& extra, bool tls = true,
                                                  const QStringList& keys = {kKey}) {
        return startRelayPeer(keys, extra, tls);
    }
    // Uses EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void.
    // The streamer is returned only after the relay answered its own registration with 200.
    std::unique_ptr<testpeers::StubStreamer> streamer(int relayPort, bool tls = true,
                                                      const CertFiles& cert = streamerCert_, const char* key = kKey) {
        auto s = std::make_unique<testpeers::StubStreamer>(testpeers::StubStreamer::Options{relayPort, key, tls, cert});
        EXPECT_TRUE(s->waitRegistered(20000));
        EXPECT_EQ(s->relayStatus(), "HTTP/1.0 200 OK") << s->error();
        return s;
    }
    // Runs the client set-up without a proxy (false, empty host, port 0); only the host, port,
    // key, TLS, LAN flag, streamer id and abort flag vary between tests.
    static RelaySetupResult setUp(int port, const QString& key = kKey, bool tls = true, const QString& streamerId = {},
                                  bool lan = false, const std::atomic<bool>* aborted = nullptr) {
        return SingleStreamSetupRelay("localhost", port, key, tls, false, {}, 0, {}, {}, lan, true,
                                      {streamerId, aborted});
    }
};

TEST_F(RelaySetupTest, RelayStatusLinesBecomeSetUpCodes) {
    const struct {
        const char* what;
        QStringList relayArgs;
        const char* key;
        int expected;
    } cases[] = {
        {"unknown key", {}, "not-a-known-key", kRelayForbidden},
        {"server error", {"--status", "500"}, kKey, kRelayOtherStatus},
        {"redirect", {"--status", "302"}, kKey, kRelayOtherStatus},
    };
    // Each case gets a fresh relay, which is destroyed at the end of its iteration.
    for (const auto& c : cases) {
        auto r = relay(c.relayArgs);
        ASSERT_TRUE(r);
        const RelaySetupResult result = setUp(r->port(), c.key);
        EXPECT_EQ(result.code, c.expected) << c.what << "\n" << r->output().toStdString();
        // A failed set-up must leave no socket behind.
        EXPECT_FALSE(result.socket) << c.what;
    }
    // The client log is read once after all cases and must show both failure lines.
    const QByteArray log = clientLog();
    EXPECT_TRUE(log.contains("SingleStreamCreateRelayStream:Create Relay stream fail[403]!"));
    EXPECT_TRUE(log.contains("SingleStreamCreateRelayStream:Create Relay stream fail[200]!"));
}

TEST_F(RelaySetupTest, ASecondClientWithTheSameKeyGets404AndTheFirstWaitsWithHeartbeats) {
    // A one-second heartbeat interval with a 60-second pairing timeout keeps the first client
    // waiting long enough to see heartbeats.
    auto r = relay({"--heartbeat-interval", "1", "--pair-timeout", "60"});
    ASSERT_TRUE(r);
    const QByteArray heartbeatLine = "SingleStreamCreateRelayStream:Received HeartBeat, send back to ZRS";
    // The client log accumulates over the whole process, so earlier heartbeat lines are counted
    // first as a baseline.
    const int heartbeatsBefore = clientLog().count(heartbeatLine);
    RelaySetupResult first;
    // Runs on its own thread because its set-up blocks until a streamer pairs with it.
    std::thread firstClient([&] { first = setUp(r->port()); });
    // Waits until the relay holds the key for the first client, so the second request is certain
    // to find it taken.
    ASSERT_TRUE(outputShows(*r, "waiting for its streamer")) << r->output().toStdString();

    const RelaySetupResult second = setUp(r->port());
    EXPECT_EQ(second.code, kRelayAlreadyConnected);
    EXPECT_TRUE(clientLog().contains("SingleStreamCreateRelayStream:Create Relay stream already connected[404]!"));

    // The first client echoes heartbeats until its streamer arrives.
    EXPECT_TRUE(testsupport::waitUntil([&] { return clientLog().count(heartbeatLine) > heartbeatsBefore; }, 20000));
    // The streamer arrives only after at least one heartbeat was seen, which lets the first
    // client's set-up finish.
    auto s = streamer(r->port());
    firstClient.join();
    ASSERT_GT(first.code, 0) << r->output().toStdString();
    expectEcho(*first.socket);
    EXPECT_FALSE(r->output().contains("not echoed"));
}

TEST_F(RelaySetupTest, HeartbeatsBeforeReadyAreEchoedThenTheClientAcknowledges) {
    // The relay sends two heartbeats before signalling ready, and the test counts exactly two
    // echoes.
    auto r = relay({"--heartbeats", "2"});
    ASSERT_TRUE(r);
    auto s = streamer(r->port());
    const int before = clientLog().count("SingleStreamCreateRelayStream:Received HeartBeat, send back to ZRS");
    const RelaySetupResult result = setUp(r->port());
    ASSERT_GT(result.code, 0) << r->output().toStdString();
    // On success the code is the socket's file descriptor.
    EXPECT_EQ(result.code, result.socket->fd());
    EXPECT_FALSE(result.useSSLTunnel);
    // The relay pairs only after each heartbeat came back unchanged and
    // "ZRC:Ackdy" arrived.
    EXPECT_EQ(clientLog().count("SingleStreamCreateRelayStream:Received HeartBeat, send back to ZRS") - before, 2);
    EXPECT_TRUE(clientLog().contains("Send ZRC ACK ok, enter remote session"));
    expectEcho(*result.socket);
    EXPECT_EQ(s->pairing(), "plain");
}

TEST_F(RelaySetupTest, PlainForwardingWithAndWithoutTls) {
    // The same forwarding is checked once over TLS and once over plain TCP, each with its own
    // relay and streamer.
    for (const bool tls : {true, false}) {
        auto r = relay({}, tls);
        ASSERT_TRUE(r);
        auto s = streamer(r->port(), tls);
        const RelaySetupResult result = setUp(r->port(), kKey, tls);
        ASSERT_GT(result.code, 0) << tls << "\n" << r->output().toStdString();
        EXPECT_EQ(result.socket->hasTls(), tls);
        // 100000 bytes needs many reads on each leg, so data is forwarded beyond a single buffer.
        expectEcho(*result.socket, QByteArray(100000, 'q'));
    }
}

TEST_F(RelaySetupTest, TheRelayKeyIsPercentEncodedOnTheWireAndNeverLogged) {
    // Contains '/', '&', '=', '+', '%', '?' and '#', each of which would break the query string if
    // sent raw. Pairing succeeds only if the relay decodes it back to the same key.
    const QString key = "s3cret/key&more=+%?#";
    auto r = relay({}, true, {key});
    ASSERT_TRUE(r);
    auto s = streamer(r->port(), true, streamerCert_, "s3cret/key&more=+%?#");
    const RelaySetupResult result = setUp(r->port(), key);
    ASSERT_GT(result.code, 0) << r->output().toStdString();
    expectEcho(*result.socket);
    const QByteArray log = clientLog();
    // The key must appear neither in the client's log nor in the relay's output.
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(r->output().contains("s3cret"));
}

TEST_F(RelaySetupTest, LanModeSpeaksNoHttpAndSendsNoAcknowledgement) {
    auto r = relay({"--lan", kKey});
    ASSERT_TRUE(r);
    auto s = streamer(r->port());
    // An empty key with the LAN flag and a streamer id; here the relay program acts as the
    // streamer end.
    const RelaySetupResult result = setUp(r->port(), QString(), true, "lan-streamer-1", true);
    ASSERT_GT(result.code, 0) << r->output().toStdString();
    // An HTTP request would have been refused; a "ZRC:Ackdy" would have been
    // echoed back ahead of these bytes.
    expectEcho(*result.socket);
    EXPECT_TRUE(r->output().contains("LAN handshake"));
    // On the LAN the peer is a streamer: pinned, not checked against the CA.
    EXPECT_EQ(StreamerPins::pinnedCertificate("lan-streamer-1").value_or(QByteArray()), sha256OfPem(relayCert_.cert));
}

TEST_F(RelaySetupTest, TunnelModeEndToEndThroughTheRelay) {
    auto r = relay({"--tunnel", "--heartbeats", "1"});
    ASSERT_TRUE(r);
    auto s = streamer(r->port());
    // The id under which the streamer's certificate is pinned on first use.
    const QString id = "a1b2c3d4e5f60718";
    const RelaySetupResult result = setUp(r->port(), kKey, true, id);
    ASSERT_GT(result.code, 0) << r->output().toStdString() << "\nstreamer: " << s->error();
    EXPECT_TRUE(result.useSSLTunnel);
    ASSERT_TRUE(result.socket->inTunnelMode());
    // The data session ends at the streamer: its certificate, TLS 1.2.
    SSL* e2e = result.socket->currentSsl();
    EXPECT_STREQ(SSL_get_version(e2e), "TLSv1.2");
    EXPECT_EQ(TlsContext::peerCertificateSha256(e2e), sha256OfPem(streamerCert_.cert));
    EXPECT_EQ(StreamerPins::pinnedCertificate(id).value_or(QByteArray()), sha256OfPem(streamerCert_.cert));
    // 70000 bytes is more than four 16384-byte TLS records, so the echo crosses several inner
    // records.
    expectEcho(*result.socket, QByteArray(70000, 't'));
    EXPECT_EQ(s->pairing(), "tunnel");
    EXPECT_TRUE(r->output().contains("client socket now raw"));
    EXPECT_TRUE(clientLog().contains("SSL(tunnel mode) handshake with streamer ok"));
}

TEST_F(RelaySetupTest, TunnelModeRefusesAChangedStreamerCertificateAndAMissingId) {
    const QString id = "0f0e0d0c0b0a0908";
    // Pins a different certificate first, so the streamer's real certificate counts as changed.
    ASSERT_TRUE(StreamerPins::acceptNewCertificate(id, sha256OfPem(otherStreamerCert_.cert)));
    {
        auto r = relay({"--tunnel"});
        ASSERT_TRUE(r);
        auto s = streamer(r->port());
        const RelaySetupResult result = setUp(r->port(), kKey, true, id);
        EXPECT_EQ(result.code, kTunnelCertificateChanged);
        // The refusal reports the certificate actually presented and leaves the stored pin as it
        // was.
        EXPECT_EQ(result.presentedCertificate, sha256OfPem(streamerCert_.cert));
        EXPECT_EQ(StreamerPins::pinnedCertificate(id).value_or(QByteArray()), sha256OfPem(otherStreamerCert_.cert));
    }
    {
        auto r = relay({"--tunnel"});
        ASSERT_TRUE(r);
        auto s = streamer(r->port());
        // Without a streamer id the tunnel handshake is refused.
        EXPECT_EQ(setUp(r->port(), kKey, true, QString()).code, kTunnelHandshakeFailed);
    }
    {
        // Already set before the call, so the set-up stops at the tunnel context step and logs a
        // user exit.
        std::atomic<bool> aborted{true};
        auto r = relay({"--tunnel"});
        ASSERT_TRUE(r);
        auto s = streamer(r->port());
        EXPECT_EQ(setUp(r->port(), kKey, true, id, false, &aborted).code, kTunnelContextFailed);
        EXPECT_TRUE(clientLog().contains("Connection: Terminal single stream,cause user exit"));
    }
}

TEST_F(RelaySetupTest, ThroughTinyproxyPlainAndTunnelled) {
    QString error;
    // One proxy serves both modes.
    auto proxy = testpeers::startTinyProxy({}, &error);
    ASSERT_TRUE(proxy) << error.toStdString();
    for (const bool tunnel : {false, true}) {
        auto r = relay(tunnel ? QStringList{"--tunnel"} : QStringList{});
        ASSERT_TRUE(r);
        auto s = streamer(r->port());
        const RelaySetupResult result =
            SingleStreamSetupRelay("localhost", r->port(), kKey, true, true, "127.0.0.1", proxy->port(), {}, {}, false,
                                   true, {"fedcba9876543210", nullptr});
        ASSERT_GT(result.code, 0) << tunnel << "\n" << r->output().toStdString() << proxy->output().toStdString();
        EXPECT_EQ(result.socket->inTunnelMode(), tunnel);
        expectEcho(*result.socket);
    }
}

TEST_F(RelaySetupTest, TheRelayProgramBoundsRequestsAndStopsCleanly) {
    // A plain relay, so raw bytes can be written straight at it.
    auto r = relay({}, false);
    ASSERT_TRUE(r);
    const int fd = RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", r->port());
    ASSERT_GE(fd, 0);
    {
        SecureSocket sock(fd);
        // 5000 bytes without any CRLF: a request head that never ends.
        const QByteArray endless = "GET /api/zrc_connect.json?zrc_key=" + QByteArray(5000, 'k');
        sock.send(endless.constData(), int(endless.size()), 5);
        char c;
        // A return of 0 means the relay closed without answering within 20.
        EXPECT_EQ(sock.receive(&c, 1, 20), 0);  // dropped without an answer
    }
    EXPECT_TRUE(outputShows(*r, "no complete request head"));
    // The relay must exit with status 0 and report that it stopped.
    EXPECT_EQ(r->stop(), 0) << r->output().toStdString();
    EXPECT_TRUE(r->output().contains("stopped"));
}

// ---- Scripted peers -------------------------------------------------------------

// Accepts one plain connection, reads the request head, sends `answer`, and
// then either closes or keeps the socket open until the test ends.
class ScriptedRelay {
public:
    // Binds to loopback port 0, so the kernel picks a free port, and getsockname reads that port
    // back. The thread serves exactly one connection.
    explicit ScriptedRelay(QByteArray answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // Returns when the destructor's shutdown makes accept4 fail before any client came.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // A 10-second receive limit, so a client that never finishes its head or never closes
            // cannot keep the thread alive indefinitely.
            const timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // Reads one byte at a time until a blank line, 8192 bytes or a failed recv, so nothing
            // after the head is consumed. The answer is sent whatever arrived.
            QByteArray head;
            char c;
            while (head.size() < 8192 && !head.endsWith("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.append(c);
            ::send(fd, answer_.constData(), size_t(answer_.size()), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // Drains until the client closes or the timeout hits, so the client sees the answer
            // and an orderly end rather than a reset.
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            ::close(fd);
        });
    }
    // Shutting down the listener wakes an accept4 still waiting, so the join cannot hang when no
    // client connected.
    ~ScriptedRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    QByteArray answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Each answer is one that the relay program never produces. The 3000-byte header overruns the
// client's answer buffer, which the log shows as 1223 bytes.
TEST(RelaySetupScripted, AnswersTheRelayProgramNeverGives) {
    const struct {
        const char* what;
        QByteArray answer;
        int expected;
    } cases[] = {
        {"answer head longer than its buffer", "HTTP/1.0 200 OK\r\nX: " + QByteArray(3000, 'x') + "\r\n\r\n",
         kRelayRequestFailed},
        {"closed before the head ended", "HTTP/1.0 200 OK\r\n", kRelayRequestFailed},
        {"HTTP/1.1 status line", "HTTP/1.1 200 OK\r\n\r\n", kRelayOtherStatus},
        {"closed before ZRS:Ready", "HTTP/1.0 200 OK\r\n\r\n", kTextHandshakeFailed},
        {"closed in the middle of a token", "HTTP/1.0 200 OK\r\n\r\nZRS:", kTextHandshakeFailed},
        {"heartbeat, then closed", QByteArray("HTTP/1.0 200 OK\r\n\r\nZRS:Alive\0", 30), kTextHandshakeFailed},
    };
    for (const auto& c : cases) {
        ScriptedRelay peer(c.answer);
        // No TLS and no proxy, so the scripted peer reads the request in plain text.
        const RelaySetupResult r =
            SingleStreamSetupRelay("127.0.0.1", peer.port(), "k", false, false, {}, 0, {}, {}, false, true);
        EXPECT_EQ(r.code, c.expected) << c.what;
        EXPECT_FALSE(r.socket) << c.what;
    }
    EXPECT_TRUE(clientLog().contains("answer longer than 1223 bytes, refused"));
}

TEST(RelaySetupScripted, NothingListeningGives499) {
    // A port with nothing listening, so the connection is refused at once.
    const int port = testpeers::freeLoopbackPort();
    EXPECT_EQ(RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", port), -1);
    EXPECT_EQ(SingleStreamSetupRelay("127.0.0.1", port, "k", true, false, {}, 0, {}, {}, false, true).code,
              kRelayUnreachable);
    // Port 0 and an empty host also fail to connect.
    EXPECT_EQ(RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", 0), -1);
    EXPECT_EQ(RelaySetup::SingleStreamConnectRelayServer("", 443), -1);
}

} // namespace
