// The YUV -> RGB conversion the shader is given for each picture.
#include "media/render/YuvColour.h"

#include <gtest/gtest.h>

using media::YuvMatrix;

namespace {

// Each case is an 8-bit YUV triple, the matrix and range it is read under, and the RGB expected
// back; name becomes the test's suffix.
struct Case {
    const char* name;
    YuvMatrix matrix;
    bool fullRange;
    int y, u, v;
    int r, g, b;
};

// Reference colours: the extremes of each range, greys, and the primaries as
// each matrix encodes them.
const Case kCases[] = {
    {"studio_black", YuvMatrix::Bt601, false, 16, 128, 128, 0, 0, 0},
    {"studio_white", YuvMatrix::Bt601, false, 235, 128, 128, 255, 255, 255},
    {"studio_226_is_brighter", YuvMatrix::Bt601, false, 226, 128, 128, 245, 245, 245},
    {"full_black", YuvMatrix::Bt601, true, 0, 128, 128, 0, 0, 0},
    {"full_white", YuvMatrix::Bt601, true, 255, 128, 128, 255, 255, 255},
    {"full_226_stays", YuvMatrix::Bt709, true, 226, 128, 128, 226, 226, 226},
    {"studio_601_red", YuvMatrix::Bt601, false, 81, 90, 240, 255, 0, 0},
    {"studio_601_blue", YuvMatrix::Bt601, false, 41, 240, 110, 0, 0, 255},
    {"full_601_red", YuvMatrix::Bt601, true, 76, 85, 255, 255, 0, 0},
    {"studio_709_red", YuvMatrix::Bt709, false, 63, 102, 240, 255, 0, 0},
    {"studio_709_green", YuvMatrix::Bt709, false, 173, 42, 26, 0, 255, 0},
    {"full_709_blue", YuvMatrix::Bt709, true, 18, 255, 116, 0, 0, 255},
    {"studio_2020_green", YuvMatrix::Bt2020, false, 162, 47, 26, 0, 255, 0},
    // The same triple under the wrong matrix is visibly another colour.
    {"709_green_read_as_601", YuvMatrix::Bt601, false, 173, 42, 26, 20, 255, 9},
};

class YuvColour : public ::testing::TestWithParam<Case> {};

// The tolerance of 3 per channel absorbs rounding in the reference values; for example, studio 226
// gives (226 - 16) × 1.164384 ≈ 244.5, so 245 is expected.
TEST_P(YuvColour, GivesTheReferenceRgb) {
    const Case& c = GetParam();
    int rgb[3];
    media::yuvToRgb8(media::yuvToRgbCoefficients(c.matrix, c.fullRange), c.y, c.u, c.v, rgb);
    EXPECT_NEAR(rgb[0], c.r, 3);
    EXPECT_NEAR(rgb[1], c.g, 3);
    EXPECT_NEAR(rgb[2], c.b, 3);
}

// Naming each instance after its case makes a failure report as
// Render/YuvColour.GivesTheReferenceRgb/studio_601_red, so case names must be valid test-name
// characters.
INSTANTIATE_TEST_SUITE_P(Render, YuvColour, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(YuvColourMatrix, StudioBt601IsTheClassicConversion) {
    const media::YuvToRgb c = media::yuvToRgbCoefficients(YuvMatrix::Bt601, false);
    // The entries read as rows R, G, B over columns Y, U, V, so red is 1.164384 × (Y − 16) +
    // 1.596027 × (V − 128). Studio white 235 gives 219 × 1.164384 ≈ 255.
    const float want[9] = {1.164384f, 0, 1.596027f, 1.164384f, -0.391762f, -0.812968f, 1.164384f, 2.017232f, 0};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(c.matrix[i], want[i], 1e-5) << i;
    // The offsets are the studio black level and the chroma midpoint, scaled to the 0..1 range.
    EXPECT_NEAR(c.offset[0], 16.0 / 255.0, 1e-6);
    EXPECT_NEAR(c.offset[1], 128.0 / 255.0, 1e-6);
    EXPECT_NEAR(c.offset[2], 128.0 / 255.0, 1e-6);
}

} // namespace
