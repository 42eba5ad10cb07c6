/*
 * Turns the command line into a RelayOptions, checking each value as it is read and then the
 * combinations that cannot work together. Options that take a value read argv[i + 1] and step i
 * past it. A bad or unknown option stops parsing with result 2, and --help stops it with 1. A
 * scalar option given twice keeps its last value, while --key and --lan add to the key set, where
 * duplicates collapse.
 */
#include "RelayOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace relay {

namespace {

// Accepts only a whole decimal number in [low, high]: "80x" fails on the trailing letter, "70000"
// for --port fails on the range, and a number too big for long fails on ERANGE.
bool parseInt(const char* text, int low, int high, int& out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno || *end || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// A relay key travels in a request path and a log line never shows it, so a
// key with control characters or spaces is refused outright.
bool plausibleKey(const std::string& key) {
    // Every byte at or below 0x20, and 0x7f, is refused; bytes above 0x7f pass.
    if (key.empty() || key.size() > 1024) return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

} // namespace

// Usage text goes to standard output, while every error of parseOptions goes to standard error.
void printUsage() {
    fputs(
        "Usage: fielddesk-relay [options]\n"
        "A relay server for Field Desk tests and demos. Clients and streamers that\n"
        "present the same relay key are paired and their bytes forwarded.\n"
        "\n"
        "  --listen ADDR            listen address (default 127.0.0.1; loopback only unless changed)\n"
        "  --port N                 listen port (default 6790; 0 picks a free port)\n"
        "  --cert FILE              TLS certificate (PEM) shown to clients and streamers\n"
        "  --key-file FILE          private key of that certificate\n"
        "  --no-tls                 speak plain TCP to clients and streamers\n"
        "  --key K                  a relay key that may connect (repeat for more)\n"
        "  --tunnel                 offer tunnel mode (\"SST: Ready\" in the 200 answer)\n"
        "  --heartbeats N           heartbeats sent to a client before \"ZRS:Ready\" (default 0)\n"
        "  --heartbeat-interval S   seconds between heartbeats while the streamer is missing (default 5)\n"
        "  --pair-timeout S         seconds a client waits for its streamer (default 60)\n"
        "  --status CODE            answer every client with this HTTP status (for tests)\n"
        "  --probe-answer A         answer the next probe with A (a status such as 403, or close);\n"
        "                           repeatable, in turn, the last one for every later probe\n"
        "  --lan KEY                LAN handshake for clients (no HTTP, no ack), paired with KEY's streamer\n"
        "  --max-connections N      connections served at once (default 64)\n"
        "  --help                   this text\n",
        stdout);
}

int parseOptions(int argc, char** argv, RelayOptions& o) {
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "fielddesk-relay: bad value for %s: %s (see --help)\n", what, value ? value : "(missing)");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // value is null for the last argument, and every branch that takes a value refuses it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takes = [&](const char* name) { return strcmp(arg, name) == 0; };
        if (takes("--help") || takes("-h")) {
            printUsage();
            return 1;
        } else if (takes("--no-tls")) {
            o.useTls = false;
        } else if (takes("--tunnel")) {
            o.offerTunnel = true;
        } else if (takes("--listen")) {
            if (!value || !*value) return bad(arg, value);
            // The comma expression stores the value and skips over it in one statement.
            o.listenAddress = value, ++i;
        } else if (takes("--port")) {
            if (!parseInt(value, 0, 65535, o.port)) return bad(arg, value);
            ++i;
        } else if (takes("--cert")) {
            if (!value) return bad(arg, value);
            o.certFile = value, ++i;
        } else if (takes("--key-file")) {
            if (!value) return bad(arg, value);
            o.keyFile = value, ++i;
        } else if (takes("--key")) {
            // The message shows a description instead of the given text, so a rejected key is
            // never echoed.
            if (!value || !plausibleKey(value)) return bad(arg, "(a relay key: 1 to 1024 printable characters)");
            o.keys.insert(value), ++i;
        } else if (takes("--heartbeats")) {
            if (!parseInt(value, 0, 1000, o.heartbeats)) return bad(arg, value);
            ++i;
        } else if (takes("--heartbeat-interval")) {
            if (!parseInt(value, 1, 3600, o.heartbeatInterval)) return bad(arg, value);
            ++i;
        } else if (takes("--pair-timeout")) {
            if (!parseInt(value, 1, 86400, o.pairTimeout)) return bad(arg, value);
            ++i;
        } else if (takes("--probe-answer")) {
            int code = 0;
            // Either "close" or a status from 100 to 599 is kept as the given text; serveProbe
            // acts on that text later.
            if (!value || (std::string(value) != "close" && !parseInt(value, 100, 599, code))) return bad(arg, value);
            o.probeAnswers.push_back(value);
            ++i;
        } else if (takes("--status")) {
            if (!parseInt(value, 100, 599, o.forcedStatus)) return bad(arg, value);
            ++i;
        } else if (takes("--lan")) {
            if (!value || !plausibleKey(value)) return bad(arg, "(a relay key)");
            o.lanKey = value, ++i;
            // The LAN key is also added to keys so that a streamer presenting it passes the key
            // check.
            o.keys.insert(o.lanKey);
        } else if (takes("--max-connections")) {
            if (!parseInt(value, 1, 10000, o.maxConnections)) return bad(arg, value);
            ++i;
        } else {
            fprintf(stderr, "fielddesk-relay: unknown option %s (see --help)\n", arg);
            return 2;
        }
    }
    // The cross-checks run after the loop, so the order of options does not matter.
    if (o.useTls && (o.certFile.empty() || o.keyFile.empty())) {
        fputs("fielddesk-relay: TLS needs --cert and --key-file (or --no-tls)\n", stderr);
        return 2;
    }
    if (!o.useTls && o.offerTunnel) {
        fputs("fielddesk-relay: --tunnel needs TLS towards the client\n", stderr);
        return 2;
    }
    // A forcedStatus of 0 means off, so any --status counts here.
    if (!o.lanKey.empty() && (o.offerTunnel || o.forcedStatus)) {
        fputs("fielddesk-relay: --lan speaks no HTTP: it excludes --tunnel and --status\n", stderr);
        return 2;
    }
    // Without keys the relay can still run with --status; a forced status other than 200 answers
    // clients before their key is checked.
    if (o.keys.empty() && !o.forcedStatus) {
        fputs("fielddesk-relay: give at least one --key\n", stderr);
        return 2;
    }
    return 0;
}

} // namespace relay
