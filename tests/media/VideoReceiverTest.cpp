// Frames through the receiver and the decoders into the window, compared with
// what ffmpeg decodes from the same stream: plain streams, size changes,
// cropping, tiny and broken parameter sets, undecodable frames, pictures in
// formats other than 8-bit 4:2:0, colour range and matrix.
#include "MediaTestFixture.h"
#include "SpsBuilder.h"

#include "media/H264SizeReader.h"
#include "media/VideoWire.h"

#include <cmath>
#include <map>
#include <string>
#include <tuple>

using namespace mediatest;
using media::kTokenKeyFrame;
using media::kTokenNext;
using media::kTokenStart;

namespace {

// Which stream and frame a picture's time stamp belongs to.
struct Segment {
    const TestStream* stream;
    uint32_t firstTs;
};

const Segment* segmentOf(const std::vector<Segment>& segments, uint32_t ts) {
    const Segment* found = nullptr;
    for (const auto& s : segments)
        if (ts >= s.firstTs && ts < s.firstTs + 2 * s.stream->units.size()) found = &s;
    return found;
}

size_t countTokens(const std::vector<TokenRecord>& tokens, uint32_t value) {
    size_t n = 0;
    for (const auto& t : tokens) n += t.token == value;
    return n;
}

// A frame sink keeps only the newest picture: frames are served one at a
// time, each once the previous picture was taken, so that every one is seen.
void serveOneByOne(FakeVideoConnection& c, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        c.allowFrames(int64_t(i + 1));
        ASSERT_TRUE(c.waitFor([&] { return c.pictureCount() >= i + 1; })) << "picture " << i;
    }
}

const char* handoffName(FakeVideoConnection::Handoff h) {
    switch (h) {
    case FakeVideoConnection::Handoff::Direct: return "OnDecoderThread";
    case FakeVideoConnection::Handoff::MainThread: return "OnMainThread";
    case FakeVideoConnection::Handoff::Sink: return "IntoTheFrameSink";
    }
    return "";
}

class HandoffModes : public MediaTest, public ::testing::WithParamInterface<FakeVideoConnection::Handoff> {};

TEST_P(HandoffModes, EveryFrameIsShownAsFfmpegDecodesIt) {
    const TestStream& qvga = testStream("qvga");
    const bool sink = GetParam() == FakeVideoConnection::Handoff::Sink;
    conn.handoff = GetParam();
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits(qvga.units);
    if (sink) conn.allowFrames(0);
    video = start(conn, statsRef);

    const size_t n = qvga.units.size();
    if (sink) serveOneByOne(conn, n);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= n && conn.tokenCount() >= n + 1; }));
    // With a sink every picture is written straight into its buffers, never
    // lent through the connection.
    EXPECT_EQ(conn.writtenToSink(), sink ? n : 0u);

    const auto tokens = conn.tokens();
    ASSERT_EQ(tokens.size(), n + 1);
    EXPECT_EQ(tokens[0].token, kTokenStart);
    for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].token, kTokenNext) << i;
    for (const auto& t : tokens) EXPECT_EQ(t.display, 0u);

    const auto pictures = conn.pictures();
    ASSERT_EQ(pictures.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(pictures[i].ts, 2 * i);
        expectPictureMatches(pictures[i], qvga, i);
    }

    EXPECT_EQ(conn.firstFrameGets(), 1);
    EXPECT_EQ(conn.steps(), (std::vector<int>{12, 13}));
    uint64_t bytes = 0;
    for (const auto& u : qvga.units) bytes += u.size();
    EXPECT_EQ(stats.bytes.load(), bytes);
    EXPECT_EQ(stats.receiveTimes.load(), int(n));
    EXPECT_EQ(stats.decoded.load(), int(n));
    EXPECT_EQ(stats.rtts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Receiver, HandoffModes,
                         ::testing::Values(FakeVideoConnection::Handoff::Direct,
                                           FakeVideoConnection::Handoff::MainThread,
                                           FakeVideoConnection::Handoff::Sink),
                         [](const ::testing::TestParamInfo<FakeVideoConnection::Handoff>& p) {
                             return std::string(handoffName(p.param));
                         });

using Receiver = MediaTest;

TEST_F(Receiver, FirstKeyFrameOfAnotherSizeThanTheHandshakeIsShownAtItsOwnSize) {
    const TestStream& qvga = testStream("qvga");
    conn.lanMode = false;
    conn.handshakeWidth = 1280;
    conn.handshakeHeight = 720;
    conn.avSync = true;
    conn.commandChannel = true;
    // Every other frame carries the round-trip mark.
    for (size_t i = 0; i < 5; ++i) {
        ServedFrame f;
        f.payload = qvga.units[i];
        f.ts = uint32_t(10000 + 2 * i + (i % 2));
        conn.push(f);
    }
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= 5; }));

    const auto pictures = conn.pictures();
    ASSERT_EQ(pictures.size(), 5u);
    for (size_t i = 0; i < pictures.size(); ++i) expectPictureMatches(pictures[i], qvga, i);
    EXPECT_EQ(conn.steps(), (std::vector<int>{8, 9}));
    EXPECT_EQ(stats.rtts.load(), 2);
    // The audio clock follows the shown frames: the last time stamp less the
    // time since that frame arrived.
    EXPECT_LE(conn.lastVideoMS(), 10008u);
    EXPECT_NE(conn.lastVideoMS(), 0u);
}

TEST_F(Receiver, ResolutionChangeRebuildsTheDecoderAndTheNextPicturesCarryTheNewSize) {
    const TestStream& qvga = testStream("qvga");
    const TestStream& nhd = testStream("nhd");
    const std::vector<Segment> segments{{&qvga, 0}, {&nhd, 1000}};
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 10}, 0);
    conn.pushUnits(nhd.units, 1000);
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= 21; }));

    const auto pictures = conn.pictures();
    // Ten of the first size, the cleared old picture while the window
    // resizes, then ten of the new size.
    ASSERT_EQ(pictures.size(), 21u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto& p = pictures[i];
        if (i == 10) {
            EXPECT_TRUE(p.black());
            EXPECT_EQ(p.width, 320);
            continue;
        }
        const Segment* seg = segmentOf(segments, p.ts);
        ASSERT_NE(seg, nullptr) << p.ts;
        expectPictureMatches(p, *seg->stream, (p.ts - seg->firstTs) / 2);
        EXPECT_EQ(seg->stream, i < 10 ? &qvga : &nhd) << i;
    }
    EXPECT_TRUE(logText().contains("Vivurizi video size changed from 320x240 to 640x360"));
}

TEST_F(Receiver, CodedHeightOf1088CroppedTo1080GivesPicturesOf1080Lines) {
    const TestStream& hd = testStream("hd1080");
    ASSERT_FALSE(hd.units.empty());
    const auto size = media::readH264PictureSize(hd.units[0].data(), hd.units[0].size());
    EXPECT_TRUE(size.usable);
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);

    conn.handshakeWidth = 1920;
    conn.handshakeHeight = 1080;
    conn.pushUnits(hd.units);
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= hd.units.size(); }));
    const auto pictures = conn.pictures();
    for (size_t i = 0; i < pictures.size(); ++i) expectPictureMatches(pictures[i], hd, i);
}

TEST_F(Receiver, TinyKeyFrameAsksForKeyFramesAndLeavesTheStoredSize) {
    const TestStream& qvga = testStream("qvga");
    const TestStream& tiny = testStream("tiny");
    const std::vector<Segment> segments{{&qvga, 0}, {&tiny, 500}, {&qvga, 1000}};
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 5}, 0);
    conn.pushUnits(tiny.units, 500);
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 5}, 1000);
    const size_t total = 5 + tiny.units.size() + 5;
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 1008;
    }));

    EXPECT_TRUE(logText().contains("Parse h264 header error, wrong size got : 48 x 48, request to reset video mode."));
    for (const auto& p : conn.pictures()) {
        // Never shown at 48 x 48: the stored size stays, and so does the window's.
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        const Segment* seg = segmentOf(segments, p.ts);
        ASSERT_NE(seg, nullptr);
        if (seg->firstTs == 1000) expectPictureMatches(p, qvga, (p.ts - 1000) / 2);
    }
    ASSERT_TRUE(conn.waitFor([&] { return conn.tokenCount() >= total + 1; }));
    EXPECT_EQ(countTokens(conn.tokens(), kTokenKeyFrame), 3u);
}

TEST_F(Receiver, RefusedKeyFramesAreAskedForAtAFallingPaceAndTheWindowIsToldWhy) {
    const TestStream& qvga = testStream("qvga");
    const TestStream& tiny = testStream("tinykeys");
    const QString refusal = QStringLiteral("wrong size got : 48 x 48, request to reset video mode.");
    const auto linesBefore = logText().count(refusal);
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 5}, 0);
    conn.pushUnits(tiny.units, 500);  // forty key frames, each refused
    conn.pushUnits({qvga.units.begin() + 10, qvga.units.begin() + 15}, 1000);
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 1008;
    }));

    // The first refusal asks at once (three key-frame tokens); the next ones
    // only after 1, 2, 4... seconds, not at every frame. Forty refusals take
    // some seconds here (each rebuild pauses 0.1 s): a handful of requests.
    const size_t keyTokens = countTokens(conn.tokens(), kTokenKeyFrame);
    EXPECT_GE(keyTokens, 3u);
    EXPECT_LE(keyTokens, 15u);
    const auto lines = logText().count(refusal) - linesBefore;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 5);

    // One notice while the size is refused, taken back when pictures come again.
    const auto notices = conn.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, media::VideoNotice::PictureSizeRefused);
    EXPECT_EQ(notices[0].width, 48);
    EXPECT_EQ(notices[0].height, 48);
    EXPECT_EQ(notices[1].kind, media::VideoNotice::None);

    for (const auto& p : conn.pictures()) {
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_FALSE(p.allZero());
        if (p.ts < 500) expectPictureMatches(p, qvga, p.ts / 2);
        else if (p.ts < 1000) EXPECT_TRUE(p.black()) << p.ts;  // the old picture cleared at each rebuild
        else expectPictureMatches(p, qvga, 10 + (p.ts - 1000) / 2);
    }
}

// Pictures in formats the window does not take as they are, and colour
// information: each case is a stream of a red left half and a blue right half.
struct FormatCase {
    const char* stream;
    bool fullRange;
    media::YuvMatrix matrix;
    PictureRecord::Yuv red, blue;
};

// BT.601 red and blue in studio and in full range.
constexpr PictureRecord::Yuv kStudioRed{82, 90, 240}, kStudioBlue{41, 240, 110};
constexpr PictureRecord::Yuv kFullRed{76, 85, 255}, kFullBlue{29, 255, 107};

const FormatCase kFormats[] = {
    {"barsyuv444p", false, media::YuvMatrix::Bt601, kStudioRed, kStudioBlue},
    {"barsyuv422p", false, media::YuvMatrix::Bt601, kStudioRed, kStudioBlue},
    {"barsyuv420p10le", false, media::YuvMatrix::Bt601, kStudioRed, kStudioBlue},
    {"barsyuv444p10le", false, media::YuvMatrix::Bt601, kStudioRed, kStudioBlue},
    {"barsRgb", false, media::YuvMatrix::Bt601, kStudioRed, kStudioBlue},
    {"barsyuvj444p", true, media::YuvMatrix::Bt601, kFullRed, kFullBlue},
    {"barsFull709", true, media::YuvMatrix::Bt709, kFullRed, kFullBlue},
    {"bars709", false, media::YuvMatrix::Bt709, kStudioRed, kStudioBlue},
};

// Each case through a hand-off that lends the converted picture and through
// a frame sink, where the scaler writes into the sink's buffer.
class PictureFormats
    : public MediaTest,
      public ::testing::WithParamInterface<std::tuple<FormatCase, FakeVideoConnection::Handoff>> {};

::testing::AssertionResult near(const PictureRecord::Yuv& got, const PictureRecord::Yuv& want) {
    if (std::abs(got.y - want.y) <= 4 && std::abs(got.u - want.u) <= 4 && std::abs(got.v - want.v) <= 4)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.y << "/" << got.u << "/" << got.v << ", want " << want.y
                                         << "/" << want.u << "/" << want.v;
}

TEST_P(PictureFormats, AreShownInTheirColoursWithTheirRangeAndMatrix) {
    const FormatCase& c = std::get<0>(GetParam());
    const bool sink = std::get<1>(GetParam()) == FakeVideoConnection::Handoff::Sink;
    const TestStream& bars = testStream(c.stream);
    ASSERT_EQ(bars.units.size(), 3u);
    // The handshake's size differs from the stream's: the decoder is rebuilt
    // before its first picture, and still shows nothing it did not decode.
    conn.handshakeWidth = 1280;
    conn.handshakeHeight = 720;
    conn.handoff = std::get<1>(GetParam());
    conn.pushUnits(bars.units);
    if (sink) conn.allowFrames(0);
    video = start(conn, statsRef);
    if (sink) serveOneByOne(conn, 3);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= 3 && stats.decoded.load() >= 3; }));
    const auto pictures = conn.pictures();
    ASSERT_EQ(pictures.size(), 3u);
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.ts);
        ASSERT_EQ(p.width, 320);
        ASSERT_EQ(p.height, 240);
        ASSERT_FALSE(p.allZero()) << "a buffer without a picture was shown";
        EXPECT_TRUE(near(p.at(80, 120), c.red)) << "left half";
        EXPECT_TRUE(near(p.at(240, 120), c.blue)) << "right half";
        EXPECT_TRUE(near(p.at(2, 2), c.red)) << "top left corner";
        EXPECT_TRUE(near(p.at(317, 237), c.blue)) << "bottom right corner";
        EXPECT_EQ(p.fullRange, c.fullRange);
        EXPECT_EQ(p.matrix, c.matrix);
    }
    EXPECT_TRUE(conn.notices().empty());
    EXPECT_EQ(stats.decoded.load(), 3);
    EXPECT_EQ(conn.writtenToSink(), sink ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Decoder, PictureFormats,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values(FakeVideoConnection::Handoff::Direct,
                                                              FakeVideoConnection::Handoff::Sink)),
                         [](const ::testing::TestParamInfo<std::tuple<FormatCase, FakeVideoConnection::Handoff>>& p) {
                             return std::string(std::get<0>(p.param).stream) + "_" +
                                    handoffName(std::get<1>(p.param));
                         });

TEST_F(Receiver, UndecodableFramesAskForAKeyFrameAndShowNothingBrokenUntilItComes) {
    const TestStream& qvga = testStream("qvga");
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    // Without the first key frame nothing before the next one (frame 10) decodes.
    conn.pushUnits({qvga.units.begin() + 1, qvga.units.begin() + 20}, 2);
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 38;
    }));
    const auto tokens = conn.tokens();
    EXPECT_GE(countTokens(tokens, kTokenKeyFrame), 1u);
    for (const auto& p : conn.pictures()) {
        ASSERT_GE(p.ts, 20u) << "a picture from before the key frame was shown";
        expectPictureMatches(p, qvga, p.ts / 2);
    }
}

TEST_F(Receiver, ParameterSetWithAnAbsurdSizeIsRefusedAndTheStreamRecovers) {
    const TestStream& qvga = testStream("qvga");
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 5}, 0);
    // 100000 x 100000: would be a 15 GB picture buffer if it were believed.
    BitWriter w;
    w.u(8, 66).u(8, 0).u(8, 40).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(6249).ue(6249).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    ServedFrame bogus;
    bogus.payload = w.nal();
    bogus.ts = 100;
    conn.push(bogus);
    conn.pushUnits({qvga.units.begin() + 10, qvga.units.begin() + 15}, 20);
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 28;
    }));
    EXPECT_TRUE(logText().contains("wrong size got : 100000 x 100000"));
    EXPECT_GE(countTokens(conn.tokens(), kTokenKeyFrame), 1u);
    for (const auto& p : conn.pictures()) {
        EXPECT_EQ(p.width, 320);
        if (p.ts == 100) EXPECT_TRUE(p.black());  // cleared by the rebuild
        else expectPictureMatches(p, qvga, p.ts / 2);
    }
}

} // namespace
