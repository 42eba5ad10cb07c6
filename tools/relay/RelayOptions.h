#pragma once
// Command-line options of fielddesk-relay.

#include <set>
#include <string>
#include <vector>

namespace relay {

struct RelayOptions {
    std::string listenAddress = "127.0.0.1";
    int port = 6790;                 // 0: any free port (the log line names it)
    bool useTls = true;
    std::string certFile;            // PEM certificate (chain) shown to clients and streamers
    std::string keyFile;             // its private key
    std::set<std::string> keys;      // relay keys that may connect
    bool offerTunnel = false;        // send "SST: Ready" with the 200 answer
    int heartbeats = 0;              // heartbeats before "ZRS:Ready"
    int heartbeatInterval = 5;       // seconds between heartbeats while the streamer is missing
    int pairTimeout = 60;            // seconds a client waits for its streamer
    std::vector<std::string> probeAnswers;  // probe answers in turn, the last repeated: a status or "close"
    int forcedStatus = 0;            // answer every client with this HTTP status (0: off)
    std::string lanKey;              // non-empty: LAN handshake for clients, paired with this key's streamer
    int maxConnections = 64;
};

// Fills options from argv. Returns 0 to go on, 1 after --help, 2 on a bad command line
// (with a message on standard error).
int parseOptions(int argc, char** argv, RelayOptions& options);
void printUsage();

} // namespace relay
