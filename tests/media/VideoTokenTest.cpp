// The flow-control tokens: which token answers each frame when requests come
// in between frames, the pause that holds the token back, and the display
// each token and decoder belongs to.
#include "MediaTestFixture.h"

#include "media/VideoWire.h"
#include "platform/NotificationCenter.h"

#include <functional>

using namespace mediatest;
using media::veskVideo;

namespace {

// The answers a frame can get; the two screen switches share a base and differ in the low bits.
constexpr uint32_t kNext = media::kTokenNext;
constexpr uint32_t kKey = media::kTokenKeyFrame;
constexpr uint32_t kPrevScreen = media::kTokenSwitchBase | 1;
constexpr uint32_t kNextScreen = media::kTokenSwitchBase | 2;

// One frame of a script: the calls run on the receiver while the frame is still held back, then
// the frame is released.
struct TokenStep {
    std::function<void(veskVideo&)> before;  // requests made before the frame arrives
    uint32_t expected;                       // the token that answers the frame
};

struct TokenScript {
    const char* name;
    std::vector<TokenStep> steps;
};

void none(veskVideo&) {}

// In each script, the token a frame gets is checked against the requests made before that frame. A
// scale request of 3 plus a screen switch is answered by three key-frame tokens before the switch
// goes out. Two sharp/smooth calls before one frame still give a single key-frame token.
const TokenScript kScripts[] = {
    {"key_frame_request_goes_before_a_screen_switch",
     {{none, kNext},
      {[](veskVideo& v) { v.setChangeScaleRequest(3); v.screenSwitchNext(); }, kKey},
      {none, kKey},
      {none, kKey},
      {none, kNextScreen},
      {none, kNext}}},
    {"screen_switch_then_back_to_next",
     {{[](veskVideo& v) { v.screenSwitchNext(); }, kNextScreen}, {none, kNext}}},
    {"two_switches_before_a_frame_send_the_last",
     {{[](veskVideo& v) { v.screenSwitchNext(); v.screenSwitchPrevious(); }, kPrevScreen}, {none, kNext}}},
    {"sharp_smooth_asks_once_and_leaves_a_running_count",
     {{[](veskVideo& v) { v.switchSharpSmooth(0); v.switchSharpSmooth(0); }, kKey},
      {none, kNext},
      {[](veskVideo& v) { v.setChangeScaleRequest(2); v.switchSharpSmooth(1); }, kKey},
      {none, kKey},
      {none, kNext}}},
};

class TokenScripts : public MediaTest, public ::testing::WithParamInterface<TokenScript> {};

// With no frames allowed, only the start token can go out, so it is checked first. Each step then
// allows one more frame and waits for the count to reach i + 2 (the start token plus one per
// frame), so tokens and frames pair up in order.
TEST_P(TokenScripts, EachFrameIsAnsweredWithTheExpectedToken) {
    const TestStream& qvga = testStream("qvga");
    const auto& steps = GetParam().steps;
    conn.allowFrames(0);
    // The count is cast to long for the iterator arithmetic.
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + long(steps.size())});
    video = start(conn);
    ASSERT_TRUE(conn.waitFor([&] { return conn.tokenCount() == 1; }));
    EXPECT_EQ(conn.tokens()[0].token, media::kTokenStart);

    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].before(*video);
        conn.allowFrames(int64_t(i + 1));
        ASSERT_TRUE(conn.waitFor([&] { return conn.tokenCount() == i + 2; })) << "frame " << i;
        EXPECT_EQ(conn.tokens()[i + 1].token, steps[i].expected) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenScripts, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<TokenScript>& p) { return std::string(p.param.name); });

using Tokens = MediaTest;

// One frame is allowed, so two tokens (start, then frame 0) come before any pause.
TEST_F(Tokens, PauseHoldsTheTokenBackAndResumeSendsItOnce) {
    const TestStream& qvga = testStream("qvga");
    conn.allowFrames(1);
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 4});
    video = start(conn);
    ASSERT_TRUE(conn.waitFor([&] { return conn.tokenCount() == 2; }));

    // Frame 1 arrives while paused: it is shown, its token waits.
    video->streamDecodePauseSwitch(true);
    conn.allowFrames(2);
    // Three header reads mean the receiver has finished with frame 1 and waits for the next
    // header, so its token would already be out if it were not held back.
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() == 2 && conn.headerReads() == 3; }));
    EXPECT_EQ(conn.tokenCount(), 2u);

    video->streamDecodePauseSwitch(false);
    // No wait here: resuming sends the held token before the call returns.
    ASSERT_EQ(conn.tokenCount(), 3u);
    EXPECT_EQ(conn.tokens()[2].token, kNext);
    // Resuming again, or a pause with nothing held back, sends nothing more.
    video->streamDecodePauseSwitch(false);
    video->streamDecodePauseSwitch(true);
    video->streamDecodePauseSwitch(false);
    EXPECT_EQ(conn.tokenCount(), 3u);

    // A request made while paused rides on the held-back token.
    video->streamDecodePauseSwitch(true);
    // A scale request turns the held-back token into a key-frame token.
    video->setChangeScaleRequest(1);
    conn.allowFrames(3);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() == 3 && conn.headerReads() == 4; }));
    EXPECT_EQ(conn.tokenCount(), 3u);
    EXPECT_TRUE(video->isDecodePaused());
    video->streamDecodePauseSwitch(false);
    ASSERT_EQ(conn.tokenCount(), 4u);
    EXPECT_EQ(conn.tokens()[3].token, kKey);

    // And the stream goes on.
    conn.allowFrames(4);
    ASSERT_TRUE(conn.waitFor([&] { return conn.tokenCount() == 5; }));
    EXPECT_EQ(conn.tokens()[4].token, kNext);
}

// Display 5 gets three frames starting at time stamp 0, then display 0 gets the next three
// starting at 6. The first decoder also serves display 0, so only one exists, while each token and
// picture keeps the display of its own frame.
TEST_F(Tokens, DisplayZeroAfterAnotherDisplayGoesToTheFirstDecoder) {
    const TestStream& qvga = testStream("qvga");
    conn.multiVideoStream = true;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 3}, 0, 5);
    conn.pushUnits({qvga.units.begin() + 3, qvga.units.begin() + 6}, 6, 0);
    video = start(conn);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() == 6 && conn.tokenCount() == 7; }));

    EXPECT_EQ(video->decoderCount(), 1u);
    const auto decoder = video->findDecoder(0);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->displayID(), 5u);
    EXPECT_EQ(video->findDecoder(5), decoder);
    EXPECT_EQ(video->findDecoder(6), nullptr);

    const auto tokens = conn.tokens();
    for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].display, i <= 3 ? 5u : 0u) << i;
    const auto pictures = conn.pictures();
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].displayID, i < 3 ? 5u : 0u);
        expectPictureMatches(pictures[i], qvga, i);
    }
}

// Each display gets one frame at time stamp 2 * d. Only the first kMaxDecoders displays get a
// decoder and a picture, but all of them get a next token carrying their own display, and the
// first refused display is logged.
TEST_F(Tokens, DecodersAreBoundedAndFramesOfFurtherDisplaysStillGetTheirToken) {
    const TestStream& qvga = testStream("qvga");
    conn.multiVideoStream = true;
    conn.keepPixels = false;
    const uint32_t displays = uint32_t(media::kMaxDecoders) + 4;
    for (uint32_t d = 1; d <= displays; ++d) conn.pushUnits({qvga.units[0]}, 2 * d, d);
    video = start(conn);
    ASSERT_TRUE(conn.waitFor([&] {
        return conn.tokenCount() == displays + 1 && conn.pictureCount() == media::kMaxDecoders;
    }));

    EXPECT_EQ(video->decoderCount(), media::kMaxDecoders);
    EXPECT_EQ(video->findDecoder(uint32_t(media::kMaxDecoders) + 1), nullptr);
    const auto tokens = conn.tokens();
    for (uint32_t d = 1; d <= displays; ++d) {
        EXPECT_EQ(tokens[d].token, kNext);
        EXPECT_EQ(tokens[d].display, d);
    }
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Video: display %1 refused").arg(media::kMaxDecoders + 1)));
    for (const auto& p : conn.pictures()) EXPECT_LE(p.displayID, media::kMaxDecoders);
}

// A notification whose object is another connection leaves the detail log off; one whose object is
// this connection turns it on.
TEST_F(Tokens, DetailLogFollowsTheNotificationOfItsOwnConnectionOnly) {
    conn.allowFrames(0);
    video = start(conn);
    video->setDetailLog(false);
    FakeVideoConnection other;
    platform::NotificationCenter::shared().post("EnableDetailLogNotification", &other);
    EXPECT_FALSE(video->detailLog());
    platform::NotificationCenter::shared().post("EnableDetailLogNotification", &conn);
    EXPECT_TRUE(video->detailLog());
    video->disableDetailLog();
    EXPECT_FALSE(video->detailLog());
}

} // namespace
