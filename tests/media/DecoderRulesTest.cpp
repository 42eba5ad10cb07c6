// The decoder's pure rules: the pace of key-frame requests, and the colour a
// decoded picture is drawn with.
#include "media/KeyFrameBackoff.h"
#include "media/veskVideoDecoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <vector>

using media::KeyFrameBackoff;
using media::YuvMatrix;

namespace {

TEST(KeyFrameBackoff, AsksAtOnceThenAfterOneTwoFourSecondsUpToThirty) {
    KeyFrameBackoff b;
    // A request at every frame (30 per second) for two minutes.
    std::vector<double> granted;
    for (int frame = 0; frame < 30 * 120; ++frame) {
        const double now = 100.0 + frame / 30.0;
        if (b.allow(now)) granted.push_back(now - 100.0);
    }
    const std::vector<double> want{0, 1, 3, 7, 15, 31, 61, 91};
    ASSERT_EQ(granted.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(granted[i], want[i], 0.05) << i;
    EXPECT_EQ(b.granted(), want.size());
    EXPECT_GT(b.held(), 0u);
}

TEST(KeyFrameBackoff, APictureShownAgainMakesTheNextRequestImmediate) {
    KeyFrameBackoff b;
    EXPECT_TRUE(b.allow(10.0));
    EXPECT_FALSE(b.allow(10.5));
    EXPECT_TRUE(b.allow(11.0));
    EXPECT_FALSE(b.allow(12.9));
    b.reset();
    EXPECT_TRUE(b.allow(13.0));
    EXPECT_FALSE(b.allow(13.1));
    EXPECT_EQ(b.granted(), 1u);
}

struct ColourCase {
    const char* name;
    int format, range, space;
    bool fullRange;
    YuvMatrix matrix;
};

const ColourCase kColours[] = {
    {"studio_unspecified", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, false, YuvMatrix::Bt601},
    {"studio_601", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, false, YuvMatrix::Bt601},
    {"studio_470bg", AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT470BG, false, YuvMatrix::Bt601},
    {"studio_709", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false, YuvMatrix::Bt709},
    {"full_by_range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, true, YuvMatrix::Bt709},
    {"full_by_yuvj_format", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, true,
     YuvMatrix::Bt601},
    {"full_yuvj444", AV_PIX_FMT_YUVJ444P, AVCOL_RANGE_JPEG, AVCOL_SPC_SMPTE170M, true, YuvMatrix::Bt601},
    {"bt2020", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, false, YuvMatrix::Bt2020},
    // RGB pictures are converted to studio-range BT.601, whatever they say.
    {"rgb", AV_PIX_FMT_GBRP, AVCOL_RANGE_JPEG, AVCOL_SPC_RGB, false, YuvMatrix::Bt601},
};

class PictureColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(PictureColour, FollowsTheFramesRangeAndColourSpace) {
    const ColourCase& c = GetParam();
    const media::PictureColour got = media::pictureColourOf(c.format, c.range, c.space);
    EXPECT_EQ(got.fullRange, c.fullRange);
    EXPECT_EQ(got.matrix, c.matrix);
}

INSTANTIATE_TEST_SUITE_P(Decoder, PictureColour, ::testing::ValuesIn(kColours),
                         [](const ::testing::TestParamInfo<ColourCase>& p) { return std::string(p.param.name); });

} // namespace
