#pragma once
// The LAN discovery probe: a 12-byte request that asks whether a streamer
// answers at an address, and its reply, both kept in the 1624-byte message
// record the handshake uses. All multi-byte fields are big-endian.
//
// Reply on the wire: a 4-byte header (kind, payload length N), N payload
// bytes, then, when flag bit 0 of the payload is set, a 4-byte length M and M
// extended bytes. In the record the payload sits at offsets 4..75 and the
// extended part at 80 onward, so N may be at most 72 and M at most 1544; a
// reply that would not fit is refused rather than cut.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace transport {

class ProbeRecord {
public:
    static constexpr size_t kSize = 1624;
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kPayloadOffset = 4;
    static constexpr size_t kMaxPayload = 72;
    static constexpr size_t kFlagsOffset = 10;
    static constexpr size_t kNameOffset = 12;
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kExtendedLengthOffset = 76;
    static constexpr size_t kExtendedOffset = 80;
    static constexpr size_t kMaxExtended = kSize - kExtendedOffset;  // 1544
    static constexpr size_t kUidSize = 16;
    static constexpr size_t kDeviceTypeOffset = 96;
    static constexpr size_t kMacOffset = 98;
    static constexpr uint8_t kFlagExtended = 0x01;

    using Uid = std::array<uint8_t, kUidSize>;
    using Mac = std::array<uint8_t, 6>;

    void clear() { bytes_.fill(0); }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size() { return kSize; }

    uint16_t kind() const { return be16(0); }
    uint16_t payloadLength() const { return be16(2); }
    uint8_t flags() const { return bytes_[kFlagsOffset]; }
    bool hasExtendedPart() const { return (flags() & kFlagExtended) != 0; }
    uint32_t extendedLength() const;
    // UTF-8 up to the first zero, and never past its 64 bytes.
    QString computerName() const;
    Uid uid() const;
    uint16_t deviceType() const { return be16(kDeviceTypeOffset); }
    Mac macAddress() const;

private:
    uint16_t be16(size_t at) const { return static_cast<uint16_t>((bytes_[at] << 8) | bytes_[at + 1]); }

    std::array<uint8_t, kSize> bytes_{};
};

inline constexpr int kProbeRequestSize = 12;
// Seconds the rest of a reply may take once its header is in.
inline constexpr int kProbeRestTimeout = 3;

// Zero-fills the record and writes the probe request (kind 1, N 8, the client
// version and device code, flag "extended reply please") at its start; the
// caller sends kProbeRequestSize bytes. Returns the protocol version written.
uint32_t veskMsgNewProbe(ProbeRecord& record);

// How many bytes the reply needs in total, judged from the first bytes of it
// that have arrived: 4 while the header is incomplete, then the header's
// lengths; -1 when what has arrived already shows a reply that is not a probe
// reply or would not fit the record.
long probeReplyWireLength(std::span<const uint8_t> received);

// Zero-fills the record and parses one complete reply from wire into it.
// 0 on success; -1 when the reply is malformed, truncated, too long to fit,
// or carries an identifier other than expectedUid (when given). Bytes past
// the reply are ignored.
int parseProbeReply(ProbeRecord& record, std::span<const uint8_t> wire,
                    const ProbeRecord::Uid* expectedUid = nullptr);

// Reads one reply from sock into the record (zero-filled first): the header
// waits up to timeoutSeconds (per wait, as everywhere in this layer), the rest
// must follow within kProbeRestTimeout, so a reply that TCP splits still
// arrives and one that trickles in cannot hold the caller. Silent; 0 or -1
// like parseProbeReply.
int veskMsgRecvProbeAck(ProbeRecord& record, int sock, int timeoutSeconds,
                        const ProbeRecord::Uid* expectedUid = nullptr);

} // namespace transport
