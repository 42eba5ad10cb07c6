#include "media/H264SizeReader.h"

#include "media/VideoWire.h"

#include <algorithm>
#include <array>

namespace media {

namespace {

// The parameter set's payload with the emulation-prevention bytes removed,
// read MSB first. A parameter set is a few dozen bytes; what lies past the
// buffer's capacity or past the end reads as zero bits.
class RbspBits {
public:
    RbspBits(const uint8_t* nal, size_t size) {
        int zeros = 0;
        for (size_t i = 0; i < size && len_ < buf_.size(); ++i) {
            const uint8_t b = nal[i];
            if (zeros >= 2 && b <= 1) break;  // the next start code ends the unit
            if (zeros >= 2 && b == 3) {        // emulation prevention
                zeros = 0;
                continue;
            }
            buf_[len_++] = b;
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }

    bool atEnd() const { return pos_ >= len_ * 8; }
    bool overflowed() const { return overflow_; }

    uint32_t bit() {
        if (atEnd()) {
            ++pos_;
            return 0;
        }
        const uint32_t v = (buf_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return v;
    }

    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    // ue(v). A code that starts at or past the end is 0; one longer than 32
    // bits cannot be a valid field and marks the set as broken.
    uint64_t ue() {
        if (atEnd()) return 0;
        int leadingZeros = 0;
        while (bit() == 0) {
            if (++leadingZeros > 32) {
                overflow_ = true;
                return 0;
            }
        }
        uint64_t rest = 0;
        for (int i = 0; i < leadingZeros; ++i) rest = (rest << 1) | bit();
        return ((uint64_t(1) << leadingZeros) - 1) + rest;
    }

    // se(v): read as the ue(v) of the same length.
    int64_t se() {
        const uint64_t k = ue();
        return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
    }

private:
    std::array<uint8_t, 4096> buf_{};
    size_t len_ = 0;
    size_t pos_ = 0;
    bool overflow_ = false;
};

bool hasChromaFormatFields(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skipScalingList(RbspBits& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int64_t delta = r.se();
            next = ((last + delta) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
        if (r.atEnd() || r.overflowed()) return;
    }
}

} // namespace

H264PictureSize readH264PictureSize(const uint8_t* data, size_t size) {
    H264PictureSize out;
    if (!data || size < 5) return out;
    if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return out;
    if ((data[4] & 0x1f) != 7) return out;
    out.isSps = true;

    RbspBits r(data + 5, size - 5);
    const uint32_t profile = r.bits(8);
    r.bits(8);  // constraint flags
    r.bits(8);  // level_idc
    r.ue();     // seq_parameter_set_id

    uint64_t chromaFormat = 1;
    bool separateColourPlanes = false;
    if (hasChromaFormatFields(profile)) {
        chromaFormat = r.ue();
        if (chromaFormat == 3) separateColourPlanes = r.bit() != 0;
        r.ue();   // bit_depth_luma_minus8
        r.ue();   // bit_depth_chroma_minus8
        r.bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint64_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.bit();  // delta_pic_order_always_zero_flag
        r.se();   // offset_for_non_ref_pic
        r.se();   // offset_for_top_to_bottom_field
        const uint64_t cycle = r.ue();
        if (cycle > 255) return out;  // the standard's limit; also bounds the loop
        for (uint64_t i = 0; i < cycle; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs1 = r.ue();
    const uint64_t heightMapUnits1 = r.ue();
    const bool frameMbsOnly = r.bit() != 0;
    if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                     // direct_8x8_inference_flag
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.overflowed() || chromaFormat > 3) return out;

    // Every operand is below 2^33 here, so the arithmetic cannot overflow.
    const int64_t chromaArrayType = separateColourPlanes ? 0 : int64_t(chromaFormat);
    const int64_t subWidth = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const int64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    const int64_t fieldFactor = frameMbsOnly ? 1 : 2;
    const int64_t cropX = chromaArrayType == 0 ? 1 : subWidth;
    const int64_t cropY = (chromaArrayType == 0 ? 1 : subHeight) * fieldFactor;
    out.width = 16 * (int64_t(widthMbs1) + 1) - cropX * (int64_t(left) + int64_t(right));
    out.height = 16 * (int64_t(heightMapUnits1) + 1) * fieldFactor - cropY * (int64_t(top) + int64_t(bottom));
    out.usable = out.width > 0 && out.height > 0 && out.width <= kMaxPictureSide &&
                 out.height <= kMaxPictureSide && out.width * out.height >= 4096;
    return out;
}

} // namespace media
