/*
 * Hand-written H.264 parameter sets are built bit by bit, most significant bit first, with one
 * stored int per bit. u, ue and se append fixed-width, unsigned Exp-Golomb and signed Exp-Golomb
 * values and return the writer so that calls chain. nal() then adds the stop bit and zero padding,
 * packs the bits into bytes and returns them behind a start code and a header byte.
 */
#pragma once
// Writes H.264 syntax elements bit by bit, for hand-built parameter sets.

#include <cstdint>
#include <vector>

namespace mediatest {

class BitWriter {
public:
    BitWriter& u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bit(int((v >> i) & 1));
        return *this;
    }
    BitWriter& ue(uint64_t v) {
        // For example, v = 3 gives x = 4 and len = 2, so the bits written are 00 then 100, that is
        // 00100.
        const uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        return u(len + 1, x);
    }
    // Positive v maps to odd codes and the rest to even ones: 1 gives 1, -1 gives 2, 0 gives 0.
    BitWriter& se(int64_t v) { return ue(v <= 0 ? uint64_t(-2 * v) : uint64_t(2 * v - 1)); }
    // rbsp trailing bits, then emulation prevention as an encoder writes it.
    std::vector<uint8_t> nal(uint8_t header = 0x67) {
        bit(1);
        while (bits_.size() % 8) bit(0);
        std::vector<uint8_t> raw;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits_[i + k]);
            raw.push_back(b);
        }
        std::vector<uint8_t> out{0, 0, 0, 1, header};
        int zeros = 0;
        for (uint8_t b : raw) {
            // After two zero bytes, any byte from 0 to 3 gets a 3 in front of it, so 00 00 01
            // becomes 00 00 03 01; the count restarts because the inserted 3 is not zero.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int b) { bits_.push_back(b); }
    std::vector<int> bits_;
};

} // namespace mediatest
