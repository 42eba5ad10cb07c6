/*
 * Computes the probe session identifier of a relay key and maps what the server knows of a key to
 * an HTTP status.
 */
#include "ProbeAnswer.h"

#include <cstdint>
#include <cstdio>

namespace relay {

std::optional<std::string> sessionIdOfKey(const std::string& key) {
    uint8_t bytes[11];
    size_t count = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : key) {
        if (count == 11) break;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 36;
        else if (c == '_') v = 62;
        else if (c == '-') v = 63;
        else return std::nullopt;
        // Each letter adds 6 bits to acc and a byte leaves whenever 8 are held, so 15 letters
        // yield the 11 bytes and letters after those are not examined. Example: a key starting
        // with "z0" gives 61 then 0, so the first byte is 0xf4, which the mask below turns into
        // 0x34.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[count++] = uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    if (count < 11) return std::nullopt;
    bytes[0] &= 0x3f;
    std::string out;
    char two[3];
    for (const uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

int probeStatusFor(ProbeState state) {
    switch (state) {
    case ProbeState::Free: return 200;
    case ProbeState::ClientConnected: return 404;
    case ProbeState::UnknownKey:
    case ProbeState::NoStreamer: return 403;
    }
    // Reached only for a value outside the four named states.
    return 500;
}

} // namespace relay
