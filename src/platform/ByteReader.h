#pragma once
// Bounded reads over a byte span: every wire parser takes its fields through
// one of these, so a length or offset from a peer can never read past the
// buffer. A failed read returns false and leaves the reader failed; later reads
// fail too, so a parser may check once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace platform {

class ByteReader {
public:
    ByteReader(const void* data, size_t size)
        : p_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }
    bool has(size_t n) const { return ok_ && n <= size_ - pos_; }

    bool u8(uint8_t& v) { return take(&v, 1); }
    bool u16le(uint16_t& v) { return le(v); }
    bool u32le(uint32_t& v) { return le(v); }
    bool u64le(uint64_t& v) { return le(v); }
    bool u16be(uint16_t& v) { return be(v); }
    bool u32be(uint32_t& v) { return be(v); }
    bool i32le(int32_t& v) { uint32_t u; if (!le(u)) return false; v = int32_t(u); return true; }
    bool i32be(int32_t& v) { uint32_t u; if (!be(u)) return false; v = int32_t(u); return true; }

    // Copies n bytes out.
    bool bytes(void* out, size_t n) { return take(out, n); }
    // A view of the next n bytes without copying.
    bool view(const uint8_t*& out, size_t n) {
        if (!has(n)) { ok_ = false; return false; }
        out = p_ + pos_;
        pos_ += n;
        return true;
    }
    bool skip(size_t n) { const uint8_t* d; return view(d, n); }

private:
    bool take(void* out, size_t n) {
        if (!has(n)) { ok_ = false; return false; }
        if (n) std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    template <typename T> bool le(T& v) {
        uint8_t b[sizeof(T)];
        if (!take(b, sizeof(T))) return false;
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) r |= T(b[i]) << (8 * i);
        v = r;
        return true;
    }
    template <typename T> bool be(T& v) {
        uint8_t b[sizeof(T)];
        if (!take(b, sizeof(T))) return false;
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) r = T(r << 8) | b[i];
        v = r;
        return true;
    }

    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Little- and big-endian stores for building wire records.
inline void putU16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void putU32le(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void putU64le(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void putU16be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void putU32be(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }

} // namespace platform
