#pragma once
// The handshake message record. Every request is built in, and every reply
// read into, one zero-filled record: a 4-byte big-endian header (type,
// payload length), a body of at most 1616 bytes and 4 trailing bytes that are
// never sent. Zero-filling matters: a short reply leaves the fields it did not
// carry at 0, and the reply readers rely on that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace session {

class veskMsg {
public:
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kMaxPayload = 1616;
    static constexpr size_t kRecordSize = kHeaderSize + kMaxPayload + 4;  // 1624

    // Message types.
    static constexpr uint16_t kTypeReply = 0;
    static constexpr uint16_t kTypeRemoteControl = 2;
    static constexpr uint16_t kTypeCommand = 25;
    static constexpr uint16_t kTypeReplyAlt = 26;
    static constexpr uint16_t kTypeChat = 27;
    static constexpr uint16_t kTypeFile = 29;
    static constexpr uint16_t kTypeCmpt = 31;

    // Payload lengths of the requests.
    static constexpr uint16_t kRemoteControlShort = 68;   // no command line
    static constexpr uint16_t kRemoteControlLong = 196;   // with a command line
    static constexpr uint16_t kJsonRequestLength = 1556;

    veskMsg() { clear(); }

    void clear() { bytes_.fill(0); }

    uint16_t type() const { return uint16_t(bytes_[0] << 8 | bytes_[1]); }
    uint16_t length() const { return uint16_t(bytes_[2] << 8 | bytes_[3]); }
    void setHeader(uint16_t type, uint16_t length);

    // What goes on the wire: header plus the payload the header announces
    // (never more than the body holds).
    std::span<const uint8_t> wire() const;
    size_t wireSize() const;

    // The whole record, offsets counted from its start as in the protocol
    // tables (the payload begins at offset 4).
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    std::span<const uint8_t> record() const { return bytes_; }
    uint8_t* payload() { return bytes_.data() + kHeaderSize; }

private:
    std::array<uint8_t, kRecordSize> bytes_;
};

} // namespace session
