// Frames through the receiver and the decoders into the window, compared with
// what ffmpeg decodes from the same stream: plain streams, size changes,
// cropping, tiny and broken parameter sets, undecodable frames.
#include "MediaTestFixture.h"
#include "SpsBuilder.h"

#include "media/H264SizeReader.h"
#include "media/VideoWire.h"

#include <map>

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

class HandoffModes : public MediaTest, public ::testing::WithParamInterface<FakeVideoConnection::Handoff> {};

TEST_P(HandoffModes, EveryFrameIsShownAsFfmpegDecodesIt) {
    const TestStream& qvga = testStream("qvga");
    conn.handoff = GetParam();
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits(qvga.units);
    video = start(conn, &stats);

    const size_t n = qvga.units.size();
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= n && conn.tokenCount() >= n + 1; }));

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
                                           FakeVideoConnection::Handoff::MainThread),
                         [](const ::testing::TestParamInfo<FakeVideoConnection::Handoff>& p) {
                             return p.param == FakeVideoConnection::Handoff::Direct ? "OnDecoderThread"
                                                                                   : "OnMainThread";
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
    video = start(conn, &stats);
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
    video = start(conn, &stats);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() >= 21; }));

    const auto pictures = conn.pictures();
    // Ten of the first size, the cleared old picture while the window
    // resizes, then ten of the new size.
    ASSERT_EQ(pictures.size(), 21u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto& p = pictures[i];
        if (i == 10) {
            EXPECT_TRUE(p.allZero());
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
    video = start(conn, &stats);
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
    video = start(conn, &stats);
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

TEST_F(Receiver, PicturesThatAreNotPlanar420AreRefusedWithALogLine) {
    const TestStream& full = testStream("qvga444");
    const TestStream& qvga = testStream("qvga");
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits(full.units, 0);
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 3}, 100);
    video = start(conn, &stats);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 104;
    }));
    EXPECT_TRUE(logText().contains("Video: picture not shown, format yuv444p size 320x240"));
    for (const auto& p : conn.pictures()) {
        ASSERT_GE(p.ts, 100u) << "a 4:4:4 picture was handed on";
        expectPictureMatches(p, qvga, (p.ts - 100) / 2);
    }
}

TEST_F(Receiver, UndecodableFramesAskForAKeyFrameAndShowNothingBrokenUntilItComes) {
    const TestStream& qvga = testStream("qvga");
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    // Without the first key frame nothing before the next one (frame 10) decodes.
    conn.pushUnits({qvga.units.begin() + 1, qvga.units.begin() + 20}, 2);
    video = start(conn, &stats);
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
    video = start(conn, &stats);
    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 28;
    }));
    EXPECT_TRUE(logText().contains("wrong size got : 100000 x 100000"));
    EXPECT_GE(countTokens(conn.tokens(), kTokenKeyFrame), 1u);
    for (const auto& p : conn.pictures()) {
        EXPECT_EQ(p.width, 320);
        if (p.ts == 100) EXPECT_TRUE(p.allZero());  // cleared by the rebuild
        else expectPictureMatches(p, qvga, p.ts / 2);
    }
}

} // namespace
