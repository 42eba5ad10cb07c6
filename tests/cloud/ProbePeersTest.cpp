// The streamer probes against the test peers on 127.0.0.1: the relay probe
// endpoint of fielddesk-relay over verified TLS, the account probe answers of
// fielddesk-test-streamer over TCP and UDP, and a list of LAN, relay and
// offline computers probed to their states.
#include "cloud/AccountProbe.h"
#include "cloud/ConnectionListAgent.h"
#include "platform/Preferences.h"
#include "support/peers/PeerProcess.h"
#include "support/peers/RelayPkiTest.h"
#include "support/peers/StubStreamer.h"

#include <gtest/gtest.h>

using namespace cloud;
using testpeers::PeerProcess;

namespace {

const QString kKey = "RelayProbeKey0123456789";
const QByteArray kUid = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QString kAccount = "probe-owner@quenlo.example";

std::unique_ptr<PeerProcess> startStreamer(const QStringList& probeArgs, int tcpPort) {
    QString error;
    auto p = PeerProcess::start(QStringLiteral(FIELDDESK_STREAMER_PROGRAM),
                                QStringList{"--port", "0", "--account-probe-port", QString::number(tcpPort)} + probeArgs,
                                tcpPort, &error);
    EXPECT_TRUE(p) << error.toStdString();
    return p;
}

session::RecordInterface itf(int type, int port, const QString& key = {}) {
    session::RecordInterface i;
    i.type = type;
    i.address = "127.0.0.1";
    i.port = port;
    if (!key.isEmpty()) i.key = key;
    return i;
}

class ProbePeersTest : public testpeers::RelayPkiTest {};

} // namespace

TEST_F(ProbePeersTest, RelayProbeEndpointAnswersOverVerifiedTls) {
    struct Case {
        const char* what;
        QStringList answers;
        int want;
    } cases[] = {
        {"busy", {"404"}, kRelayBusy},
        {"proxy", {"407"}, kRelayProxyAuth},
        {"other", {"502"}, kRelayOtherStatus},
        {"closed", {"close"}, kRelayReadFailed},
        {"403 twice then free", {"403", "403", "200"}, kRelayFree},
        {"403 four times", {"403"}, kRelayForbidden},
    };
    ConnectionListAgent agent;
    for (const Case& c : cases) {
        QStringList args;
        for (const QString& a : c.answers) args << "--probe-answer" << a;
        auto relay = startRelayPeer({kKey}, args);
        ASSERT_TRUE(relay);
        EXPECT_EQ(agent.probeStreamerWithKey(kKey, "127.0.0.1", relay->port(), true), c.want) << c.what;
    }
    // Without forced answers: the key's streamer is not there yet, then it is.
    auto relay = startRelayPeer({kKey}, {});
    ASSERT_TRUE(relay);
    testpeers::StubStreamer streamer({relay->port(), kKey.toStdString(), true, {}});
    ASSERT_TRUE(streamer.waitRegistered(10000)) << streamer.error();
    EXPECT_EQ(agent.probeStreamerWithKey(kKey, "127.0.0.1", relay->port(), true), kRelayFree);
    EXPECT_EQ(agent.probeStreamerWithKey("OtherRelayKey0123456789", "127.0.0.1", relay->port(), true), kRelayForbidden);
    // The relay's certificate names 127.0.0.1 and localhost; a CA file that
    // does not sign it makes the probe fail instead of trusting it.
    platform::Preferences::shared().setValue("RelayCAFile", streamerCert_.cert);
    EXPECT_EQ(agent.probeStreamerWithKey(kKey, "127.0.0.1", relay->port(), true), kRelayUnreachable);
}

TEST_F(ProbePeersTest, ListOfLanRelayAndOfflineComputersProbedToTheirStates) {
    const int lanPort = testpeers::freeLoopbackPort();
    auto lanStreamer = startStreamer({"--probe-uid", QString::fromLatin1(kUid.toHex()), "--probe-account",
                                      QString::fromLatin1(accountDigest(kAccount).toHex())},
                                     lanPort);
    ASSERT_TRUE(lanStreamer);
    auto relay = startRelayPeer({kKey}, {});
    ASSERT_TRUE(relay);
    testpeers::StubStreamer relayStreamer({relay->port(), kKey.toStdString(), true, {}});
    ASSERT_TRUE(relayStreamer.waitRegistered(10000)) << relayStreamer.error();
    const int closedPort = testpeers::freeLoopbackPort();

    auto make = [&](const QString& name, bool online, QList<session::RecordInterface> interfaces) {
        session::ConnectionRecord r;
        r.name = name;
        r.setUid(kUid);
        r.online = online;
        r.interfaces = interfaces;
        return makeProbeTarget(r);
    };
    const auto lan = make("LAN", true, {itf(0, lanPort), itf(120, relay->port(), kKey)});
    const auto relayOnly = make("Relay", true, {itf(0, closedPort), itf(120, relay->port(), kKey)});
    const auto offline = make("Offline", false, {itf(0, lanPort)});
    const auto gone = make("Gone", true, {itf(0, closedPort), itf(120, relay->port(), "GoneRelayKey0123456789")});
    ConnectionListAgent agent;
    agent.setAccountName(kAccount);
    agent.probeCloudRecords({lan, relayOnly, offline, gone}, false);

    const auto l = lan->snapshot();
    EXPECT_TRUE(l.online);
    EXPECT_EQ(l.probe_status, 1);
    EXPECT_EQ(l.port, lanPort);
    EXPECT_EQ(l.capability, 1);
    const auto r = relayOnly->snapshot();
    EXPECT_TRUE(r.online);
    EXPECT_EQ(r.probe_status, 0);
    EXPECT_TRUE(ConnectionListAgent::isRecordRelayWork(r));
    const auto o = offline->snapshot();
    EXPECT_FALSE(o.online);
    EXPECT_EQ(o.relay_status, -791) << "not probed, fields kept";
    const auto g = gone->snapshot();
    EXPECT_FALSE(g.online);
    EXPECT_FALSE(ConnectionListAgent::isRecordRelayWork(g));
    EXPECT_EQ(agent.probingRecordsCount(), 0);

    // Another account's probe is not answered by this streamer.
    ConnectionListAgent stranger;
    stranger.setAccountName("someone-else@quenlo.example");
    const auto other = make("LAN", true, {itf(0, lanPort)});
    stranger.probeBeforeConnection(other);
    EXPECT_FALSE(other->snapshot().online);
}

TEST_F(ProbePeersTest, StreamerRepliesThatBreakTheRulesAreRefused) {
    for (const char* mode : {"wrong-signature", "not-ack", "oversized", "silent"}) {
        const int port = testpeers::freeLoopbackPort();
        auto s = startStreamer({"--probe-reply", mode}, port);
        ASSERT_TRUE(s);
        ConnectionListAgent agent;
        EXPECT_FALSE(agent.TCPProbeAddress("127.0.0.1", port, "x", createProbeMessage(accountDigest(kAccount))))
            << mode;
    }
}

TEST_F(ProbePeersTest, UdpProbeFindsTheStreamer) {
    const int tcpPort = testpeers::freeLoopbackPort();
    const int udpPort = testpeers::freeLoopbackPort();
    auto s = startStreamer({"--udp-probe-port", QString::number(udpPort), "--probe-name", "Büro"}, tcpPort);
    ASSERT_TRUE(s);
    auto& prefs = platform::Preferences::shared();
    prefs.setValue("ProbeBroadcastTargets", "127.0.0.1");
    prefs.setValue("ProbeUDPPort", udpPort);
    prefs.setValue("ProbeUDPSourcePort", 0);
    ConnectionListAgent agent;
    agent.setAccountName(kAccount);
    const auto found = agent.UDPProber();
    prefs.remove("ProbeBroadcastTargets");
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].name, QString::fromUtf8("Büro"));
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].dev_type, 7);
}
