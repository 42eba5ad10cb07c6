// From sign-in to a fully probed computer list: the account agent signs in
// at fielddesk-cloud, fetches a generated list (a third each on the LAN,
// through fielddesk-relay only, offline) and the streamer probe probes it,
// all on 127.0.0.1. Prints the time for 500 computers against 32, the probe
// threads and open sockets at peak, and the memory a 10,000-computer list
// takes once fetched.
#include "CloudPeer.h"

#include "cloud/ConnectionListAgent.h"
#include "cloud/ZezaZodarAgent.h"
#include "platform/Preferences.h"
#include "support/peers/PeerProcess.h"
#include "support/peers/RelayPeer.h"
#include "support/peers/StubStreamer.h"
#include "support/peers/TestPki.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

const QString kEmail = "bench@quenlo.example";
const QString kPassword = "Bench-Pass-1";
const QString kKey = "BenchRelayKey0123456789";

// Reads the resident set size in KiB from the VmRSS line, e.g. "VmRSS:   123456 kB" gives "
// 123456 kB" after mid(6), then "123456" after trimming and splitting, so 123456; returns 0 if the
// file cannot be opened or has no such line.
long rssKiB() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// Counts this process's open sockets as the entries of /proc/self/fd whose link target is a
// socket.
int openSockets() {
    int n = 0;
    for (const QFileInfo& fi : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (fi.symLinkTarget().contains("socket:") || QFile::symLinkTarget(fi.filePath()).startsWith("socket:")) ++n;
    return n;
}

// Keeps the event loop turning in slices of up to 20 ms until done() holds or ms have passed, then
// checks done() once more so an answer that came in the last slice still counts.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// seconds runs from the start of sign-in to the end of probing, probeSeconds covers probing alone;
// ok stays false unless every step succeeded, which is how main detects a failed run.
struct Run {
    double seconds = 0, probeSeconds = 0;
    int peakThreads = 0, peakSockets = 0, computers = 0, online = 0;
    bool ok = false;
};

// One sign-in, list and probe against a service that lists n computers.
Run run(int n, int lanPort, int deadPort, int relayPort) {
    Run out;
    // A fresh cloud peer per run, listing n computers that point at the LAN streamer, the port
    // nobody serves and the relay.
    cloudtest::CloudPeer cloud({kEmail + ":" + kPassword},
                               {"--computers", QString::number(n), "--computer-lan-port", QString::number(lanPort),
                                "--computer-dead-port", QString::number(deadPort), "--relay-port",
                                QString::number(relayPort), "--relay-key", kKey});
    if (!cloud.ok()) {
        fprintf(stderr, "cloud service: %s\n", qPrintable(cloud.error()));
        return out;
    }
    cloud.configureClientSettings();
    // Points the client at this peer, replacing the URL of the previous run.
    platform::Preferences::shared().setValue(cloud::kCloudDefaultServerURLKey, cloud.url());
    cloud::ZezaZodarAgent agent;
    QList<session::ConnectionRecord> list;
    // 0 means no answer yet; each wait below polls for a nonzero result code.
    int64_t state = 0;
    QElapsedTimer timer;
    timer.start();
    agent.loginWithDelegate([&](int64_t s, const QVariant&) { state = s; }, kEmail, kPassword, false);
    // A timeout or any result other than kLoginOk abandons the run with ok still false.
    if (!waitFor([&] { return state != 0; }, 30000) || state != cloud::ZezaZodarAgent::kLoginOk) return out;
    // Cleared so the list wait does not mistake the login result for the list's.
    state = 0;
    agent.getListWithDelegate([&](int64_t s, const QVariant& m) {
        state = s;
        list = m.toMap().value(cloud::agentkeys::kServers).value<QList<session::ConnectionRecord>>();
    });
    if (!waitFor([&] { return state != 0; }, 60000) || state != cloud::ZezaZodarAgent::kListOk) return out;
    QList<cloud::ProbeTargetPtr> targets;
    for (const auto& r : list) targets << cloud::makeProbeTarget(r);
    cloud::ConnectionListAgent prober;
    prober.setAccountName(agent.username());
    // Cleared so the peak read afterwards reflects this run only, not the earlier 32-computer one.
    cloud::ConnectionListAgent::resetPeakProbeThreads();
    std::atomic<bool> done{false};
    std::atomic<int> peakSockets{0};
    // Samples the socket count every 5 ms on its own thread while probing runs on this one.
    std::thread sampler([&] {
        while (!done) {
            peakSockets = std::max(peakSockets.load(), openSockets());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Probe time is taken apart from the total, which also holds sign-in and list fetch.
    const qint64 probeStart = timer.nsecsElapsed();
    prober.probeCloudRecords(targets, false);
    out.probeSeconds = double(timer.nsecsElapsed() - probeStart) / 1e9;
    out.seconds = double(timer.nsecsElapsed()) / 1e9;
    // Stops and joins the sampler before its peak is read.
    done = true;
    sampler.join();
    out.peakThreads = cloud::ConnectionListAgent::peakProbeThreads();
    out.peakSockets = peakSockets;
    out.computers = int(targets.size());
    QMap<int, int> relayCodes;
    // Counts the online computers and tallies relay results only for targets with more than one
    // interface; only nonzero results are reported.
    for (const auto& t : targets) {
        const auto r = t->snapshot();
        out.online += r.online;
        if (r.interfaces.size() > 1) ++relayCodes[r.relay_status];
    }
    for (auto it = relayCodes.begin(); it != relayCodes.end(); ++it)
        if (it.key() != 0) fprintf(stderr, "relay probes with result %d: %d\n", it.key(), it.value());
    out.ok = true;
    return out;
}

double memoryOfList(int n) {
    cloudtest::CloudPeer cloud({kEmail + ":" + kPassword}, {"--computers", QString::number(n)});
    if (!cloud.ok()) return -1;
    cloud.configureClientSettings();
    platform::Preferences::shared().setValue(cloud::kCloudDefaultServerURLKey, cloud.url());
    cloud::ZezaZodarAgent agent;
    int64_t state = 0;
    agent.loginWithDelegate([&](int64_t s, const QVariant&) { state = s; }, kEmail, kPassword, false);
    // Only waits for some answer; the login result code is not checked here.
    if (!waitFor([&] { return state != 0; }, 30000)) return -1;
    // Taken after sign-in, so the difference covers only fetching and keeping the list.
    const long before = rssKiB();
    state = 0;
    // Holds the delegate's map so the fetched list is still resident when memory is read again.
    QVariant kept;
    agent.getListWithDelegate([&](int64_t s, const QVariant& m) {
        state = s;
        kept = m;
    });
    if (!waitFor([&] { return state != 0; }, 120000) || state != cloud::ZezaZodarAgent::kListOk) return -1;
    // KiB to MiB, e.g. 20480 KiB grows by 20.0 MiB.
    return double(rssKiB() - before) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Every XDG directory is moved into the temporary home, so preferences, logs and caches of
    // this run go there and are removed with it.
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "share"}, {"XDG_STATE_HOME", "state"},
                                    {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}}) {
        QDir().mkpath(home.path() + "/" + sub);
        setenv(name, QFile::encodeName(home.path() + "/" + sub).constData(), 1);
    }
    setenv("FIELDDESK_TEST_SANDBOX", QFile::encodeName(home.path()).constData(), 1);
    // Created only after the environment is set, so the application sees the sandbox paths.
    QCoreApplication app(argc, argv);
    platform::Preferences::setFileForTesting(home.path() + "/prefs.ini");

    testpeers::TestPki pki(home.path() + "/pki");
    const testpeers::CertFiles relayCert = pki.serverCert("relay", {"DNS:localhost", "IP:127.0.0.1"});
    // The client trusts the relay through this test CA.
    platform::Preferences::shared().setValue("RelayCAFile", pki.ca().cert);
    QString error;
    auto relay = testpeers::startRelay({relayCert, {kKey}, {}}, &error);
    if (!relay) {
        fprintf(stderr, "relay: %s\n", qPrintable(error));
        return 1;
    }
    testpeers::StubStreamer relayStreamer({relay->port(), kKey.toStdString(), true, {}});
    // Waits up to 10 s for the stub streamer to register at the relay, the only route to the
    // relay-only computers.
    relayStreamer.waitRegistered(10000);
    const int lanPort = testpeers::freeLoopbackPort();
    // The streamer program answers account probes on lanPort, which serves the LAN computers of
    // every run.
    auto lan = testpeers::PeerProcess::start(QStringLiteral(FIELDDESK_STREAMER_PROGRAM),
                                             {"--port", "0", "--account-probe-port", QString::number(lanPort)},
                                             lanPort, &error);
    if (!lan) {
        fprintf(stderr, "streamer: %s\n", qPrintable(error));
        return 1;
    }
    // No peer is started on this port; the offline computers point at it.
    const int deadPort = testpeers::freeLoopbackPort();

    // The 32-computer run goes first; both runs share the relay and streamers.
    const Run small = run(32, lanPort, deadPort, relay->port());
    const Run large = run(500, lanPort, deadPort, relay->port());
    if (!small.ok || !large.ok) {
        fprintf(stderr, "a run failed\n");
        return 1;
    }
    printf("probe_list_32_seconds: %.3f s (%d computers, %d online)\n", small.seconds, small.computers, small.online);
    printf("probe_list_500_seconds: %.3f s (%d computers, %d online)\n", large.seconds, large.computers, large.online);
    printf("probe_list_500_vs_32: %.2f x\n", large.seconds / small.seconds);
    printf("probe_only_32_seconds: %.3f s\n", small.probeSeconds);
    printf("probe_only_500_seconds: %.3f s\n", large.probeSeconds);
    printf("probe_list_500_peak_threads: %d\n", large.peakThreads);
    printf("probe_list_500_peak_sockets: %d\n", large.peakSockets);
    // With PROBE_BENCH_LOG set, the client log's timing lines are echoed to stderr.
    if (getenv("PROBE_BENCH_LOG")) {
        QFile log(home.path() + "/state/fielddesk/Logs/QLClient.log");
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray& line : log.readAll().split('\n'))
                if (line.contains("time:")) fprintf(stderr, "%s\n", line.constData());
    }
    // Printed last, as -1.0 if the peer, sign-in or list fetch fails.
    printf("list_10000_memory: %.1f MiB\n", memoryOfList(10000));
    return 0;
}
