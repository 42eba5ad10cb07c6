// The UDP account probe on real broadcast interfaces, inside network
// namespaces this test creates: the prober's namespace has one veth on a
// private subnet and one on a public one, each leading to a namespace where
// fielddesk-test-streamer answers the probe. Which interfaces get the
// broadcast is the user's choice; by default only the private one.
#include "platform/Preferences.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// Searches only the listed sbin and bin directories, so `ip` is found even when it is not on PATH.
// An empty result means the tool is absent, and SetUp turns that into a failure.
QString tool(const char* name) {
    return QStandardPaths::findExecutable(QString::fromLatin1(name),
                                          {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin"});
}

struct Result {
    int code = -1;
    QString out, err;
};

// Gives the program 5 s to start and timeoutMs to exit. If either wait fails it kills the process
// and returns code -1 with a "did not run" message. A crash also gives -1, because only a normal
// exit reports its exit code, so callers can treat any nonzero code as failure.
Result run(const QString& program, const QStringList& args, int timeoutMs = 20000) {
    QProcess p;
    p.start(program, args);
    Result r;
    if (!p.waitForStarted(5000) || !p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not run: " + program + " " + args.join(' ');
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

class UdpProbeNetnsTest : public ::testing::Test {
protected:
    // Builds the prober namespace and, for each entry of nets, a streamer namespace joined to it
    // by a veth pair. It then starts a streamer there and waits for its ready line. Each namespace
    // goes into created_ as soon as it exists, so TearDown deletes it even when a later ASSERT
    // ends SetUp early.
    void SetUp() override {
        ip_ = tool("ip");
        ASSERT_EQ(::geteuid(), 0u) << "this test creates network namespaces and must run as root";
        ASSERT_FALSE(ip_.isEmpty()) << "`ip` (iproute2) is missing; scripts/setup.sh installs it";
        // tag joins the pid and a per-process counter, so namespace names differ between tests in
        // one run and between parallel runs.
        static std::atomic<int> counter{0};
        const QString tag = QString::number(::getpid()) + "-" + QString::number(counter++);
        // base is kept short because veth names must fit the kernel's 15-character interface name
        // limit. For example, pid 123456 with counter 1 gives "fdu234561", and "fdu234561a0" is 11
        // characters. The counter is read after the increment above, so base uses the next value
        // while tag uses the old one.
        const QString base = "fdu" + QString::number(::getpid() % 100000) + QString::number(counter.load() % 100);
        prober_ = "fdudp-" + tag + "-p";
        ASSERT_TRUE(ip({"netns", "add", prober_})) << err_.toStdString();
        created_ << prober_;
        ASSERT_TRUE(ip({"-n", prober_, "link", "set", "lo", "up"}));
        // name, prober's address, streamer's address
        const QStringList nets[] = {{"private", "10.79.1.1", "10.79.1.2"}, {"public", "203.0.113.1", "203.0.113.2"}};
        int i = 0;
        for (const QStringList& n : nets) {
            const QString ns = "fdudp-" + tag + "-" + QString::number(i);
            const QString a = base + "a" + QString::number(i), b = base + "b" + QString::number(i);
            ASSERT_TRUE(ip({"netns", "add", ns})) << err_.toStdString();
            created_ << ns;
            ASSERT_TRUE(ip({"link", "add", a, "netns", prober_, "type", "veth", "peer", "name", b, "netns", ns}))
                << err_.toStdString();
            ASSERT_TRUE(ip({"-n", prober_, "addr", "add", n[1] + "/24", "brd", "+", "dev", a}));
            ASSERT_TRUE(ip({"-n", ns, "addr", "add", n[2] + "/24", "brd", "+", "dev", b}));
            // Both veth ends and the streamer namespace's loopback must be up before the streamer
            // can receive the probe.
            for (const auto& [where, dev] : {std::pair{prober_, a}, {ns, b}, {ns, QString("lo")}})
                ASSERT_TRUE(ip({"-n", where, "link", "set", dev, "up"}));
            auto s = std::make_unique<QProcess>();
            s->setProcessChannelMode(QProcess::MergedChannels);
            // The probe name is the net's name, and the helper prints it, so each result line
            // shows which interface the answer came through.
            s->start(ip_, {"netns", "exec", ns, QStringLiteral(FIELDDESK_STREAMER_PROGRAM), "--port", "0",
                           "--udp-probe-port", "6783", "--probe-name", n[0]});
            ASSERT_TRUE(s->waitForStarted(5000));
            QByteArray out;
            while (!out.contains("account probe: TCP") && s->waitForReadyRead(10000)) out += s->readAll();
            ASSERT_TRUE(out.contains("account probe: TCP")) << out.toStdString();
            streamers_.push_back(std::move(s));
            ++i;
        }
    }
    // Stops the streamers before deleting the namespaces they run in. It also removes the
    // preference so later tests see the default.
    void TearDown() override {
        for (auto& s : streamers_) {
            s->terminate();
            if (!s->waitForFinished(5000)) s->kill();
            s->waitForFinished(2000);
        }
        // Failures are ignored here; a namespace that cannot be deleted does not fail the test.
        for (const QString& ns : created_) ip({"netns", "del", ns});
        platform::Preferences::shared().remove("ProbeBroadcastInterfaces");
        platform::Preferences::shared().sync();
    }
    bool ip(const QStringList& args) {
        const Result r = run(ip_, args);
        err_ = r.err;
        return r.code == 0;
    }
    // An empty allowed value removes the key, which selects the default. The sync is needed
    // because the helper is a separate process that reads the preferences from storage. Lines are
    // sorted so the comparison does not depend on the order in which answers arrive.
    QStringList probe(const QString& allowed) {
        auto& prefs = platform::Preferences::shared();
        if (allowed.isEmpty()) prefs.remove("ProbeBroadcastInterfaces");
        else prefs.setValue("ProbeBroadcastInterfaces", allowed);
        prefs.sync();
        // The helper runs inside the prober namespace, so it sees only the two veths and loopback.
        // The argument is the account name.
        const Result r = run(ip_, {"netns", "exec", prober_, QStringLiteral(UDP_PROBE_NETNS_HELPER), "owner@quenlo.example"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }

    QString ip_, prober_, err_;
    QStringList created_;
    std::vector<std::unique_ptr<QProcess>> streamers_;
};

} // namespace

// Checks the three settings in turn: the default reaches only the private subnet, "all" reaches
// both, and "none" reaches neither.
TEST_F(UdpProbeNetnsTest, BroadcastGoesOnlyWhereTheUserAllows) {
    EXPECT_EQ(probe(""), QStringList{"private 10.79.1.2"}) << "default: private address ranges only";
    EXPECT_EQ(probe("all"), (QStringList{"private 10.79.1.2", "public 203.0.113.2"}));
    EXPECT_EQ(probe("none"), QStringList{});
}
