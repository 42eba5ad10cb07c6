// fielddesk-relay: pairs Field Desk clients with streamers by relay key and
// forwards their bytes. Meant for tests and demos on one machine; it listens
// on loopback unless told otherwise. See README.md.
#include "Endpoint.h"
#include "RelayLog.h"
#include "RelayOptions.h"
#include "RelayServer.h"

#include <openssl/ssl.h>

#include <csignal>
#include <cstring>

namespace {

void onStopSignal(int) { relay::g_stop.store(true); }

} // namespace

int main(int argc, char** argv) {
    relay::RelayOptions options;
    const int parsed = relay::parseOptions(argc, argv, options);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A peer that vanishes must cost one connection, not the process; TLS
    // writes go through write(2), which has no MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    OPENSSL_init_ssl(0, nullptr);
    if (options.listenAddress != "127.0.0.1" && options.listenAddress != "::1")
        relay::logf("warning: listening on %s, not on loopback only", options.listenAddress.c_str());

    relay::RelayServer server(options);
    if (!server.start()) return 1;
    server.run();
    return 0;
}
