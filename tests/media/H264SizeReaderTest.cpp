// The picture size read from a sequence parameter set, from hand-built
// parameter sets: the fields that move the size, the fields that only shift
// the bit position, and parameter sets that are damaged or hostile.
#include "media/H264SizeReader.h"

#include "SpsBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using media::readH264PictureSize;
using mediatest::BitWriter;

namespace {

// The cases vary only these fields. The defaults give a Baseline, frame-coded, uncropped set whose
// size codes are macroblock counts minus one: 79 gives 80 × 16 = 1280 and 44 gives 45 × 16 = 720.
struct SpsFields {
    int profile = 66;
    uint64_t chromaFormat = 1;
    bool scalingLists = false;
    uint64_t pocType = 2;
    uint64_t pocCycle = 0;
    uint64_t widthMbs1 = 79;   // 1280
    uint64_t heightMbs1 = 44;  // 720
    bool frameMbsOnly = true;
    bool crop = false;
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool truncateAfterSize = false;
};

// Writes the fields in the order the parameter set lays them out, with fixed-width fields through
// u and exp-Golomb codes through ue and se. The fields are profile, constraint flags 0, level 40
// and set id 0, and the result is returned as the unit from w.nal().
std::vector<uint8_t> buildSps(const SpsFields& f) {
    BitWriter w;
    w.u(8, uint64_t(f.profile)).u(8, 0).u(8, 40).ue(0);
    // Only these High profiles carry chroma format, bit depths and scaling lists. For every other
    // profile the reader must skip straight to the frame-number field to stay aligned.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        w.ue(f.chromaFormat);
        // Chroma format 3 adds the separate-colour-plane flag.
        if (f.chromaFormat == 3) w.u(1, 0);
        w.ue(0).ue(0).u(1, 0);
        w.u(1, f.scalingLists ? 1 : 0);
        // Scaling lists only move the bit position. Every even-numbered list is present, with 16
        // deltas for the first six lists and 64 for the rest, cycling through -2 to 2.
        if (f.scalingLists) {
            const int lists = f.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const bool present = i % 2 == 0;
                w.u(1, present);
                if (present)
                    for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j % 5 - 2);
            }
        }
    }
    // A frame-number size code of 0, then the picture order count type, which decides what
    // follows.
    w.ue(0).ue(f.pocType);
    if (f.pocType == 0) w.ue(2);
    if (f.pocType == 1) {
        // Type 1 writes a flag, two offsets, the cycle length and one offset per entry. The cap of
        // 300 still writes every entry for the 256-entry case.
        w.u(1, 0).se(-3).se(7).ue(f.pocCycle);
        for (uint64_t i = 0; i < f.pocCycle && i < 300; ++i) w.se(int64_t(i) - 1);
    }
    // One reference frame and the gaps flag 0, then width and height in macroblocks minus one.
    w.ue(1).u(1, 0).ue(f.widthMbs1).ue(f.heightMbs1);
    // Stops right after the size, so the reader must cope with the fields that are missing. The
    // case still expects a usable 1280 x 720.
    if (f.truncateAfterSize) {
        auto n = w.nal();
        return n;
    }
    // With frame_mbs_only_flag 0 the adaptive flag follows, and the height code counts field
    // pairs. For example, 33 gives 34 × 2 × 16 = 1088, and a bottom crop of 2 in units of 4 leaves
    // 1080.
    w.u(1, f.frameMbsOnly);
    if (!f.frameMbsOnly) w.u(1, 0);
    // direct_8x8_inference_flag 1, then the cropping flag.
    w.u(1, 1).u(1, f.crop);
    if (f.crop) w.ue(f.cropLeft).ue(f.cropRight).ue(f.cropTop).ue(f.cropBottom);
    w.u(1, 0);  // vui_parameters_present_flag
    return w.nal();
}

// width -1 means only the usable verdict is checked.
struct SizeCase {
    const char* name;
    SpsFields fields;
    bool usable;
    int64_t width, height;
};

// Applies the edits in order to a default SpsFields.
SpsFields with(std::initializer_list<std::function<void(SpsFields&)>> edits) {
    SpsFields f;
    for (auto& e : edits) e(f);
    return f;
}

// Worked sizes: 120 × 16 = 1920 and 68 × 16 = 1088, less a bottom crop of 4 × 2 = 8, gives 1080.
// In 4:4:4 the crop units are single pixels, so 320 − 3 = 317 and 240 − 1 = 239. A left and top
// crop of 8 × 2 gives 1264 x 704. 512 × 16 = 8192 is the largest size accepted, while 513 × 16 =
// 8208 is refused. 1280 − 2 × 700 = −120, and 720 − 2 × 360 = 0.
const SizeCase kCases[] = {
    {"baseline_720p", {}, true, 1280, 720},
    {"high_1088_cropped_to_1080",
     with({[](SpsFields& f) { f.profile = 100; f.widthMbs1 = 119; f.heightMbs1 = 67; f.crop = true; f.cropBottom = 4; }}),
     true, 1920, 1080},
    {"high_with_scaling_lists",
     with({[](SpsFields& f) { f.profile = 100; f.scalingLists = true; f.widthMbs1 = 39; f.heightMbs1 = 29; }}),
     true, 640, 480},
    {"high444_crop_units_are_pixels",
     with({[](SpsFields& f) { f.profile = 244; f.chromaFormat = 3; f.widthMbs1 = 19; f.heightMbs1 = 14; f.crop = true; f.cropRight = 3; f.cropBottom = 1; }}),
     true, 317, 239},
    {"poc_type_0", with({[](SpsFields& f) { f.pocType = 0; }}), true, 1280, 720},
    {"poc_type_1_with_cycle", with({[](SpsFields& f) { f.pocType = 1; f.pocCycle = 5; }}), true, 1280, 720},
    {"field_coded_height_counts_both_fields",
     with({[](SpsFields& f) { f.frameMbsOnly = false; f.widthMbs1 = 119; f.heightMbs1 = 33; f.crop = true; f.cropBottom = 2; }}),
     true, 1920, 1080},
    {"left_and_top_cropping",
     with({[](SpsFields& f) { f.crop = true; f.cropLeft = 8; f.cropTop = 8; }}), true, 1264, 704},
    {"largest_accepted", with({[](SpsFields& f) { f.widthMbs1 = 511; f.heightMbs1 = 511; }}), true, 8192, 8192},
    {"48x48_is_too_small", with({[](SpsFields& f) { f.widthMbs1 = 2; f.heightMbs1 = 2; }}), false, 48, 48},
    {"wider_than_8192", with({[](SpsFields& f) { f.widthMbs1 = 512; }}), false, 8208, 720},
    {"huge_width_code", with({[](SpsFields& f) { f.widthMbs1 = (uint64_t(1) << 32) - 2; }}), false, -1, 720},
    {"crop_larger_than_picture",
     with({[](SpsFields& f) { f.crop = true; f.cropRight = 700; }}), false, -120, 720},
    {"crop_to_zero", with({[](SpsFields& f) { f.crop = true; f.cropBottom = 360; }}), false, 1280, 0},
    {"poc_cycle_beyond_the_standard", with({[](SpsFields& f) { f.pocType = 1; f.pocCycle = 256; }}), false, 0, 0},
    {"truncated_after_the_size", with({[](SpsFields& f) { f.truncateAfterSize = true; }}), true, 1280, 720},
};

class SizeReaderCases : public ::testing::TestWithParam<SizeCase> {};

// isSps must hold for every case. The size is compared only when a width is given and the cycle is
// under 256, so the huge width code and the over-long cycle are checked for refusal alone.
TEST_P(SizeReaderCases, ReadsTheCroppedSizeOrRefusesIt) {
    const SizeCase& c = GetParam();
    const auto sps = buildSps(c.fields);
    const auto s = readH264PictureSize(sps.data(), sps.size());
    EXPECT_TRUE(s.isSps);
    EXPECT_EQ(s.usable, c.usable);
    if (c.width != -1 && c.fields.pocCycle < 256) {
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
    }
}

INSTANTIATE_TEST_SUITE_P(Sps, SizeReaderCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

// Only a four-byte start code followed directly by a parameter set counts. A slice, a parameter
// set behind a three-byte start code, one after a delimiter, a null buffer and a bare start code
// are all refused.
TEST(H264SizeReader, OnlyAParameterSetAtTheStartCounts) {
    const auto sps = buildSps({});
    // A slice, a three-byte start code, a parameter set after a delimiter.
    std::vector<uint8_t> slice{0, 0, 0, 1, 0x65, 0x88, 0x84};
    std::vector<uint8_t> shortStart(sps.begin() + 1, sps.end());
    std::vector<uint8_t> afterAud{0, 0, 0, 1, 0x09, 0xf0};
    afterAud.insert(afterAud.end(), sps.begin(), sps.end());
    for (const auto* v : {&slice, &shortStart, &afterAud}) {
        const auto s = readH264PictureSize(v->data(), v->size());
        EXPECT_FALSE(s.isSps);
        EXPECT_FALSE(s.usable);
    }
    EXPECT_FALSE(readH264PictureSize(nullptr, 0).isSps);
    EXPECT_FALSE(readH264PictureSize(sps.data(), 4).isSps);
}

TEST(H264SizeReader, EndsAtTheNextUnitAndReadsMissingBitsAsZero) {
    // Header only: every code and flag reads as 0, so one macroblock wide and
    // one field pair high (frame_mbs_only_flag 0): 16 x 32, too small.
    const std::vector<uint8_t> bare{0, 0, 0, 1, 0x67};
    const auto s = readH264PictureSize(bare.data(), bare.size());
    EXPECT_TRUE(s.isSps);
    EXPECT_FALSE(s.usable);
    EXPECT_EQ(s.width, 16);
    EXPECT_EQ(s.height, 32);

    // A parameter set followed by the picture parameter set and a slice reads
    // the same as one alone.
    auto sps = buildSps({});
    // The picture parameter set's start code marks the end, so the bytes after it must not change
    // the size.
    const auto alone = readH264PictureSize(sps.data(), sps.size());
    sps.insert(sps.end(), {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0xff, 0xff});
    const auto followed = readH264PictureSize(sps.data(), sps.size());
    EXPECT_EQ(followed.width, alone.width);
    EXPECT_EQ(followed.height, alone.height);
    EXPECT_TRUE(followed.usable);
}

TEST(H264SizeReader, ZeroRunsLongerThanACodeAreRefused) {
    std::vector<uint8_t> v{0, 0, 0, 1, 0x67, 66, 0, 40, 0x80};  // sps id 0
    // Then 40 zero bits as a code prefix (with emulation prevention) and a one.
    v.insert(v.end(), {0, 0, 3, 0, 0, 3, 0, 0x01});
    // A zero run longer than any code the reader accepts must make it refuse the set instead of
    // reading on.
    const auto s = readH264PictureSize(v.data(), v.size());
    EXPECT_TRUE(s.isSps);
    EXPECT_FALSE(s.usable);
}

} // namespace
