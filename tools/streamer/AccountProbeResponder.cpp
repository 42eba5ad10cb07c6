/*
 * Answers the account probe for the test streamer. takeAccountProbeOptions strips the probe
 * options from argv and fills AccountProbeOptions. start() opens a loopback TCP listener and an
 * any-address UDP socket, each only for a non-negative port, and runs one polling thread per
 * socket; stop(), also run by the destructor, raises stop_ and joins them. Both loops pass each
 * request element to replyTo, which builds every element 12 answer. They differ only in framing:
 * TCP reads and writes the 4-byte header, while UDP uses the whole datagram.
 */
#include "AccountProbeResponder.h"

#include "StreamerLog.h"

#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace streamer {

namespace {

// Decodes exactly want bytes from 2*want hex digits, two at a time. A wrong length, or a pair that
// strtol does not consume entirely, fails. It validates options while parsing and turns the stored
// hex back into bytes in replyTo.
bool hexBytes(const std::string& hex, std::vector<uint8_t>& out, size_t want) {
    if (hex.size() != want * 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const long v = strtol(two.c_str(), &end, 16);
        if (!end || *end) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// Each wait for data gets up to 3 seconds, so a peer that stalls, closes early or errors makes
// this return false instead of blocking the single accepting thread.
bool readExact(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 3000) <= 0) return false;
        const ssize_t r = recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Binds an IPv4 socket to address:port. SO_REUSEADDR lets a restarted streamer rebind a port still
// held by an old connection. Only stream sockets are put into listen mode, and any failure closes
// the socket and returns -1.
int bound(int type, int port, uint32_t address) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool takeAccountProbeOptions(int& argc, char** argv, AccountProbeOptions& out) {
    // Compacts argv in place: w is the next slot for an argument that is not ours, and argv[0]
    // stays put. For example, prog --probe-name X --verbose becomes prog --verbose with argc 2.
    int w = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool ours = a == "--account-probe-port" || a == "--udp-probe-port" || a == "--probe-uid" ||
                          a == "--probe-name" || a == "--probe-reply" || a == "--probe-account";
        if (!ours) {
            argv[w++] = argv[i];
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "fielddesk-test-streamer: %s needs a value\n", a.c_str());
            return false;
        }
        // The value is consumed here too, so it is never copied down.
        const std::string v = argv[++i];
        std::vector<uint8_t> tmp;
        if (a == "--account-probe-port" || a == "--udp-probe-port") {
            const int p = atoi(v.c_str());
            if (p < 0 || p > 65535) {
                fprintf(stderr, "fielddesk-test-streamer: bad port %s\n", v.c_str());
                return false;
            }
            (a == "--account-probe-port" ? out.tcpPort : out.udpPort) = p;
        } else if (a == "--probe-uid") {
            if (!hexBytes(v, tmp, 16)) return fprintf(stderr, "fielddesk-test-streamer: --probe-uid needs 32 hex digits\n"), false;
            out.uidHex = v;
        } else if (a == "--probe-name") {
            out.name = v;
        } else if (a == "--probe-reply") {
            if (v != "good" && v != "wrong-signature" && v != "not-ack" && v != "oversized" && v != "silent")
                return fprintf(stderr, "fielddesk-test-streamer: unknown --probe-reply %s\n", v.c_str()), false;
            out.mode = v;
        } else {
            if (!hexBytes(v, tmp, 20)) return fprintf(stderr, "fielddesk-test-streamer: --probe-account needs 40 hex digits\n"), false;
            out.accountDigestHex = v;
        }
    }
    // Terminates the shortened list the way main's argv is, so a later parser that stops at
    // nullptr agrees with argc.
    argc = w;
    argv[argc] = nullptr;
    return true;
}

void printAccountProbeUsage() {
    printf("Account probe (TLV 11 -> 12):\n"
           "  --account-probe-port P   TCP port of the account probe on 127.0.0.1\n"
           "  --udp-probe-port P       UDP port of the broadcast probe (every address)\n"
           "  --probe-uid HEX          identifier answered (32 hex digits)\n"
           "  --probe-name TEXT        computer name answered\n"
           "  --probe-reply MODE       good, wrong-signature, not-ack, oversized, silent\n"
           "  --probe-account HEX      answer only this account digest (40 hex digits)\n");
}

AccountProbeResponder::~AccountProbeResponder() { stop(); }

std::vector<uint8_t> AccountProbeResponder::replyTo(const uint8_t* e, size_t size, bool tcp) const {
    // Request element: type 11, length 36, version, device, 0, signature, digest.
    if (size < 40 || e[0] != 0 || e[1] != 11 || options_.mode == "silent") return {};
    if (!options_.accountDigestHex.empty()) {
        std::vector<uint8_t> want;
        hexBytes(options_.accountDigestHex, want, 20);
        // The 20-byte digest sits at offset 16 of the element, right after the 4-byte signature at
        // offset 12.
        if (memcmp(e + 16, want.data(), 20) != 0) {
            logf("account probe for another account, not answered");
            return {};
        }
    }
    // A fixed 136-byte element: a 4-byte header whose length byte comes to 132, then fields at
    // fixed offsets. Bytes not written stay zero.
    std::vector<uint8_t> body(136, 0);
    body[0] = 0;
    // Not-ack answers with type 13 instead of 12 and leaves everything else unchanged.
    body[1] = options_.mode == "not-ack" ? 13 : 12;
    body[2] = 0;
    body[3] = uint8_t(body.size() - 4);
    body[4] = 0; body[5] = 0; body[6] = 0; body[7] = 1;  // OEM
    body[8] = 0; body[9] = 5;                           // OS type
    body[10] = 0x01;                                     // capability: TLS on the LAN
    body[11] = 0x00;                                     // credential flags
    // The name field spans bytes 12 to 75. Copying at most 63 bytes leaves byte 75 zero, so a
    // longer name is cut but still ends in a zero byte.
    memcpy(&body[12], options_.name.data(), std::min<size_t>(options_.name.size(), 63));
    std::vector<uint8_t> uid;
    hexBytes(options_.uidHex, uid, 16);
    memcpy(&body[76], uid.data(), 16);
    // Copied from element offset 12 to reply offset 92; over TCP, the header in front shifts both
    // by 4.
    memcpy(&body[92], e + 12, 4);  // the signature, as sent
    if (options_.mode == "wrong-signature") body[92] ^= 0xff;
    body[128] = 0; body[129] = 7;  // device type
    const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    memcpy(&body[130], mac, 6);
    // UDP replies are the bare element, just as UDP requests are.
    if (!tcp) return body;
    // The TCP header is 0x20, 0, then the length little-endian, so 136 gives 0x88 0x00.
    std::vector<uint8_t> out{0x20, 0, uint8_t(body.size() & 0xff), uint8_t(body.size() >> 8)};
    // Oversized announces 65,535 bytes but sends 4,096 (the element padded with 0x41), so the
    // header and the bytes sent disagree.
    if (options_.mode == "oversized") {
        out[2] = 0xff;
        out[3] = 0xff;
        body.resize(4096, 0x41);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool AccountProbeResponder::start() {
    // A negative port leaves that transport off. If UDP fails after the TCP thread has started,
    // false is returned and the destructor's stop() still joins that thread.
    if (options_.tcpPort >= 0) {
        tcpFd_ = bound(SOCK_STREAM, options_.tcpPort, INADDR_LOOPBACK);
        if (tcpFd_ < 0) {
            logf("account probe: cannot listen on TCP port %d", options_.tcpPort);
            return false;
        }
        tcpThread_ = std::thread([this] { tcpLoop(); });
    }
    if (options_.udpPort >= 0) {
        udpFd_ = bound(SOCK_DGRAM, options_.udpPort, INADDR_ANY);
        if (udpFd_ < 0) {
            logf("account probe: cannot bind UDP port %d", options_.udpPort);
            return false;
        }
        udpThread_ = std::thread([this] { udpLoop(); });
    }
    logf("account probe: TCP %d, UDP %d, replies %s", options_.tcpPort, options_.udpPort, options_.mode.c_str());
    return true;
}

void AccountProbeResponder::stop() {
    // Both loops poll with a 200 ms timeout, so they notice stop_ within about that time. Sockets
    // close only after the joins, so no thread polls a closed descriptor. A second call finds
    // nothing left to join or close.
    stop_ = true;
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    if (tcpFd_ >= 0) close(tcpFd_);
    if (udpFd_ >= 0) close(udpFd_);
    tcpFd_ = udpFd_ = -1;
}

void AccountProbeResponder::tcpLoop() {
    while (!stop_) {
        pollfd p{tcpFd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        // Connections are handled one after another on this thread, so a slow peer holds up the
        // next one.
        const int c = accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // One probe per connection; the header's length is bounded by what a request may be.
        uint8_t head[4];
        std::vector<uint8_t> reply;
        // Only a header that starts with 0x20 is read further; anything else is closed unanswered.
        if (readExact(c, head, 4) && head[0] == 0x20) {
            // The length is little-endian in bytes 2 and 3; for example, 28 00 gives 40.
            const size_t n = size_t(head[2]) | (size_t(head[3]) << 8);
            std::vector<uint8_t> element(n);
            // Longer announcements are refused before the body is read.
            if (n <= 1624 && readExact(c, element.data(), n)) reply = replyTo(element.data(), n, true);
        }
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        logf("account probe over TCP %s", reply.empty() ? "not answered" : "answered");
        close(c);
    }
}

void AccountProbeResponder::udpLoop() {
    while (!stop_) {
        pollfd p{udpFd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        // recvfrom truncates a datagram longer than 2048 bytes, and replyTo looks only at the
        // first 36 bytes of a request.
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::vector<uint8_t> reply = replyTo(buf, size_t(n), false);
        // The reply goes back to the sender's own address, so a broadcast probe gets a unicast
        // answer.
        if (!reply.empty()) sendto(udpFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        logf("account probe over UDP from %s %s", host, reply.empty() ? "not answered" : "answered");
    }
}

} // namespace streamer
