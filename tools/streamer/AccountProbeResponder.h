#pragma once
// The streamer's answers to the account probe: TLV element 11 over TCP (with
// the 4-byte header) and over UDP (without it), answered with element 12
// carrying the streamer's name, identifier, capability and credential flags,
// and the probe signature echoed from offset 16 of the request to offset 96
// of the reply. Listens on 127.0.0.1 (TCP) and on every address (UDP, so that
// broadcasts arrive) on ports of their own.
//
// Options (taken out of the command line before the streamer's own):
//   --account-probe-port P   TCP port of the account probe
//   --udp-probe-port P       UDP port of the broadcast probe
//   --probe-uid HEX          the 16-byte identifier (32 hex digits) answered
//   --probe-name TEXT        the computer name answered
//   --probe-reply MODE       good (default), wrong-signature, not-ack, oversized
//                            (a header announcing 65,535 bytes), silent
//   --probe-account HEX      answer only probes carrying this 40-hex-digit digest

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace streamer {

struct AccountProbeOptions {
    int tcpPort = -1;
    int udpPort = -1;
    std::string uidHex = "00112233445566778899aabbccddeeff";
    std::string name = "Test streamer";
    std::string mode = "good";
    std::string accountDigestHex;
    bool enabled() const { return tcpPort >= 0 || udpPort >= 0; }
};

// Removes the options above from argv (argc shrinks); false on a bad value.
bool takeAccountProbeOptions(int& argc, char** argv, AccountProbeOptions& out);
void printAccountProbeUsage();

class AccountProbeResponder {
public:
    explicit AccountProbeResponder(AccountProbeOptions options) : options_(std::move(options)) {}
    ~AccountProbeResponder();
    bool start();
    void stop();
    // The reply to one request element (what follows the TCP header, or the
    // whole datagram); empty when the request is not answered.
    std::vector<uint8_t> replyTo(const uint8_t* element, size_t size, bool tcp) const;

private:
    void tcpLoop();
    void udpLoop();
    AccountProbeOptions options_;
    int tcpFd_ = -1, udpFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread tcpThread_, udpThread_;
};

} // namespace streamer
