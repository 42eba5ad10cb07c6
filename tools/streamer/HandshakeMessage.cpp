/*
 * Parses handshake requests into HandshakeRequest and builds the two reply layouts. parse checks
 * the declared length, keeps the raw bytes, then reads fields by type with a big-endian
 * ByteReader. The reply builders write big-endian fields into zero-filled buffers.
 */
#include "HandshakeMessage.h"

#include "platform/ByteReader.h"

#include <algorithm>
#include <cstring>

namespace streamer {

namespace {

// A zero-terminated text in a fixed field; a field without a zero is taken whole.
std::string fixedText(const uint8_t* p, size_t size) {
    // For example, "PC" followed by zeros yields "PC", and 32 non-zero bytes yield all 32.
    const void* zero = memchr(p, 0, size);
    return std::string(reinterpret_cast<const char*>(p), zero ? size_t(static_cast<const uint8_t*>(zero) - p) : size);
}

} // namespace

bool HandshakeMessage::parse(const uint8_t header[4], const std::vector<uint8_t>& payload, HandshakeRequest& out,
                             std::string& error) {
    out = HandshakeRequest{};
    out.type = headerType(header);
    out.length = headerLength(header);
    // The header's length must match the payload actually given and stay within 1616.
    if (payload.size() != out.length || out.length > kMaxPayload) {
        error = "payload length " + std::to_string(out.length) + " out of bounds";
        return false;
    }
    out.raw.assign(header, header + 4);
    out.raw.insert(out.raw.end(), payload.begin(), payload.end());

    platform::ByteReader r(payload.data(), payload.size());
    if (out.type == kRemoteControl) {
        if (payload.size() < kRemoteControlMin) {
            error = "remote-control request of " + std::to_string(payload.size()) + " bytes, at least 68 expected";
            return false;
        }
        // The fixed part adds up to the 68-byte minimum: 20 digest bytes, 2+2 for size, 4+4 for
        // features, 2 for device, 1+1 for the flags and 32 name bytes.
        r.bytes(out.digest, 20);
        r.u16be(out.width);
        r.u16be(out.height);
        r.u32be(out.optionalFeatures);
        r.u32be(out.requiredFeatures);
        r.u16be(out.device);
        r.u8(out.native);
        r.u8(out.bestFit);
        const uint8_t* name = nullptr;
        r.view(name, 32);
        out.computerName = fixedText(name, 32);
        // The 128-byte command line is read only when that many bytes follow, so a 68-byte request
        // parses with an empty cmdline.
        if (r.has(128)) {
            const uint8_t* cmd = nullptr;
            r.view(cmd, 128);
            out.cmdline = fixedText(cmd, 128);
        }
        return r.ok();
    }
    if (isJsonType(out.type)) {
        if (payload.size() < kJsonMin) {
            error = "request of type " + std::to_string(out.type) + " without its digest";
            return false;
        }
        r.bytes(out.digest, 20);
        // The JSON text starts right after the digest and ends at the first zero or at the
        // payload's end.
        out.json = fixedText(payload.data() + 20, payload.size() - 20);
        return r.ok();
    }
    error = "unknown request type " + std::to_string(out.type);
    return false;
}

std::vector<uint8_t> HandshakeMessage::remoteReply(uint8_t status, uint8_t os, uint32_t granted,
                                                   const uint8_t version[4], uint16_t width, uint16_t height) {
    // Four header bytes plus 40 payload bytes; offsets 8 to 27 stay zero.
    std::vector<uint8_t> m(44, 0);
    platform::putU16be(&m[0], kReply);
    platform::putU16be(&m[2], 40);
    m[4] = status;
    m[5] = 0;  // no audio: 8-frame packets are not announced
    platform::putU16be(&m[6], os);
    platform::putU32be(&m[28], granted);
    // Each version word packs two bytes: version {1,2,3,4} gives 0x00010002 and 0x00030004.
    platform::putU32be(&m[32], uint32_t(version[0]) << 16 | version[1]);
    platform::putU32be(&m[36], uint32_t(version[2]) << 16 | version[3]);
    platform::putU16be(&m[40], width);
    platform::putU16be(&m[42], height);
    return m;
}

std::vector<uint8_t> HandshakeMessage::jsonReply(uint8_t status, const std::string& json) {
    // Clipping to 1614 keeps status, text and closing zero within 1616. A 10-byte text gives a
    // 16-byte message whose length field is 12.
    const size_t text = std::min(json.size(), kMaxPayload - 2);
    std::vector<uint8_t> m(4 + 1 + text + 1, 0);
    platform::putU16be(&m[0], kJsonReply);
    platform::putU16be(&m[2], uint16_t(1 + text + 1));
    m[4] = status;
    memcpy(&m[5], json.data(), text);
    return m;
}

} // namespace streamer
