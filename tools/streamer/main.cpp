// fielddesk-test-streamer: a substitute streamer for Field Desk tests and
// demos. See README.md for the protocol choices it makes and --help for its
// options.
#include "AccountProbeResponder.h"
#include "AnnexBFile.h"
#include "DirectListener.h"
#include "LanTlsListener.h"
#include "Recorder.h"
#include "RelayConnector.h"
#include "SessionHub.h"
#include "StreamerLog.h"
#include "StreamerOptions.h"
#include "TlsContexts.h"

#include <openssl/ssl.h>

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdio>
#include <memory>
#include <pthread.h>

using namespace streamer;

int main(int argc, char** argv) {
    AccountProbeOptions probeOptions;
    if (!takeAccountProbeOptions(argc, argv, probeOptions)) return 2;
    StreamerOptions options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed == 1) {
        printAccountProbeUsage();
        return 0;
    }
    if (parsed != 0) return 2;
    setVerbose(options.verbose);
    // libx264 reports its settings and statistics per encoder; keep them for --verbose.
    av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_ERROR);

    // Every thread inherits this mask, so the stop signals reach only the
    // sigwait() below and the program ends through the same path each time.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that vanishes costs its session, not the process; TLS writes
    // go through write(2), which has no MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(0, nullptr);

    Recorder recorder;
    if (!options.recordPath.empty() && !recorder.open(options.recordPath)) return 1;

    std::shared_ptr<const AnnexBFile> file;
    if (!options.h264File.empty()) {
        std::string error;
        file = AnnexBFile::load(options.h264File, error);
        if (!file) {
            logf("%s", error.c_str());
            return 1;
        }
        logf("%s: %zu access units, %zu of them key frames, %dx%d", options.h264File.c_str(), file->units().size(),
             file->keyUnits(), file->units().front().width, file->units().front().height);
        if (!file->keyUnits()) logf("warning: the file holds no IDR picture; the client cannot start decoding");
    }

    TlsContexts tls;
    if ((options.tls || options.relayMode()) && !tls.loadServer(options.certFile, options.keyFile)) return 1;
    if (options.relayMode() && !tls.loadRelayClient(options.relayCaFile)) return 1;

    SessionHub hub(options, recorder, file);
    std::unique_ptr<DirectListener> direct;
    std::unique_ptr<LanTlsListener> lanTls;
    std::unique_ptr<RelayConnector> relay;
    if (options.relayMode()) {
        relay = std::make_unique<RelayConnector>(hub, tls);
        relay->start();
    } else if (options.tls) {
        lanTls = std::make_unique<LanTlsListener>(hub, tls);
        if (!lanTls->start(options.port)) return 1;
        printf("%d\n", lanTls->port());
    } else {
        direct = std::make_unique<DirectListener>(hub);
        if (!direct->start(options.port)) return 1;
        printf("%d\n", direct->port());
    }
    fflush(stdout);
    std::unique_ptr<AccountProbeResponder> probes;
    if (probeOptions.enabled()) {
        probes = std::make_unique<AccountProbeResponder>(probeOptions);
        if (!probes->start()) return 1;
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    logf("%s received, stopping", received == SIGINT ? "SIGINT" : "SIGTERM");
    if (relay) relay->stop();
    if (lanTls) lanTls->stop();
    if (direct) direct->stop();
    if (probes) probes->stop();
    hub.stopAll("streamer exits");
    logf("stopped");
    return 0;
}
