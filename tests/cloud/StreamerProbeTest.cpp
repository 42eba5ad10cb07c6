// The streamer probes: the account probe's wire forms (bounded to the
// 1628-byte buffer), the relay key's session identifier and answer status,
// and the probes themselves against small responders on 127.0.0.1.
#include "cloud/AccountProbe.h"
#include "cloud/CloudNotifications.h"
#include "cloud/ConnectionListAgent.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace cloud;

namespace {

const QByteArray kUid = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// A reply body (what follows the 4-byte header) of element type `type`.
QByteArray replyElement(const QByteArray& uid, uint32_t signature, uint16_t type = 12, int length = 136) {
    // Laid out whole, then cut to the length asked for (a short element
    // simply lacks the fields past its end).
    QByteArray e(std::max(length, 136), '\0');
    e[0] = char(type >> 8);
    e[1] = char(type);
    e[2] = char((length - 4) >> 8);
    e[3] = char(length - 4);
    e[10] = 0x01;  // capability
    e[11] = 0x08;  // pw_require
    std::memcpy(e.data() + 12, "Desk", 4);
    if (length >= 92) std::memcpy(e.data() + 76, uid.constData(), size_t(std::min<qsizetype>(uid.size(), 16)));
    if (length >= 96) {
        e[92] = char(signature >> 24); e[93] = char(signature >> 16); e[94] = char(signature >> 8); e[95] = char(signature);
    }
    e.truncate(length);
    return e;
}

QByteArray tcpReply(const QByteArray& element, uint8_t mark = 0x20, int announced = -1) {
    const int n = announced < 0 ? int(element.size()) : announced;
    QByteArray h(4, '\0');
    h[0] = char(mark);
    h[2] = char(n & 0xff);
    h[3] = char(n >> 8);
    return h + element;
}

std::span<const uint8_t> bytes(const QByteArray& b) {
    return {reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size())};
}

// Listens on 127.0.0.1 (TCP or UDP) and answers each request with answer().
class Responder {
public:
    using Answer = std::function<QList<QByteArray>(const QByteArray& request)>;
    Responder(int type, Answer answer, bool closeAfter = true) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (type == SOCK_STREAM) ::listen(fd_, 512);
        thread_ = std::thread([this, type, closeAfter] { type == SOCK_STREAM ? serveTcp(closeAfter) : serveUdp(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::atomic<int> requests{0};

private:
    void serveTcp(bool closeAfter) {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            workers_.emplace_back([this, c, closeAfter] {
                QByteArray req;
                char buf[512];
                pollfd p{c, POLLIN, 0};
                while (::poll(&p, 1, 500) > 0) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, n);
                    if (req.size() >= 44 || req.endsWith("\r\n\r\n")) break;
                }
                ++requests;
                for (const QByteArray& piece : answer_(req)) ::send(c, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL);
                if (closeAfter) ::close(c);
            });
        }
    }
    void serveUdp() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            ++requests;
            for (const QByteArray& d : answer_(QByteArray(buf, n)))
                ::sendto(fd_, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    Answer answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

session::ConnectionRecord lanRecord(int port, bool online = true) {
    session::ConnectionRecord r;
    r.name = "Desk";
    r.setUid(kUid);
    r.online = online;
    session::RecordInterface i;
    i.type = 0;
    i.address = "127.0.0.1";
    i.port = port;
    r.interfaces << i;
    return r;
}

} // namespace

TEST(AccountProbeWire, RequestCarriesTheAccountDigestAndSignature) {
    const QByteArray m = createProbeMessage(accountDigest("Tech@Quenlo.Example"));
    ASSERT_EQ(m.size(), kAccountProbeTcpSize);
    EXPECT_EQ(uint8_t(m[0]), 0x20);
    EXPECT_EQ(uint8_t(m[2]), 40);
    EXPECT_EQ(m.mid(4, 4), QByteArray::fromHex("000b0024"));
    EXPECT_EQ(m.mid(16, 4), QByteArray::fromHex("5a52ce11"));
    // Lower-cased before hashing: the same digest for any case.
    EXPECT_EQ(m.mid(20, 20), accountDigest("tech@quenlo.example"));
    EXPECT_EQ(m.mid(20, 20), QByteArray::fromHex("") + accountDigest("TECH@QUENLO.EXAMPLE"));
}

TEST(AccountProbeWire, RepliesAreCheckedAgainstTheBuffer) {
    const QByteArray good = replyElement(kUid, kAccountProbeSignature);
    struct Case {
        const char* what;
        QByteArray message;
        ProbeReplyError want;
    } cases[] = {
        {"valid", tcpReply(good), ProbeReplyError::None},
        {"not a TLV message", tcpReply(good, 0x21), ProbeReplyError::NotTlv},
        {"another element", tcpReply(replyElement(kUid, kAccountProbeSignature, 11)), ProbeReplyError::NotAck},
        {"wrong signature", tcpReply(replyElement(kUid, 0x12345678)), ProbeReplyError::WrongSignature},
        // The header's length may say 65,535; the buffer holds 1,624 after it.
        {"length past the buffer", tcpReply(QByteArray(1625, 'x')), ProbeReplyError::Size},
        {"longest that fits", tcpReply(replyElement(kUid, kAccountProbeSignature, 12, 1624)), ProbeReplyError::None},
        {"announced more than came", tcpReply(good, 0x20, 200), ProbeReplyError::Size},
        {"short body reads zeros", tcpReply(replyElement(kUid, kAccountProbeSignature, 12, 8)), ProbeReplyError::WrongSignature},
        {"header only", QByteArray::fromHex("20000000"), ProbeReplyError::NotAck},
        {"less than a header", QByteArray::fromHex("2000"), ProbeReplyError::Size},
    };
    for (const Case& c : cases) {
        AccountProbeReply r;
        EXPECT_EQ(parseTcpProbeReply(bytes(c.message), r), c.want) << c.what;
        if (c.want == ProbeReplyError::None) {
            EXPECT_EQ(r.uid, kUid) << c.what;
            EXPECT_EQ(r.name, "Desk") << c.what;
            EXPECT_EQ(r.capability, 1) << c.what;
            EXPECT_EQ(r.pwRequire, 8) << c.what;
        }
    }
    const uint8_t huge[4] = {0x20, 0, 0xff, 0xff};
    EXPECT_EQ(tcpProbeBodyLength(std::span<const uint8_t, 4>(huge, 4)), -1);
}

TEST(AccountProbeWire, UdpDatagramLengthMustMatchItsElement) {
    const QByteArray good = replyElement(kUid, kAccountProbeSignature);
    QByteArray longer = good + QByteArray(3, '\0');
    QByteArray shortLen = good;
    shortLen[3] = char(100);
    struct Case {
        const char* what;
        QByteArray datagram;
        ProbeReplyError want;
    } cases[] = {
        {"valid", good, ProbeReplyError::None},
        {"trailing bytes", longer, ProbeReplyError::Size},
        {"element length too small", shortLen, ProbeReplyError::Size},
        {"not a reply", replyElement(kUid, kAccountProbeSignature, 11), ProbeReplyError::NotAck},
        {"wrong signature", replyElement(kUid, 1), ProbeReplyError::WrongSignature},
        {"bigger than the buffer", QByteArray(1625, '\0'), ProbeReplyError::Size},
        {"empty", QByteArray(), ProbeReplyError::NotAck},
    };
    for (const Case& c : cases) {
        AccountProbeReply r;
        EXPECT_EQ(parseUdpProbeReply(bytes(c.datagram), r), c.want) << c.what;
    }
}

TEST(RelayProbeWire, SessionIdentifierAndStatusLine) {
    QString why;
    bool server = false;
    EXPECT_EQ(parseSessionIdFromKey(QString(15, u'0'), &why), QString(22, u'0'));
    EXPECT_EQ(parseSessionIdFromKey(QString(15, u'-'), &why, &server), "3f" + QString(20, u'f'));
    EXPECT_TRUE(server);
    EXPECT_FALSE(parseSessionIdFromKey("abc$defghijklmnop", &why));
    EXPECT_EQ(why, "error: can't get value of '$'!!!");
    EXPECT_FALSE(parseSessionIdFromKey("RK-5a5a5a5a", &why));
    EXPECT_EQ(why, "error: session ID size(8:11 bytes) not match!!!");

    struct Case { const char* head; int status; } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 200}, {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
        {"HTTP/1.0 403 x HTTP/1.1\r\n\r\n", 0}, {"", 0}, {"garbage", 0}, {"HTTP/1.0 abc\r\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(httpGetStatusCode(c.head, strlen(c.head)), c.status) << c.head;
}

TEST(StreamerProbe, LanAnswerSetsTheRecordOnlyWhenTheIdentifierMatches) {
    struct Case {
        const char* what;
        QByteArray answer;
        bool online;
    } cases[] = {
        {"matching streamer", tcpReply(replyElement(kUid, kAccountProbeSignature)), true},
        {"other streamer", tcpReply(replyElement(QByteArray(16, '\x7'), kAccountProbeSignature)), false},
        {"length 65535 into the buffer", tcpReply(QByteArray(2000, 'x'), 0x20, 0xffff), false},
        {"closes at once", QByteArray(), false},
    };
    for (const Case& c : cases) {
        Responder responder(SOCK_STREAM, [&](const QByteArray&) { return QList<QByteArray>{c.answer}; });
        ConnectionListAgent agent;
        agent.setAccountName("tech@quenlo.example");
        auto target = makeProbeTarget(lanRecord(responder.port()));
        agent.probeBeforeConnection(target);
        const auto r = target->snapshot();
        EXPECT_EQ(r.online, c.online) << c.what;
        EXPECT_EQ(r.probe_status, c.online ? 1 : 0) << c.what;
        if (c.online) EXPECT_EQ(r.pw_require, 8) << c.what;
        EXPECT_EQ(agent.probingRecordsCount(), 0) << c.what;
    }
}

TEST(StreamerProbe, EveryComputerReleasesTheCounterOnceAndThreadsStayBounded) {
    // Slow streamers keep many probes in flight at once.
    Responder slow(SOCK_STREAM, [](const QByteArray&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return QList<QByteArray>{tcpReply(replyElement(kUid, kAccountProbeSignature))};
    });
    QList<ProbeTargetPtr> list;
    for (int i = 0; i < 150; ++i) {
        session::ConnectionRecord r = lanRecord(slow.port(), i % 5 != 0);  // every fifth offline: not probed
        r.interfaces << r.interfaces.first() << r.interfaces.first();       // three LAN interfaces each
        if (i % 7 == 0) r.cloudServerType = 1;                               // group entries
        list << makeProbeTarget(r);
    }
    list << ProbeTargetPtr();
    ConnectionListAgent agent;
    ConnectionListAgent::resetPeakProbeThreads();
    std::atomic<int> over{0}, updates{0};
    platform::ObserverGuard g1(platform::NotificationCenter::shared().addObserver(
        QLatin1String(notifications::kCloudProberOver), nullptr, [&](const platform::Notification&) { ++over; }));
    platform::ObserverGuard g2(platform::NotificationCenter::shared().addObserver(
        QLatin1String(notifications::kCloudProberUpdate), nullptr, [&](const platform::Notification&) { ++updates; }));
    std::atomic<bool> done{false};
    std::thread t([&] {
        agent.probeCloudRecords(list, false);
        done = true;
    });
    const bool finished = testsupport::waitUntil([&] { return done.load(); }, 60000);
    if (!finished) {
        ADD_FAILURE() << "the refresh never ended";
        std::cerr << "StreamerProbeTest: a probe never released its count\n";
        std::_Exit(1);  // the waiting thread cannot be joined
    }
    t.join();
    EXPECT_EQ(agent.probingRecordsCount(), 0);
    EXPECT_EQ(over.load(), 1);
    EXPECT_GT(updates.load(), 0);
    EXPECT_LE(ConnectionListAgent::peakProbeThreads(), 64);
    int online = 0;
    for (const auto& p : list)
        if (p && p->snapshot().cloudServerType == 2 && p->snapshot().probe_status == 1) ++online;
    int probed = 0;
    for (int i = 0; i < 150; ++i) probed += (i % 5 != 0 && i % 7 != 0);
    EXPECT_EQ(online, probed);
}

TEST(StreamerProbe, ProbeSkippedWhileASessionWindowIsInFront) {
    Responder r(SOCK_STREAM, [](const QByteArray&) { return QList<QByteArray>{}; });
    ConnectionListAgent agent;
    agent.setMainWindowVisible([] { return false; });
    auto target = makeProbeTarget(lanRecord(r.port()));
    agent.probeCloudRecords({target}, false);
    EXPECT_EQ(agent.probingRecordsCount(), 0);
    EXPECT_TRUE(target->snapshot().online);  // left as it was
    EXPECT_EQ(r.requests.load(), 0);
}

TEST(StreamerProbe, RelayAnswersMapToTheirCodes) {
    const QString key = QString(15, u'A');
    struct Case {
        const char* what;
        QList<QByteArray> answers;  // one per connection, in turn
        int want;
        int connections;
    } cases[] = {
        {"free", {"HTTP/1.0 200 OK\r\n\r\n"}, kRelayFree, 1},
        {"busy", {"HTTP/1.0 404 Not Found\r\n\r\n"}, kRelayBusy, 1},
        {"proxy auth", {"HTTP/1.0 407 Auth\r\n\r\n"}, kRelayProxyAuth, 1},
        {"other", {"HTTP/1.0 500 Oops\r\n\r\n"}, kRelayOtherStatus, 1},
        {"closed", {""}, kRelayReadFailed, 1},
        {"403 then free", {"HTTP/1.0 403 F\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"}, kRelayFree, 2},
        {"403 four times", {"HTTP/1.0 403 F\r\n\r\n"}, kRelayForbidden, 4},
    };
    for (const Case& c : cases) {
        std::atomic<int> n{0};
        QByteArray request;
        Responder relay(SOCK_STREAM, [&](const QByteArray& req) {
            request = req;
            const int i = n++;
            return QList<QByteArray>{c.answers.value(std::min<int>(i, int(c.answers.size()) - 1))};
        });
        ConnectionListAgent agent;
        EXPECT_EQ(agent.probeStreamerWithKey(key, "127.0.0.1", relay.port(), false), c.want) << c.what;
        EXPECT_EQ(relay.requests.load(), c.connections) << c.what;
        EXPECT_TRUE(request.startsWith("GET /api/zrc_probe.json?zrc_key_id=" +
                                       parseSessionIdFromKey(key)->toLatin1() + " HTTP/1.0\r\n\r\n"))
            << c.what;
    }
    // TLS is the default: a relay that answers in the clear is not trusted.
    Responder plain(SOCK_STREAM, [](const QByteArray&) { return QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n"}; });
    ConnectionListAgent agent;
    EXPECT_EQ(agent.probeStreamerWithKey(key, "127.0.0.1", plain.port(), true), kRelayUnreachable);
    EXPECT_EQ(agent.probeStreamerWithKey("bad key!", "127.0.0.1", plain.port(), false), kRelaySendFailed);
}

TEST(StreamerProbe, UdpProbeCollectsEachStreamerOnce) {
    QByteArray probe;
    Responder streamer(SOCK_DGRAM, [&](const QByteArray& req) {
        probe = req;
        const QByteArray good = replyElement(kUid, kAccountProbeSignature);
        return QList<QByteArray>{replyElement(kUid, 9), good + "xx", good, good};
    });
    auto& prefs = platform::Preferences::shared();
    prefs.setValue("ProbeBroadcastTargets", "127.0.0.1");
    prefs.setValue("ProbeUDPPort", streamer.port());
    prefs.setValue("ProbeUDPSourcePort", 0);
    ConnectionListAgent agent;
    agent.setAccountName("tech@quenlo.example");
    const auto found = agent.UDPProber();
    prefs.remove("ProbeBroadcastTargets");
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].port, 6783);
    EXPECT_EQ(found[0].uid(), kUid);
    EXPECT_TRUE(found[0].discovered);
    EXPECT_EQ(probe, createProbeMessage(accountDigest("tech@quenlo.example")).mid(4));
}

TEST(StreamerProbe, UdpProbeGoesNowhereWhenNoInterfaceIsAllowed) {
    auto& prefs = platform::Preferences::shared();
    prefs.setValue("ProbeBroadcastInterfaces", "none");
    prefs.setValue("ProbeUDPSourcePort", 0);
    ConnectionListAgent agent;
    EXPECT_TRUE(agent.UDPProber().isEmpty());
    prefs.remove("ProbeBroadcastInterfaces");
}

TEST(StreamerProbe, ManualComputerLearnsItsIdentityFromTheDiscoveryProbe) {
    // Discovery reply: header (kind 0, 72), payload with "extended" set, then
    // 24 extended bytes: identifier, device type 0x0102, hardware address.
    QByteArray reply = QByteArray::fromHex("00000048") + QByteArray(72, '\0');
    reply[4 + 6] = 0x01;
    reply += QByteArray::fromHex("00000018") + kUid + QByteArray::fromHex("0102") + QByteArray::fromHex("001b638445e6");
    const QByteArray other = QByteArray(16, '\x5');
    struct Case {
        const char* what;
        std::optional<QByteArray> knownUid;
        QByteArray answer;
        int probeStatus;
    } cases[] = {
        {"new computer", std::nullopt, reply, 1},
        {"same computer", kUid, reply, 1},
        {"another computer at its address", other, reply, 0},
        {"no answer", std::nullopt, QByteArray(), 0},
    };
    for (const Case& c : cases) {
        Responder peer(SOCK_STREAM, [&](const QByteArray&) { return QList<QByteArray>{c.answer}; });
        session::ConnectionRecord r;
        r.address = "127.0.0.1";
        r.port = peer.port();
        r.setUid(c.knownUid);
        r.probe_status = 3;
        auto target = makeProbeTarget(r);
        ConnectionListAgent agent;
        agent.probeRecordInBackground(target);
        ASSERT_TRUE(testsupport::waitUntil([&] { return agent.probingRecordsCount() == 0; }, 20000)) << c.what;
        const auto got = target->snapshot();
        EXPECT_EQ(got.probe_status, c.probeStatus) << c.what;
        if (c.probeStatus == 1) {
            EXPECT_EQ(got.uid(), kUid) << c.what;
            EXPECT_EQ(got.mac(), QByteArray::fromHex("001b638445e6")) << c.what;
            EXPECT_EQ(got.dev_type, 0x0102) << c.what;
        }
    }
}
