#pragma once
// Handshake messages as the client builds them and as it reads the replies:
// a 4-byte big-endian header (type, payload length) and at most 1616 payload
// bytes. Offsets below count from the start of the record, header included.

#include <cstdint>
#include <string>
#include <vector>

namespace streamer {

struct HandshakeRequest {
    uint16_t type = 0;
    uint16_t length = 0;
    std::vector<uint8_t> raw;  // header + payload as received
    uint8_t digest[20] = {};   // offsets 4-23 of every request

    // Remote-control request (type 2).
    uint16_t width = 0, height = 0;
    uint32_t optionalFeatures = 0, requiredFeatures = 0;
    uint16_t device = 0;
    uint8_t native = 0, bestFit = 0;
    std::string computerName, cmdline;

    // JSON-carrying requests (25, 27, 29, 31): the text from offset 24 to the first zero.
    std::string json;
};

class HandshakeMessage {
public:
    static constexpr uint16_t kRemoteControl = 2;
    static constexpr uint16_t kCommand = 25;
    static constexpr uint16_t kChat = 27;
    static constexpr uint16_t kFile = 29;
    static constexpr uint16_t kCommandPrompt = 31;
    static constexpr uint16_t kReply = 0;
    static constexpr uint16_t kJsonReply = 26;
    static constexpr size_t kMaxPayload = 1616;
    static constexpr size_t kRemoteControlMin = 68;  // without the command line
    static constexpr size_t kJsonMin = 20;           // the digest

    // Reads the payload length from a 4-byte header.
    static uint16_t headerType(const uint8_t header[4]) { return uint16_t(header[0] << 8 | header[1]); }
    static uint16_t headerLength(const uint8_t header[4]) { return uint16_t(header[2] << 8 | header[3]); }

    // Fills out from header + payload; false with the reason when the request
    // is of an unknown type or too short for its layout.
    static bool parse(const uint8_t header[4], const std::vector<uint8_t>& payload, HandshakeRequest& out,
                      std::string& error);

    // The 44-byte remote-control reply.
    static std::vector<uint8_t> remoteReply(uint8_t status, uint8_t os, uint32_t granted, const uint8_t version[4],
                                            uint16_t width, uint16_t height);
    // Status at offset 4, the JSON text from offset 5, a closing zero.
    static std::vector<uint8_t> jsonReply(uint8_t status, const std::string& json);

    static bool isJsonType(uint16_t type) {
        return type == kCommand || type == kChat || type == kFile || type == kCommandPrompt;
    }
};

} // namespace streamer
