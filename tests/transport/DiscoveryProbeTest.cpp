// The discovery probe: the request bytes, and replies parsed from bytes and
// read from a peer on 127.0.0.1 that sends them whole or split in two.
#include "transport/DiscoveryProbe.h"

#include "transport/StreamSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace transport;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

struct Fd {
    int v = -1;
    explicit Fd(int fd = -1) : v(fd) {}
    Fd(Fd&& o) noexcept : v(o.v) { o.v = -1; }
    ~Fd() { if (v >= 0) ::close(v); }
};

// A one-shot peer on 127.0.0.1: accepts one client, sends the given parts
// with a pause between them, ends its side (unless told to keep it open) and
// waits for the client to hang up.
class ReplyingPeer {
public:
    ReplyingPeer(std::vector<Bytes> parts, std::chrono::milliseconds pause, bool endAfterSending = true) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_.v, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.v, 1) != 0
            || ::getsockname(listener_.v, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, parts = std::move(parts), pause, endAfterSending] {
            pollfd p{listener_.v, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            Fd conn(::accept4(listener_.v, nullptr, nullptr, SOCK_CLOEXEC));
            const int one = 1;
            ::setsockopt(conn.v, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            for (size_t i = 0; i < parts.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(pause);
                if (::send(conn.v, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) < 0) return;
            }
            if (endAfterSending) ::shutdown(conn.v, SHUT_WR);
            char sink[64];
            pollfd c{conn.v, POLLIN, 0};
            while (::poll(&c, 1, 10000) == 1 && ::recv(conn.v, sink, sizeof sink, 0) > 0) {}
        });
    }
    ~ReplyingPeer() { thread_.join(); }
    int port() const { return port_; }

private:
    Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
    std::thread thread_;
};

// Payload of n bytes: flags at byte 6, the name from byte 8 (cut to fit).
Bytes payload(size_t n, uint8_t flags, std::string_view name) {
    Bytes p(n, 0);
    if (n > 6) p[6] = flags;
    for (size_t i = 0; i < name.size() && 8 + i < n; ++i) p[8 + i] = static_cast<uint8_t>(name[i]);
    return p;
}

const ProbeRecord::Uid kUid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const ProbeRecord::Uid kOtherUid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x00};
const ProbeRecord::Mac kMac = {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6};

// Extended part of m bytes: identifier, device type 0x0102, MAC, then filler.
Bytes extended(size_t m) {
    Bytes e(m, 0xEE);
    Bytes full(kUid.begin(), kUid.end());
    full.push_back(0x01);
    full.push_back(0x02);
    full.insert(full.end(), kMac.begin(), kMac.end());
    std::copy_n(full.begin(), std::min(m, full.size()), e.begin());
    return e;
}

// Header (kind, length of body), body, and when given the extended part with
// its declared length.
Bytes wire(uint16_t kind, const Bytes& body, std::optional<Bytes> ext = std::nullopt,
           std::optional<uint32_t> declaredM = std::nullopt) {
    Bytes w;
    auto put = [&w](uint32_t v, int size) {
        for (int i = size - 1; i >= 0; --i) w.push_back(uint8_t(v >> (8 * i)));
    };
    put(kind, 2);
    put(static_cast<uint32_t>(body.size()), 2);
    w.insert(w.end(), body.begin(), body.end());
    if (ext) {
        put(declaredM.value_or(static_cast<uint32_t>(ext->size())), 4);
        w.insert(w.end(), ext->begin(), ext->end());
    }
    return w;
}

TEST(DiscoveryProbe, RequestIsTheTwelveBytes) {
    ProbeRecord record;
    std::fill_n(record.data(), record.size(), 0xAB);
    EXPECT_EQ(veskMsgNewProbe(record), 0x00010007u);
    const uint8_t expected[kProbeRequestSize] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                                 0x00, 0x07, 0x00, 0x03, 0x01, 0x00};
    EXPECT_EQ(0, std::memcmp(record.data(), expected, sizeof expected));
    for (size_t i = kProbeRequestSize; i < record.size(); ++i) ASSERT_EQ(record.data()[i], 0) << i;
}

struct ReplyCase {
    const char* name;
    Bytes bytes;
    const ProbeRecord::Uid* expectedUid;
    int expected;
    std::function<void(const ProbeRecord&)> check;
};

std::vector<ReplyCase> replyCases() {
    const std::string longName(64, 'N');
    return {
        {"plain reply", wire(0, payload(72, 0, "Desk-PC")), &kUid, 0,
         [](const ProbeRecord& r) {
             EXPECT_EQ(r.computerName(), "Desk-PC");
             EXPECT_FALSE(r.hasExtendedPart());
             EXPECT_EQ(r.uid(), ProbeRecord::Uid{});
         }},
        {"short payload", wire(0, payload(8, 0, "")), nullptr, 0, {}},
        {"extended, identifier matches", wire(0, payload(72, 1, "Büro"), extended(24)), &kUid, 0,
         [](const ProbeRecord& r) {
             EXPECT_EQ(r.computerName(), QString::fromUtf8("Büro"));
             EXPECT_EQ(r.extendedLength(), 24u);
             EXPECT_EQ(r.uid(), kUid);
             EXPECT_EQ(r.deviceType(), 0x0102);
             EXPECT_EQ(r.macAddress(), kMac);
         }},
        {"extended, no identifier expected", wire(0, payload(72, 1, "x"), extended(24)), nullptr, 0,
         [](const ProbeRecord& r) { EXPECT_EQ(r.uid(), kUid); }},
        {"extended, identifier differs", wire(0, payload(72, 1, "x"), extended(24)), &kOtherUid, -1, {}},
        {"short payload announcing an extended part", wire(0, payload(10, 1, ""), extended(24)), nullptr, 0,
         [](const ProbeRecord& r) { EXPECT_EQ(r.macAddress(), kMac); }},
        {"largest reply that fits", wire(0, payload(72, 1, "big"), extended(1544)), &kUid, 0,
         [](const ProbeRecord& r) { EXPECT_EQ(r.data()[ProbeRecord::kSize - 1], 0xEE); }},
        {"name fills its 64 bytes", wire(0, payload(72, 1, longName), extended(24)), nullptr, 0,
         [longName](const ProbeRecord& r) { EXPECT_EQ(r.computerName(), QString::fromStdString(longName)); }},
        {"trailing bytes are left alone", [] { auto w = wire(0, payload(72, 0, "t")); w.push_back(9); return w; }(),
         nullptr, 0, {}},
        {"not a reply", wire(1, payload(72, 0, "x")), nullptr, -1, {}},
        {"payload longer than 72", wire(0, payload(73, 0, "x")), nullptr, -1, {}},
        {"extended part longer than 1544", wire(0, payload(72, 1, "x"), extended(1545)), nullptr, -1, {}},
        {"huge declared extended length", wire(0, payload(72, 1, "x"), extended(24), 0xFFFFFFF0u), nullptr, -1, {}},
        {"flag in a payload too short for it", wire(0, payload(7, 1, ""), extended(24)), nullptr, -1, {}},
        {"payload cut short", [] { auto w = wire(0, payload(72, 0, "x")); w.resize(40); return w; }(), nullptr, -1,
         {}},
        {"extended part cut short",
         [] { auto w = wire(0, payload(72, 1, "x"), extended(24)); w.resize(w.size() - 5); return w; }(), nullptr, -1,
         {}},
    };
}

TEST(DiscoveryProbe, ParsesRepliesFromBytes) {
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        ProbeRecord record;
        EXPECT_EQ(parseProbeReply(record, c.bytes, c.expectedUid), c.expected);
        if (c.expected == 0 && c.check) c.check(record);
    }
}

// The same replies through a socket, whole and split in two 200 ms apart.
TEST(DiscoveryProbe, ReadsRepliesFromAPeer) {
    for (const ReplyCase& c : replyCases()) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", split" : ", whole"));
            std::vector<Bytes> parts;
            if (split) {
                const auto cut = c.bytes.begin() + std::ptrdiff_t(c.bytes.size() / 2);
                parts = {Bytes(c.bytes.begin(), cut), Bytes(cut, c.bytes.end())};
            } else {
                parts = {c.bytes};
            }
            ReplyingPeer peer(parts, 200ms);
            {
                Fd sock(StreamConnect(QStringLiteral("127.0.0.1"), peer.port(), 5));
                ASSERT_GE(sock.v, 0);
                ProbeRecord record;
                EXPECT_EQ(veskMsgRecvProbeAck(record, sock.v, 5, c.expectedUid), c.expected);
                if (c.expected == 0 && c.check) c.check(record);
            }
        }
    }
}

TEST(DiscoveryProbe, ReplyThatTricklesInIsGivenUp) {
    Bytes w = wire(0, payload(72, 0, "slow"));
    std::vector<Bytes> parts = {Bytes(w.begin(), w.begin() + 4)};
    for (auto it = w.begin() + 4; it != w.end(); ++it) parts.push_back(Bytes{*it});
    ReplyingPeer peer(parts, 500ms);
    Fd sock(StreamConnect(QStringLiteral("127.0.0.1"), peer.port(), 5));
    ASSERT_GE(sock.v, 0);
    ProbeRecord record;
    EXPECT_EQ(veskMsgRecvProbeAck(record, sock.v, 5), -1);
}

TEST(DiscoveryProbe, NoReplyTimesOut) {
    ReplyingPeer peer({}, 0ms, /*endAfterSending=*/false);
    Fd sock(StreamConnect(QStringLiteral("127.0.0.1"), peer.port(), 5));
    ASSERT_GE(sock.v, 0);
    ProbeRecord record;
    EXPECT_EQ(veskMsgRecvProbeAck(record, sock.v, 1), -1);
    EXPECT_EQ(veskMsgRecvProbeAck(record, -1, 1), -1);
}

} // namespace
