// Wake-on-LAN, broadcasts and the interface list on real interfaces, inside
// network namespaces this test creates and removes: a sender namespace and a
// receiver namespace joined by a veth pair and connected to nothing else, so
// no packet can reach any other network. The sending side is the helper
// program run with `ip netns exec`; tshark captures in the receiver namespace
// and its Wake-on-LAN dissector decodes the packets.
//
// Needs root, iproute2 and tshark; without them the test fails and says why.
#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"
#include "wakeup/InterfaceAddress.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <unistd.h>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

constexpr const char* kSenderIp = "10.77.0.1";
constexpr const char* kReceiverIp = "10.77.0.2";
constexpr const char* kSubnetBroadcast = "10.77.0.255";
constexpr int kCanaryPort = 5;

QString tool(const char* name) {
    return QStandardPaths::findExecutable(QString::fromLatin1(name),
                                          {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin"});
}

struct Result {
    int code = -1;
    QString out, err;
};

Result run(const QString& program, const QStringList& args, int timeoutMs = 20000) {
    QProcess p;
    p.start(program, args);
    Result r;
    if (!p.waitForStarted(5000)) {
        r.err = "could not start " + program;
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "timed out: " + program + " " + args.join(' ');
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString logText() {
    QFile f(diagnostics::ConnectionLog::getRootLog().logFolder() + "/" + diagnostics::ConnectionLog::kLogName);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// One captured UDP datagram, as tshark's fields give it.
struct Packet {
    QString dst, srcPort, dstPort, wolSync, wolMac, data;
};

class WakeupNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ip_ = tool("ip");
        tshark_ = tool("tshark");
        ASSERT_EQ(::geteuid(), 0u) << "this test creates network namespaces and must run as root";
        ASSERT_FALSE(ip_.isEmpty()) << "`ip` (iproute2) is missing; scripts/setup.sh installs it";
        ASSERT_FALSE(tshark_.isEmpty()) << "tshark is missing; scripts/setup.sh installs it";
        removeStaleNamespaces();

        static std::atomic<int> counter{0};
        const QString tag = QString::number(::getpid()) + "-" + QString::number(counter++);
        sender_ = "fdwake-" + tag + "-s";
        receiver_ = "fdwake-" + tag + "-r";
        // Interface names have at most 15 bytes.
        const QString base = "fdw" + QString::number(::getpid() % 1000000) + QString::number(counter.load() % 100);
        senderIf_ = base + "s";
        receiverIf_ = base + "r";

        ASSERT_TRUE(ip({"netns", "add", sender_})) << "ip netns add failed: " << lastError_.toStdString();
        created_ << sender_;
        ASSERT_TRUE(ip({"netns", "add", receiver_})) << lastError_.toStdString();
        created_ << receiver_;
        ASSERT_TRUE(ip({"link", "add", senderIf_, "netns", sender_, "type", "veth", "peer", "name", receiverIf_,
                        "netns", receiver_}))
            << lastError_.toStdString();
        ASSERT_TRUE(ip({"-n", sender_, "addr", "add", QString(kSenderIp) + "/24", "brd", "+", "dev", senderIf_}));
        ASSERT_TRUE(ip({"-n", receiver_, "addr", "add", QString(kReceiverIp) + "/24", "brd", "+", "dev", receiverIf_}));
        ASSERT_TRUE(ip({"-n", sender_, "link", "set", "lo", "up"}));
        ASSERT_TRUE(ip({"-n", sender_, "link", "set", senderIf_, "up"}));
        ASSERT_TRUE(ip({"-n", receiver_, "link", "set", receiverIf_, "up"}));
        // A host's default route carries 255.255.255.255; the namespace has
        // none, so that address gets a route of its own onto the veth.
        ASSERT_TRUE(ip({"-n", sender_, "route", "add", "255.255.255.255/32", "dev", senderIf_}))
            << lastError_.toStdString();
    }

    void TearDown() override {
        if (capture_) {
            capture_->kill();
            capture_->waitForFinished(5000);
            capture_.reset();
        }
        // Removing a namespace removes the veth end inside it, and its peer.
        for (const QString& ns : created_) ip({"netns", "del", ns});
        platform::Preferences::shared().remove(wakeup::kBroadcastInterfacesKey);
        platform::Preferences::shared().sync();
    }

    // Namespaces left behind by an earlier run of this test that was killed.
    void removeStaleNamespaces() {
        const Result r = run(ip_, {"netns", "list"});
        static const QRegularExpression name(QStringLiteral(R"(^(fdwake-(\d+)-\d+-[sr]l?)\b)"),
                                             QRegularExpression::MultilineOption);
        for (auto it = name.globalMatch(r.out); it.hasNext();) {
            const auto m = it.next();
            if (!QFile::exists("/proc/" + m.captured(2))) run(ip_, {"netns", "del", m.captured(1)});
        }
    }

    bool ip(const QStringList& args) {
        const Result r = run(ip_, args);
        lastError_ = r.err;
        return r.code == 0;
    }

    // The helper inside a namespace; it inherits this process's environment,
    // so it logs into this test's sandbox and reads its preferences.
    Result helper(const QString& ns, const QStringList& args) {
        return run(ip_, QStringList{"netns", "exec", ns, QStringLiteral(WAKEUP_NETNS_HELPER)} + args);
    }

    // Starts tshark on the receiver's veth and returns once it demonstrably
    // captures: canary datagrams go out until one shows up. UDP heuristics
    // run first, so the Wake-on-LAN dissector also claims port 7 (echo).
    void startCapture() {
        QStringList args = {"netns", "exec", receiver_, tshark_, "-i", receiverIf_, "-f", "udp", "-l", "-n",
                            "-a", "duration:120", "-o", "udp.try_heuristic_first:TRUE", "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
                            "-e", "ip.dst", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "wol.sync", "-e",
                            "wol.mac", "-e", "udp.payload"};
        capture_ = std::make_unique<QProcess>();
        capture_->start(ip_, args);
        ASSERT_TRUE(capture_->waitForStarted(5000)) << "tshark did not start";

        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            ASSERT_EQ(capture_->state(), QProcess::Running)
                << "tshark ended: " << capture_->readAllStandardError().toStdString();
            helper(sender_, {"udp", kReceiverIp, QString::number(kCanaryPort)});
            capture_->waitForReadyRead(300);
            pending_ += QString::fromUtf8(capture_->readAllStandardOutput());
            if (pending_.contains("|" + QString::number(kCanaryPort) + "|")) return;
        }
        FAIL() << "tshark never saw a packet: " << capture_->readAllStandardError().toStdString();
    }

    // The first n captured datagrams that are not canaries, and whatever
    // else arrived within a short grace period after them.
    std::vector<Packet> packets(size_t n) {
        std::vector<Packet> got;
        auto parse = [&] {
            got.clear();
            for (const QString& line : pending_.split('\n', Qt::SkipEmptyParts)) {
                const QStringList f = line.split('|');
                if (f.size() < 6 || f[2] == QString::number(kCanaryPort)) continue;
                got.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
            }
        };
        QElapsedTimer t;
        t.start();
        bool grace = false;
        while (t.elapsed() < 30000 && capture_->state() == QProcess::Running) {
            capture_->waitForReadyRead(200);
            pending_ += QString::fromUtf8(capture_->readAllStandardOutput());
            parse();
            if (got.size() >= n && !grace) {
                grace = true;
                t.restart();
            }
            if (grace && t.elapsed() > 1000) break;
        }
        return got;
    }

    QString ip_, tshark_, sender_, receiver_, senderIf_, receiverIf_, lastError_, pending_;
    QStringList created_;
    std::unique_ptr<QProcess> capture_;
};

TEST_F(WakeupNetnsTest, MagicPacketGoesOutNineTimes) {
    const QString mac = "001b638445e6";
    const QString macColons = "00:1b:63:84:45:e6";
    const int port = 40009;
    ASSERT_NO_FATAL_FAILURE(startCapture());

    // These two must send nothing at all.
    EXPECT_EQ(helper(sender_, {"wol", kReceiverIp, QString::number(port), "001b638445"}).code, 0);
    EXPECT_EQ(helper(sender_, {"wol", "fd-no-such-host.invalid", QString::number(port), mac}).code, 0);
    const Result sent = helper(sender_, {"wol", kReceiverIp, QString::number(port), mac});
    EXPECT_EQ(sent.code, 0) << sent.err.toStdString();

    const std::vector<Packet> got = packets(9);
    const struct {
        const char* dst;
        int port;
    } expected[] = {{kReceiverIp, port}, {kReceiverIp, 7}, {kReceiverIp, 9},
                    {kSubnetBroadcast, port}, {kSubnetBroadcast, 7}, {kSubnetBroadcast, 9},
                    {"255.255.255.255", port}, {"255.255.255.255", 7}, {"255.255.255.255", 9}};
    const QString magic = "ffffffffffff" + mac.repeated(16);
    ASSERT_EQ(got.size(), 9u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].data, magic);
        EXPECT_EQ(got[i].dst, expected[i].dst);
        EXPECT_EQ(got[i].dstPort, QString::number(expected[i].port));
        EXPECT_EQ(got[i].wolSync, "ffffffffffff");
        const QStringList macs = got[i].wolMac.split(',');
        EXPECT_EQ(macs.size(), 16);
        for (const QString& m : macs) EXPECT_EQ(m, macColons);
    }

    const QString log = logText();
    EXPECT_TRUE(log.contains("WakeOnLAN: 00:1b:63:84:45 5")) << log.toStdString();
    EXPECT_TRUE(log.contains("WakeOnLAN: " + macColons + " getaddrinfo failed"));
    EXPECT_TRUE(log.contains("WakeOnLAN: " + macColons + " 6"));
    EXPECT_TRUE(log.contains("WakeOnLAN: " + macColons + " send ok"));
}

TEST_F(WakeupNetnsTest, BroadcastGoesToTheInterfaceBroadcastAddress) {
    ASSERT_NO_FATAL_FAILURE(startCapture());
    // First the interface found on its own, then one named by the preference
    // after a name that does not exist.
    Result r = helper(sender_, {"broadcast", "6783", "first"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    platform::Preferences::shared().setValue(wakeup::kBroadcastInterfacesKey, "fdnosuchif0," + senderIf_);
    platform::Preferences::shared().sync();
    r = helper(sender_, {"broadcast", "6783", "second"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();

    const std::vector<Packet> got = packets(2);
    ASSERT_EQ(got.size(), 2u);
    const char* texts[] = {"first", "second"};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].dst, kSubnetBroadcast);
        EXPECT_EQ(got[i].srcPort, "6784");
        EXPECT_EQ(got[i].dstPort, "6783");
        EXPECT_EQ(got[i].data, QString::fromLatin1(QByteArray(texts[i]).toHex()));
    }
}

// Interfaces with an address, in index order: a tun device (neither Ethernet
// nor wireless) and four veth ends. Only the first three count, and the tun
// device among them is left out.
TEST_F(WakeupNetnsTest, InterfaceListInANamespaceOfItsOwn) {
    const QString ns = sender_ + "l";
    ASSERT_TRUE(ip({"netns", "add", ns})) << lastError_.toStdString();
    created_ << ns;
    ASSERT_TRUE(ip({"-n", ns, "link", "set", "lo", "up"}));
    const bool haveTun = ip({"-n", ns, "tuntap", "add", "dev", "fdtun0", "mode", "tun"});
    if (haveTun) {
        ASSERT_TRUE(ip({"-n", ns, "addr", "add", "10.78.9.1/24", "dev", "fdtun0"}));
    }
    ASSERT_TRUE(ip({"-n", ns, "link", "add", "fdva0", "type", "veth", "peer", "name", "fdvb0"}));
    ASSERT_TRUE(ip({"-n", ns, "link", "add", "fdva1", "type", "veth", "peer", "name", "fdvb1"}));
    const QStringList veths = {"fdva0", "fdvb0", "fdva1", "fdvb1"};
    for (int i = 0; i < veths.size(); ++i)
        ASSERT_TRUE(ip({"-n", ns, "addr", "add", QString("10.78.%1.1/24").arg(i), "dev", veths[i]}));

    // The kernel's index order, and each veth's hardware address.
    const Result links = run(ip_, {"-n", ns, "-o", "link", "show"});
    ASSERT_EQ(links.code, 0);
    static const QRegularExpression line(QStringLiteral(R"(^\d+:\s+([^:@\s]+)[@:].*?link/ether[ \t]+(\S+))"));
    QStringList order;
    QMap<QString, QString> macOf;
    for (const QString& text : links.out.split('\n', Qt::SkipEmptyParts)) {
        const QString name = text.section(':', 1, 1).trimmed().section('@', 0, 0);
        order << name;
        const auto m = line.match(text);
        if (m.hasMatch()) macOf[name] = QString(m.captured(2)).remove(':');
    }
    QStringList expected;
    int counted = 0;
    for (const QString& name : order) {
        if (name == "lo" || (!veths.contains(name) && name != "fdtun0")) continue;
        if (++counted > 3) break;
        if (veths.contains(name)) expected << name;
    }

    const Result listed = helper(ns, {"list"});
    ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
    const QJsonArray entries = QJsonDocument::fromJson(listed.out.toUtf8()).array();
    QStringList names;
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QString name = e.value("name").toString();
        names << name;
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(e.value("ip").toString(), QString("10.78.%1.1").arg(veths.indexOf(name)));
        EXPECT_EQ(e.value("macAddr").toString(), macOf.value(name));
        EXPECT_EQ(e.value("macAddr").toString().size(), 12);
        EXPECT_EQ(e.value("deviceType").toString(), "LAN");
    }
    EXPECT_EQ(names, expected) << listed.out.toStdString();
    EXPECT_EQ(names.size(), haveTun ? 2 : 3);
}

} // namespace
