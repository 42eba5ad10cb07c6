/*
 * Writes the discovery request into a ProbeRecord and turns a streamer's reply back into one. A
 * reply arrives in two phases: first the 4-byte header, within the caller's time-out. Then
 * probeReplyWireLength is asked after each read for the total that the bytes so far call for, and
 * readBefore fetches the missing bytes against one deadline shared by all of them. parseProbeReply
 * then copies the header, payload and any extended part to their fixed record offsets, where the
 * record's accessors read them.
 */
#include "transport/DiscoveryProbe.h"

#include "platform/ByteReader.h"
#include "transport/StreamSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>

namespace transport {

namespace {

constexpr uint16_t kProbeRequestKind = 1;
constexpr uint16_t kProbeReplyKind = 0;
constexpr uint16_t kProbeRequestPayload = 8;
constexpr uint8_t kAskExtendedReply = 0x01;
// The payload byte that carries the flags, and the least payload that may
// announce an extended part.
constexpr size_t kFlagsInPayload = ProbeRecord::kFlagsOffset - ProbeRecord::kPayloadOffset;
constexpr size_t kMinPayloadForExtended = 8;

static_assert(ProbeRecord::kPayloadOffset + ProbeRecord::kMaxPayload == ProbeRecord::kExtendedLengthOffset);
// 4 + 72 + 4 + 1544 = 1624: the largest reply accepted fills the record exactly, so the copies in
// parseProbeReply stay inside it.
static_assert(ProbeRecord::kHeaderSize + ProbeRecord::kMaxPayload + 4 + ProbeRecord::kMaxExtended
              == ProbeRecord::kSize);

using Clock = std::chrono::steady_clock;

// Reads exactly len bytes, all of them before deadline (rounded up to whole
// seconds per wait). A peer that trickles the rest of its reply cannot hold
// the probing thread longer than that.
bool readBefore(int sock, uint8_t* p, size_t len, Clock::time_point deadline) {
    while (len > 0) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Rounded up, so 1.2 s left allows a wait of up to 2 s; a wait that ends past the deadline
        // is stopped on the next pass by the check above.
        const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
        if (StreamWaitRead(sock, static_cast<int>(secs)) != kStreamReady) return false;
        // The wait reported data, so recv need not block; EAGAIN, EWOULDBLOCK and EINTR go back to
        // waiting, while 0 (peer closed) or any other error ends the read.
        const ssize_t n = ::recv(sock, p, len, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

} // namespace

uint32_t ProbeRecord::extendedLength() const {
    platform::ByteReader r(bytes_.data() + kExtendedLengthOffset, 4);
    uint32_t m = 0;
    r.u32be(m);
    return m;
}

QString ProbeRecord::computerName() const {
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + kNameOffset);
    const auto* end = static_cast<const char*>(std::memchr(begin, 0, kNameSize));
    return QString::fromUtf8(begin, end ? end - begin : static_cast<qsizetype>(kNameSize));
}

// The identifier is the first 16 extended bytes, offsets 80 to 95; a parsed reply without an
// extended part leaves them zero from clear().
ProbeRecord::Uid ProbeRecord::uid() const {
    Uid out{};
    std::copy_n(bytes_.begin() + kExtendedOffset, out.size(), out.begin());
    return out;
}

ProbeRecord::Mac ProbeRecord::macAddress() const {
    Mac out{};
    std::copy_n(bytes_.begin() + kMacOffset, out.size(), out.begin());
    return out;
}

// Layout: kind at bytes 0-1, payload length 8 at 2-3, version at 4-7, device id at 8-9, flags at
// 10 and a zero at 11, which is 4 + 8 = kProbeRequestSize bytes.
uint32_t veskMsgNewProbe(ProbeRecord& record) {
    record.clear();
    uint8_t* p = record.data();
    const uint32_t version = getVersion();
    platform::putU16be(p + 0, kProbeRequestKind);
    platform::putU16be(p + 2, kProbeRequestPayload);
    platform::putU32be(p + 4, version);
    platform::putU16be(p + 8, getDeviceId());
    p[10] = kAskExtendedReply;
    p[11] = 0;
    return version;
}

// Trace: 4 bytes of kind 0 with N = 72 give 76; once 76 are there and bit 0 of byte 10 is set, 80;
// with 80 bytes and M = 100, 180. Asking again with that many bytes returns the same count, which
// marks the reply complete.
long probeReplyWireLength(std::span<const uint8_t> received) {
    platform::ByteReader r(received);
    uint16_t kind = 0, n = 0;
    if (!r.u16be(kind) || !r.u16be(n)) return ProbeRecord::kHeaderSize;
    if (kind != kProbeReplyKind || n > ProbeRecord::kMaxPayload) return -1;

    size_t need = ProbeRecord::kHeaderSize + n;
    if (received.size() < need) return static_cast<long>(need);
    // The flags are payload byte 6, so a payload of 6 bytes or fewer carries none and the reply
    // ends after it.
    const bool extended = n > kFlagsInPayload
        && (received[ProbeRecord::kHeaderSize + kFlagsInPayload] & ProbeRecord::kFlagExtended);
    if (!extended) return static_cast<long>(need);
    if (n < kMinPayloadForExtended) return -1;

    need += 4;
    if (received.size() < need) return static_cast<long>(need);
    platform::ByteReader rest(received.subspan(need - 4));
    uint32_t m = 0;
    rest.u32be(m);
    if (m > ProbeRecord::kMaxExtended) return -1;
    return static_cast<long>(need + m);
}

int parseProbeReply(ProbeRecord& record, std::span<const uint8_t> wire, const ProbeRecord::Uid* expectedUid) {
    record.clear();
    // A length no larger than what is there is the reply's final length.
    const long total = probeReplyWireLength(wire);
    if (total < 0 || static_cast<size_t>(total) > wire.size()) return -1;

    platform::ByteReader r(wire.first(static_cast<size_t>(total)));
    uint8_t* p = record.data();
    if (!r.bytes(p, ProbeRecord::kHeaderSize)) return -1;
    const uint16_t n = record.payloadLength();
    if (!r.bytes(p + ProbeRecord::kPayloadOffset, n)) return -1;
    // Byte 10 of the record stays zero from clear() when the payload has 6 bytes or fewer, which
    // agrees with the length computed above.
    if (!record.hasExtendedPart()) return 0;

    if (!r.bytes(p + ProbeRecord::kExtendedLengthOffset, 4)) return -1;
    const uint32_t m = record.extendedLength();
    if (m > ProbeRecord::kMaxExtended || !r.bytes(p + ProbeRecord::kExtendedOffset, m)) return -1;

    if (expectedUid && record.uid() != *expectedUid) return -1;
    return 0;
}

int veskMsgRecvProbeAck(ProbeRecord& record, int sock, int timeoutSeconds, const ProbeRecord::Uid* expectedUid) {
    record.clear();
    std::array<uint8_t, ProbeRecord::kSize> wire{};
    size_t have = 0;
    if (StreamReadForDiscovery(sock, wire.data(), ProbeRecord::kHeaderSize, timeoutSeconds)
        != static_cast<int>(ProbeRecord::kHeaderSize))
        return -1;
    have = ProbeRecord::kHeaderSize;

    // The streamer sends its reply at once, but TCP may split it; the rest
    // gets a short time of its own instead of having to be there already.
    const auto deadline = Clock::now() + std::chrono::seconds(kProbeRestTimeout);
    // Each pass reads exactly what the current length calls for: 4, then 4 + N, then 4 more, then
    // M more. At most three reads follow the header, all against the same deadline.
    for (;;) {
        const long need = probeReplyWireLength(std::span<const uint8_t>(wire.data(), have));
        if (need < 0 || static_cast<size_t>(need) > wire.size()) return -1;
        if (static_cast<size_t>(need) <= have) break;
        if (!readBefore(sock, wire.data() + have, static_cast<size_t>(need) - have, deadline)) return -1;
        have = static_cast<size_t>(need);
    }
    return parseProbeReply(record, std::span<const uint8_t>(wire.data(), have), expectedUid);
}

} // namespace transport
