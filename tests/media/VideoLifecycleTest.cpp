// How the receive thread ends: failed reads, sizes it refuses to allocate,
// short reads it keeps, and repeated start/stop with pictures in flight
// (run under AddressSanitizer by the sanitizer build).
#include "MediaTestFixture.h"

#include "media/VideoThreads.h"
#include "media/VideoWire.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace mediatest;

namespace {

struct EndCase {
    const char* name;
    ServedFrame frame;  // served after one good frame
    const char* logLine;
    int dataReads;      // payload reads the receiver makes in all
    int raisedError;    // the stream error the receiver raises itself (0: the read already did)
};

ServedFrame failing(std::function<void(ServedFrame&)> edit) {
    ServedFrame f;
    f.payload = {0, 0, 0, 1, 0x41, 0x9a};
    f.ts = 2;
    edit(f);
    return f;
}

const EndCase kEndCases[] = {
    {"header_read_fails", failing([](ServedFrame& f) { f.failHeader = true; }), "Video: read header failed.", 1, 0},
    {"payload_read_fails", failing([](ServedFrame& f) { f.deliverBytes = 0; }), "Video: read video data failed.", 2, 0},
    // No payload to read: the session ends with an error instead of freezing.
    {"empty_payload", failing([](ServedFrame& f) { f.payload.clear(); }), "Video: frame of size 0 refused.", 1, 6},
    {"size_beyond_the_bound", failing([](ServedFrame& f) { f.announcedSize = media::kMaxVideoPayload + 1; }),
     "Video: frame size 33554433 refused", 1, 6},
    {"size_that_wraps_with_the_padding", failing([](ServedFrame& f) { f.announcedSize = 0xFFFFFFF0u; }),
     "Video: frame size 4294967280 refused", 1, 6},
};

class StreamEnds : public MediaTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnds, TheReceiveThreadEndsWithItsLogLineAndNothingIsRead) {
    const EndCase& c = GetParam();
    const TestStream& qvga = testStream("qvga");
    conn.pushUnits({qvga.units[0]});
    conn.push(c.frame);
    conn.pushUnits({qvga.units[1]}, 4);  // never reached
    video = start(conn, statsRef);

    ASSERT_TRUE(conn.waitFor([&] { return !video->isReceiving(); }));
    EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logLine))) << c.logLine;
    EXPECT_EQ(conn.dataReads(), c.dataReads);
    // A frame the receiver refuses ends the session with an error instead of
    // leaving it frozen on its last picture.
    EXPECT_EQ(conn.raisedError(), c.raisedError);
    EXPECT_EQ(stats.bytes.load(), qvga.units[0].size());
    // Without a stream error the decoder still shows what came before (with
    // one, it may end before it gets to it); either way it stops cleanly.
    if (!conn.streamError()) {
        ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() == 1; }));
        expectPictureMatches(conn.pictures()[0], qvga, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Receive, StreamEnds, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

using Lifecycle = MediaTest;

TEST_F(Lifecycle, ShortPayloadReadIsQueuedWithTheCountReadAndTheStreamGoesOn) {
    const TestStream& qvga = testStream("qvga");
    conn.handshakeWidth = 320;
    conn.handshakeHeight = 240;
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 2});
    ServedFrame cut;
    cut.payload = qvga.units[2];
    cut.deliverBytes = int(cut.payload.size() / 2);
    cut.ts = 4;
    conn.push(cut);
    conn.pushUnits({qvga.units.begin() + 3, qvga.units.begin() + 12}, 6);
    video = start(conn, statsRef);

    ASSERT_TRUE(conn.waitFor([&] {
        const auto p = conn.pictures();
        return !p.empty() && p.back().ts == 22;
    }));
    uint64_t expected = qvga.units[2].size() / 2;
    for (size_t i = 0; i < 12; ++i) expected += i == 2 ? 0 : qvga.units[i].size();
    EXPECT_EQ(stats.bytes.load(), expected);
    EXPECT_TRUE(video->isReceiving());
    // The pictures from the next key frame on are whole again.
    for (const auto& p : conn.pictures())
        if (p.ts >= 20) expectPictureMatches(p, qvga, p.ts / 2);
}

TEST_F(Lifecycle, HundredStartStopCyclesWithPicturesInFlight) {
    const TestStream& qvga = testStream("qvga");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        FakeVideoConnection c;
        auto s = std::make_shared<FakeStats>();
        c.keepPixels = false;
        c.handshakeWidth = 320;
        c.handshakeHeight = 240;
        // A third hand their pictures to the main thread, which is busy
        // stopping them when one is in flight.
        c.handoff = i % 3 == 0 ? FakeVideoConnection::Handoff::MainThread : FakeVideoConnection::Handoff::Direct;
        c.pushUnits({qvga.units.begin(), qvga.units.begin() + 10});
        auto v = media::veskVideo::initWithConnection(&c, s);
        ASSERT_NE(v, nullptr);
        if (i % 5 == 1) v->setChangeScaleRequest(3);
        if (i % 7 == 2) v->streamDecodePauseSwitch(true);
        const size_t shown = i % 7 == 2 ? std::min(i % 4, 1) : i % 4;  // a pause stops after one frame
        ASSERT_TRUE(c.waitFor([&] { return c.pictureCount() >= shown; }));
        if (i % 25 == 24) {
            // Stopped while the channel is still open and the thread is
            // blocked reading the next header: the bounded wait gives up on
            // it, and the thread ends on its own when the channel closes.
            ASSERT_TRUE(c.waitFor([&] { return c.headerReads() == 11; }));
            v->stop();
            c.close();
        } else {
            c.close();
            v->stop();
        }
        v.reset();
        ASSERT_TRUE(waitForVideoThreads());
    }
}

TEST_F(Lifecycle, StoppingTwiceAndDestroyingWithoutStopAreHarmless) {
    const TestStream& qvga = testStream("qvga");
    conn.pushUnits({qvga.units.begin(), qvga.units.begin() + 3});
    video = start(conn, statsRef);
    ASSERT_TRUE(conn.waitFor([&] { return conn.pictureCount() == 3; }));
    conn.close();
    video->stop();
    video->stop();
    EXPECT_EQ(video->decoderCount(), 0u);

    FakeVideoConnection other;
    other.pushUnits({qvga.units.begin(), qvga.units.begin() + 2});
    auto second = media::veskVideo::initWithConnection(&other, nullptr);
    ASSERT_TRUE(other.waitFor([&] { return other.pictureCount() == 2; }));
    other.close();
    second.reset();
    EXPECT_TRUE(waitForVideoThreads());
}

// Both threads outlive their bounded joins: the decoder in a slow picture
// hand-off, the receiver blocked reading the next header. The connection and
// the benchmark then go: the connection waits for the call under way, the
// threads find no connection afterwards, and the benchmark lives on with them,
// so nothing a late thread touches has been freed.
TEST_F(Lifecycle, ThreadsThatOutliveTheirStopTouchNothingFreed) {
    const TestStream& qvga = testStream("qvga");
    auto c = std::make_unique<FakeVideoConnection>();
    auto s = std::make_shared<FakeStats>();
    std::atomic<bool> inHandOff{false};
    std::atomic<bool> connectionGone{false};
    std::atomic<bool> touchedAfterGone{false};
    c->handshakeWidth = 320;
    c->handshakeHeight = 240;
    c->onDestroyed = [&] { connectionGone = true; };
    c->onPicture = [&](const media::VideoPicture&) {
        if (inHandOff.exchange(true)) return;
        // Well past the decoder's bounded join.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (connectionGone) touchedAfterGone = true;
    };
    c->pushUnits({qvga.units.begin(), qvga.units.begin() + 2});
    auto v = media::veskVideo::initWithConnection(c.get(), s);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(c->waitFor([&] { return inHandOff.load(); }));

    v->stop();
    v.reset();
    s.reset();
    c.reset();
    EXPECT_TRUE(connectionGone);
    EXPECT_FALSE(touchedAfterGone) << "the connection went while a thread was inside it";
    EXPECT_TRUE(waitForVideoThreads());
}

} // namespace
