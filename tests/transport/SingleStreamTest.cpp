// The single-stream multiplexer over real loopback connections (plain TCP and
// TLS): the test plays the streamer on the other end of the socket.
#include "transport/FrameQueue.h"
#include "transport/TlsTestSupport.h"
#include "transport/veskSingleStream.h"

#include "platform/XdgPaths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using transport::SecureSocket;
using transport::SingleStreamOwner;
using transport::veskSingleStream;
using Bytes = std::vector<uint8_t>;

namespace {

int logCount(const char* needle) {
    const QByteArray log = testsupport::readFile(platform::xdg::logsDir() + "/QLClient.log");
    return int(log.count(QByteArray(needle)));
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

Bytes frame(int type, const Bytes& payload) {
    Bytes f(4 + payload.size());
    f[0] = uint8_t(type);
    f[2] = uint8_t(payload.size() & 0xff);
    f[3] = uint8_t(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

class TestOwner : public SingleStreamOwner {
public:
    void raiseStreamError() override { ++errors; }
    bool enableLowerBW() const override { return lowerBW; }
    bool enableMultiVideoStream() const override { return multiVideo; }

    std::atomic<int> errors{0};
    bool lowerBW = false;
    bool multiVideo = false;
};

// The multiplexer on the client end, the streamer's raw socket on the other.
class Link {
public:
    explicit Link(bool tls) {
        auto pair = testsupport::makeSocketPair(tls);
        if (!pair.client) return;
        peer = std::move(pair.server);
        mux = std::make_unique<veskSingleStream>(&owner);
        mux->adoptSocket(std::move(pair.client));
        for (int t = transport::kStreamControl; t <= transport::kStreamDataIn; ++t) mux->InitStreamSB(t);
    }
    ~Link() {
        if (mux) mux->stopStream();
    }
    bool ok() const { return mux && peer; }

    bool peerSend(const Bytes& bytes) { return peer->send(bytes.data(), int(bytes.size()), 10) == int(bytes.size()); }
    bool peerSendFrame(int type, const Bytes& payload) { return peerSend(frame(type, payload)); }
    // One frame as the streamer reads it.
    bool peerReadFrame(int& type, Bytes& payload) {
        uint8_t h[4];
        if (peer->receive(h, 4, 10) != 4) return false;
        type = h[0];
        payload.resize(size_t(h[2] | h[3] << 8));
        return h[1] == 0 && peer->receive(payload.data(), int(payload.size()), 10) == int(payload.size());
    }
    int muxRead(Bytes& out, int type) { return mux->SingleStreamRead(-1, out.data(), int(out.size()), type); }
    bool waitForNodes(int type, int n) {
        auto ring = mux->GetSSBbyStreamType(type);
        return ring && testsupport::waitUntil([&] { return ring->used() >= n; }, 10000);
    }

    TestOwner owner;  // declared first: outlives the multiplexer
    std::unique_ptr<SecureSocket> peer;
    std::unique_ptr<veskSingleStream> mux;
};

// ---- Writing ------------------------------------------------------------------

TEST(SingleStreamWrite, FramesLeaveInQueueOrderWithTypeAndLittleEndianLength) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    const Bytes control = pattern(10, 1);
    // Queued before the threads start, as the connection may do.
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, control.data(), 10, transport::kStreamControl), 14);
    EXPECT_EQ(link.mux->queuedSendBytes(), 14u);
    ASSERT_TRUE(link.mux->startStream());

    const Bytes command = pattern(64, 2);
    const Bytes big = pattern(70000, 3);  // above one frame's limit
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, command.data(), 64, transport::kStreamCommandOut), 68);
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, big.data(), int(big.size()), transport::kStreamDataOut), 70008);
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, control.data(), 0, transport::kStreamControl), 0);
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, control.data(), 10, 41), 0);
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, control.data(), 10, 32), 0);

    uint8_t raw[14];
    ASSERT_EQ(link.peer->receive(raw, 14, 10), 14);
    const uint8_t expectHeader[4] = {0x21, 0x00, 0x0a, 0x00};
    EXPECT_EQ(std::memcmp(raw, expectHeader, 4), 0);
    EXPECT_EQ(std::memcmp(raw + 4, control.data(), 10), 0);

    int type;
    Bytes payload;
    ASSERT_TRUE(link.peerReadFrame(type, payload));
    EXPECT_EQ(type, transport::kStreamCommandOut);
    EXPECT_EQ(payload, command);
    ASSERT_TRUE(link.peerReadFrame(type, payload));
    EXPECT_EQ(type, transport::kStreamDataOut);
    ASSERT_EQ(payload.size(), 65535u);
    Bytes joined = payload;
    ASSERT_TRUE(link.peerReadFrame(type, payload));
    EXPECT_EQ(type, transport::kStreamDataOut);
    EXPECT_EQ(payload.size(), 70000u - 65535u);
    joined.insert(joined.end(), payload.begin(), payload.end());
    EXPECT_EQ(joined, big);
    EXPECT_EQ(link.owner.errors, 0);
}

TEST(SingleStreamWrite, AStalledPeerBoundsTheQueueAndStopReleasesTheWriter) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.mux->startStream());
    // The streamer reads nothing: socket buffers fill, then the queue.
    const Bytes chunk = pattern(65535, 8);
    std::atomic<int> accepted{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            if (link.mux->SingleStreamWrite(-1, chunk.data(), int(chunk.size()), transport::kStreamDataOut) == 0)
                break;
            ++accepted;
        }
        writerDone = true;
    });
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return link.mux->queuedSendBytes() >= transport::FrameQueue::kBacklogLimit; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writerDone);
    EXPECT_LT(link.mux->queuedSendBytes(), transport::FrameQueue::kBacklogLimit + chunk.size() + 4);
    link.mux->stopStream();
    writer.join();
    EXPECT_LT(accepted, 1000);
    EXPECT_EQ(link.owner.errors, 0);
}

// ---- Filing frames into nodes ---------------------------------------------------

struct NodeCase {
    const char* name;
    bool lowerBW;
    bool multiVideo;
    int type;
    int payload;
    std::vector<int> nodes;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class SingleStreamNodes : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SingleStreamNodes, PayloadSplitsIntoTheExpectedNodes) {
    const NodeCase& c = GetParam();
    Link link(false);
    ASSERT_TRUE(link.ok());
    link.owner.lowerBW = c.lowerBW;
    link.owner.multiVideo = c.multiVideo;
    ASSERT_TRUE(link.mux->startStream());

    const Bytes payload = pattern(size_t(c.payload), 7);
    ASSERT_TRUE(link.peerSendFrame(c.type, payload));
    // A one-byte frame behind it shows where the first frame's nodes end.
    ASSERT_TRUE(link.peerSendFrame(c.type, {0xee}));
    ASSERT_TRUE(link.waitForNodes(c.type, int(c.nodes.size()) + 1));

    auto ring = link.mux->GetSSBbyStreamType(c.type);
    std::atomic<bool> halt{false};
    Bytes joined;
    for (int expected : c.nodes) {
        ASSERT_GE(ring->acquireRead(halt), 1);
        EXPECT_EQ(ring->readSize(), expected);
        joined.insert(joined.end(), ring->readData(), ring->readData() + ring->readSize());
        ring->releaseRead();
    }
    EXPECT_EQ(joined, payload);
    ASSERT_EQ(ring->acquireRead(halt), 1);
    EXPECT_EQ(ring->readSize(), 1);
    EXPECT_EQ(ring->readData()[0], 0xee);
    EXPECT_EQ(link.owner.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, SingleStreamNodes,
    ::testing::Values(
        NodeCase{"Video3000", false, false, 34, 3000, {1500, 1500}},
        NodeCase{"LowerBwVideo", true, false, 34, 4 + 4 + 2000, {4, 4, 1500, 500}},
        NodeCase{"LowerBwMultiVideo", true, true, 34, 4 + 4 + 4 + 2000, {4, 4, 4, 1500, 500}},
        NodeCase{"LowerBwAudio", true, false, 36, 4 + 4 + 320, {4, 4, 320}},
        NodeCase{"LowerBwMultiAudioTakesTwo", true, true, 36, 4 + 4 + 4 + 320, {4, 4, 324}},
        NodeCase{"LowerBwSecondDisplayUnsplit", true, false, 35, 2008, {1500, 508}},
        NodeCase{"LowerBwShortTail", true, false, 34, 7, {4, 3}},
        NodeCase{"LowerBwShorterThanSubHeader", true, false, 34, 3, {3}},
        NodeCase{"EmptyFrameFillsNothing", false, false, 40, 0, {}},
        NodeCase{"LargestFrame", false, false, 40, 65535,
                 {1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500,
                  1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500,
                  1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1035}}),
    [](const ::testing::TestParamInfo<NodeCase>& p) { return std::string(p.param.name); });

// ---- Reading ------------------------------------------------------------------------

TEST(SingleStreamRead, ReadsConsumeWholeNodesAndTheAudioSizeRuleDropsOversizedPackets) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.mux->startStream());
    const Bytes video = pattern(3000, 11);
    const Bytes command = pattern(64, 12);
    const Bytes audioBig = pattern(400, 13);
    const Bytes audio = pattern(320, 14);
    ASSERT_TRUE(link.peerSendFrame(34, video));
    ASSERT_TRUE(link.peerSendFrame(38, command));
    ASSERT_TRUE(link.peerSendFrame(38, {1, 2, 3}));
    ASSERT_TRUE(link.peerSendFrame(36, audioBig));
    ASSERT_TRUE(link.peerSendFrame(36, audio));

    Bytes buf(3000);
    EXPECT_EQ(link.muxRead(buf, 34), 3000);
    EXPECT_EQ(buf, video);

    // Asking for less than a node takes the whole node: the rest is gone.
    Bytes part(10);
    EXPECT_EQ(link.muxRead(part, 38), 10);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), command.begin()));
    Bytes next(3);
    EXPECT_EQ(link.muxRead(next, 38), 3);
    EXPECT_EQ(next, (Bytes{1, 2, 3}));

    const int before = logCount("read audio size error,(pRSB->Size:400,readSize:320)");
    Bytes sound(320);
    EXPECT_EQ(link.muxRead(sound, 36), 320);
    EXPECT_EQ(sound, audio);
    EXPECT_EQ(logCount("read audio size error,(pRSB->Size:400,readSize:320)"), before + 1);

    // Types without a ring, and empty requests.
    EXPECT_EQ(link.muxRead(buf, 41), 0);
    EXPECT_EQ(link.muxRead(buf, 32), 0);
    Bytes none;
    EXPECT_EQ(link.mux->SingleStreamRead(-1, none.data(), 0, 34), 0);
    EXPECT_EQ(link.owner.errors, 0);
}

// A reader that is already waiting gets the bytes handed straight into its
// buffer; one that comes later takes them from the nodes. Both must see the
// same bytes, including the parts of nodes that a short request drops.
struct HandOffCase {
    const char* name;
    bool lowerBW;
    int type;
    std::vector<int> frames;  // payload sizes, sent in this order
    std::vector<int> reads;   // request sizes, read in this order
};

void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

class SingleStreamHandOff : public ::testing::TestWithParam<HandOffCase> {
protected:
    Bytes run(bool readerFirst) {
        const HandOffCase& c = GetParam();
        Link link(false);
        if (!link.ok()) return {};
        link.owner.lowerBW = c.lowerBW;
        if (!link.mux->startStream()) return {};
        Bytes got;
        auto readAll = [&] {
            for (int n : c.reads) {
                Bytes buf(static_cast<size_t>(n));
                const int r = link.muxRead(buf, c.type);
                got.insert(got.end(), buf.begin(), buf.begin() + std::max(r, 0));
            }
        };
        auto sendAll = [&] {
            uint32_t seed = 100;
            for (int n : c.frames) link.peerSendFrame(c.type, pattern(size_t(n), seed++));
        };
        if (readerFirst) {
            std::thread reader(readAll);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sendAll();
            reader.join();
        } else {
            sendAll();
            int bytes = 0;
            for (int n : c.frames) bytes += n;
            // Every frame filed before the first read.
            testsupport::waitUntil([&] {
                auto ring = link.mux->GetSSBbyStreamType(c.type);
                return ring && ring->used() >= (bytes + 1499) / 1500;
            }, 10000);
            readAll();
        }
        return got;
    }
};

TEST_P(SingleStreamHandOff, WaitingAndLateReadersSeeTheSameBytes) {
    const Bytes late = run(false);
    const Bytes early = run(true);
    ASSERT_FALSE(late.empty());
    EXPECT_TRUE(early == late) << "early " << early.size() << " bytes, late " << late.size();
}

INSTANTIATE_TEST_SUITE_P(
    All, SingleStreamHandOff,
    ::testing::Values(
        HandOffCase{"WholeFrames", false, 34, {3000, 12, 65535}, {3000, 12, 65535}},
        HandOffCase{"ShortRequestsDropNodeTails", false, 34, {3000, 4000}, {1000, 1500, 10, 2500}},
        HandOffCase{"RequestSpanningFrames", false, 40, {65535, 65535, 7000}, {70000, 60000, 5000}},
        HandOffCase{"LowerBwSubHeaders", true, 34, {4 + 4 + 2000, 4 + 4 + 100, 4 + 4 + 50}, {2, 4, 2000, 10, 58}}),
    [](const ::testing::TestParamInfo<HandOffCase>& p) { return std::string(p.param.name); });

// ---- Failures ----------------------------------------------------------------------------

struct BadStreamCase {
    const char* name;
    Bytes bytes;        // what the streamer sends
    bool thenClose;     // and then closes the connection
    const char* logLine;
};

void PrintTo(const BadStreamCase& c, std::ostream* os) { *os << c.name; }

class SingleStreamFailures : public ::testing::TestWithParam<BadStreamCase> {};

TEST_P(SingleStreamFailures, RaiseOneStreamErrorAndEndEverything) {
    const BadStreamCase& c = GetParam();
    Link link(false);
    ASSERT_TRUE(link.ok());
    link.mux->DestoryStreamSB(35);  // a channel this session did not open
    ASSERT_TRUE(link.mux->startStream());
    const int linesBefore = logCount(c.logLine);
    const int stoppedBefore = logCount("doReceiveStream: stopped");

    // A reader already waiting must be let go too.
    int blockedRead = -1;
    std::thread reader([&] {
        Bytes buf(100);
        blockedRead = link.muxRead(buf, 38);
    });
    ASSERT_TRUE(link.peerSend(c.bytes));
    if (c.thenClose) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        link.peer->close();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return link.owner.errors.load() > 0; }, 10000));
    reader.join();
    EXPECT_EQ(blockedRead, 0);
    EXPECT_TRUE(link.mux->singleStreamError());
    EXPECT_TRUE(testsupport::waitUntil([&] { return logCount("doReceiveStream: stopped") > stoppedBefore; }, 10000));
    EXPECT_EQ(logCount(c.logLine), linesBefore + 1);

    // From now on nothing is queued and nothing is read.
    const Bytes item = pattern(12, 5);
    const size_t queued = link.mux->queuedSendBytes();
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, item.data(), 12, transport::kStreamControl), 0);
    EXPECT_EQ(link.mux->queuedSendBytes(), queued);
    Bytes buf(12);
    EXPECT_EQ(link.muxRead(buf, 33), 0);
    link.mux->SingleStreamError();
    link.mux->stopStream();
    EXPECT_EQ(link.owner.errors, 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, SingleStreamFailures,
    ::testing::Values(
        BadStreamCase{"Type41", frame(41, {1, 2, 3}), false, "doReceiveStream: not found ssb,streamtype is 41"},
        BadStreamCase{"Type32", frame(32, {}), false, "doReceiveStream: not found ssb,streamtype is 32"},
        BadStreamCase{"TypeWithoutRing", frame(35, {9}), false, "doReceiveStream: not found ssb,streamtype is 35"},
        BadStreamCase{"HalfHeaderThenClose", {0x22, 0x00}, true, "doReceiveStream: read error, size: 0"},
        BadStreamCase{"HalfPayloadThenClose", {0x22, 0x00, 0xe8, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true,
                      "doReceiveStream: read data error!"},
        BadStreamCase{"CloseBeforeAnything", {}, true, "doReceiveStream: read error, size: 0"}),
    [](const ::testing::TestParamInfo<BadStreamCase>& p) { return std::string(p.param.name); });

TEST(SingleStreamFailures, LowerBandwidthSubHeaderCutShort) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    link.owner.lowerBW = true;
    ASSERT_TRUE(link.mux->startStream());
    // Length 100 announced, one sub-header and 2 bytes of the second sent.
    ASSERT_TRUE(link.peerSend({34, 0, 100, 0, 1, 2, 3, 4, 5, 6}));
    link.peer->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return link.owner.errors.load() > 0; }, 10000));
    EXPECT_GE(logCount("doReceiveStream: read error02"), 1);
    link.mux->stopStream();
    EXPECT_EQ(link.owner.errors, 1);
}

TEST(SingleStreamFailures, PeerGoneWhileSendingEndsWithOneError) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.mux->startStream());
    link.peer->close();
    const Bytes chunk = pattern(60000, 9);
    // Writes keep being accepted until the send thread has noticed.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            link.mux->SingleStreamWrite(-1, chunk.data(), int(chunk.size()), transport::kStreamDataOut);
            return link.owner.errors.load() > 0;
        },
        10000));
    link.mux->stopStream();
    EXPECT_EQ(link.owner.errors, 1);
    EXPECT_EQ(link.mux->SingleStreamWrite(-1, chunk.data(), 12, transport::kStreamControl), 0);
}

// ---- Stopping ---------------------------------------------------------------------------

TEST(SingleStreamStop, StopEndsBlockedThreadsAndReadersWithoutAStreamError) {
    Link link(false);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.mux->startStream());
    // Fill the control ring of a reader that does not read, so that the
    // receive thread waits for room, and leave a reader waiting on an empty
    // channel.
    link.mux->attachReader(33);
    const Bytes item = pattern(1400, 4);
    std::thread flood([&] {
        for (int i = 0; i < 1100; ++i)
            if (!link.peerSendFrame(33, item)) return;
    });
    ASSERT_TRUE(link.waitForNodes(33, 1023));
    int blockedRead = -1;
    std::thread reader([&] {
        Bytes buf(64);
        blockedRead = link.muxRead(buf, 38);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.mux->stopStream();
    reader.join();
    link.peer->shutdown();
    flood.join();
    EXPECT_EQ(blockedRead, 0);
    EXPECT_EQ(link.owner.errors, 0);
    EXPECT_FALSE(link.mux->singleStreamError());
    // The ring never lapped its reader: exactly the nodes it could hold.
    EXPECT_EQ(link.mux->GetSSBbyStreamType(33)->used(), 1023);
}

TEST(SingleStreamStop, StopEndsAReceiveWaitingInTheMiddleOfAFrame) {
    for (bool tls : {false, true}) {
        Link link(tls);
        ASSERT_TRUE(link.ok());
        ASSERT_TRUE(link.mux->startStream());
        // Half a frame, then the streamer falls silent without closing.
        ASSERT_TRUE(link.peerSend({0x28, 0x00, 0xe8, 0x03, 1, 2, 3, 4, 5}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int stoppedBefore = logCount("doReceiveStream: stopped");
        link.mux->stopStream();
        EXPECT_EQ(logCount("doReceiveStream: stopped"), stoppedBefore + 1);
        EXPECT_EQ(link.owner.errors, 0);
        EXPECT_EQ(link.mux->GetSSBbyStreamType(40)->used(), 0);  // nothing of the cut frame filed
    }
}

TEST(SingleStreamStop, DestroyingTheRelayStreamRaisesTheErrorAndThreadsEnd) {
    Link link(true);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.mux->startStream());
    link.mux->SingleStreamDestroyRelayStream(link.mux->stream_sock());
    ASSERT_TRUE(testsupport::waitUntil([&] { return link.owner.errors.load() > 0; }, 10000));
    EXPECT_EQ(link.mux->stream_sock(), -1);
    link.mux->stopStream();
    EXPECT_EQ(link.owner.errors, 1);
}

// ---- Channels nobody reads, and readers that stop ------------------------------------

// Frames the streamer sends on channels the session reads (video of the first
// display, and commands unless those are the flooded channel) mixed with a
// flood on one more channel.
struct Mixed {
    std::vector<Bytes> video, command, flood;
    int floodType;

    Mixed(int type, int floodFrames, int floodSize) : floodType(type) {
        for (int i = 0; i < floodFrames; ++i) {
            flood.push_back(pattern(size_t(floodSize), uint32_t(1000 + i)));
            if (i % 10 == 0) video.push_back(pattern(size_t(1 + (i * 37) % 6000), uint32_t(50000 + i)));
            if (i % 7 == 0 && type != 38) command.push_back(pattern(64, uint32_t(90000 + i)));
        }
    }
    // Interleaved: a flood frame, now and then a video or command frame.
    void send(Link& link) const {
        size_t v = 0, c = 0;
        for (size_t i = 0; i < flood.size(); ++i) {
            if (!link.peerSendFrame(floodType, flood[i])) return;
            if (i % 10 == 0 && !link.peerSendFrame(34, video[v++])) return;
            if (c < command.size() && i % 7 == 0 && !link.peerSendFrame(38, command[c++])) return;
        }
    }
};

// Reads the video and command frames as the session would, each channel on
// its own thread, while the streamer sends; false unless they all arrive
// intact and in order (a stall is let go by stopping the stream after a
// generous wait, so that it fails the test instead of hanging it).
bool readVideoAndCommands(Link& link, const Mixed& m) {
    std::atomic<int> done{0};
    std::atomic<bool> intact{true};
    auto readAll = [&](int type, const std::vector<Bytes>* frames) {
        for (const Bytes& expect : *frames) {
            Bytes buf(expect.size());
            if (link.muxRead(buf, type) != int(buf.size()) || buf != expect) {
                intact = false;
                break;
            }
        }
        ++done;
    };
    std::thread video(readAll, 34, &m.video);
    std::thread command(readAll, 38, &m.command);
    std::thread streamer([&] { m.send(link); });
    const bool finished = testsupport::waitUntil([&] { return done.load() == 2; }, 30000);
    if (!finished) link.mux->stopStream();
    video.join();
    command.join();
    if (!finished) link.peer->shutdown();
    streamer.join();
    return finished && intact;
}

struct UnreadCase {
    const char* name;
    bool lowerBW;
    int type;
    int frames;
    std::vector<int> pieces;  // one frame as its reader asks for it (a node each)
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class SingleStreamUnreadChannel : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(SingleStreamUnreadChannel, KeepsWhatFitsDropsTheRestAndNeverHoldsUpTheOthers) {
    const UnreadCase& c = GetParam();
    Link link(false);
    ASSERT_TRUE(link.ok());
    link.owner.lowerBW = c.lowerBW;
    ASSERT_TRUE(link.mux->startStream());
    const QByteArray line =
        "doReceiveStream: no reader for streamtype " + QByteArray::number(c.type) + ", its frames are dropped";
    const int linesBefore = logCount(line.constData());

    int frameSize = 0;
    for (int p : c.pieces) frameSize += p;
    const Mixed mixed(c.type, c.frames, frameSize);
    ASSERT_TRUE(readVideoAndCommands(link, mixed));

    // The ring kept the first frames that fit whole; the rest were dropped.
    auto ring = link.mux->GetSSBbyStreamType(c.type);
    int nodesPerFrame = 0;
    for (int p : c.pieces) nodesPerFrame += (p + 1499) / 1500;
    const int held = (ring->nodeCount() - 1) / nodesPerFrame;
    ASSERT_LT(held, c.frames);
    // The readers may be done before the receive thread has taken the last
    // flood frames off the socket.
    testsupport::waitUntil([&] { return link.mux->droppedFrames(c.type) >= c.frames - held; }, 10000);
    EXPECT_EQ(ring->used(), held * nodesPerFrame);
    EXPECT_EQ(link.mux->droppedFrames(c.type), c.frames - held);
    EXPECT_EQ(logCount(line.constData()), linesBefore + 1);
    EXPECT_FALSE(link.mux->channelFailed(c.type));
    EXPECT_EQ(link.owner.errors, 0);

    // A reader that turns up late finds the kept frames, whole and in order.
    for (int i = 0; i < held; ++i) {
        Bytes frame;
        for (int p : c.pieces) {
            Bytes buf(static_cast<size_t>(p));
            ASSERT_EQ(link.muxRead(buf, c.type), p) << "frame " << i;
            frame.insert(frame.end(), buf.begin(), buf.end());
        }
        ASSERT_EQ(frame, mixed.flood[size_t(i)]) << "frame " << i;
    }
    EXPECT_EQ(ring->used(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, SingleStreamUnreadChannel,
    ::testing::Values(UnreadCase{"Audio", false, 36, 2500, {320}},
                      UnreadCase{"AudioLowerBw", true, 36, 1500, {4, 4, 320}},
                      UnreadCase{"DataChannel", false, 40, 6000, {1460}},
                      UnreadCase{"SecondDisplay", false, 35, 1500, {3000}},
                      // A type the streamer should never send: nothing reads it.
                      UnreadCase{"ClientToStreamerType", false, 39, 1500, {64}}),
    [](const ::testing::TestParamInfo<UnreadCase>& p) { return std::string(p.param.name); });

struct StoppedReaderCase {
    const char* name;
    int type;
    bool readOnceFirst;  // else the reader is announced with attachReader
};

void PrintTo(const StoppedReaderCase& c, std::ostream* os) { *os << c.name; }

class SingleStreamStoppedReader : public ::testing::TestWithParam<StoppedReaderCase> {};

TEST_P(SingleStreamStoppedReader, FailsOnlyItsOwnChannelAndKeepsWhatItHeld) {
    const StoppedReaderCase& c = GetParam();
    Link link(false);
    ASSERT_TRUE(link.ok());
    link.mux->setReaderStallMs(200);
    ASSERT_TRUE(link.mux->startStream());
    if (c.readOnceFirst) {
        const Bytes opening = pattern(100, 7);
        ASSERT_TRUE(link.peerSendFrame(c.type, opening));
        Bytes buf(opening.size());
        ASSERT_EQ(link.muxRead(buf, c.type), int(buf.size()));
        ASSERT_EQ(buf, opening);
    } else {
        link.mux->attachReader(c.type);
    }
    const QByteArray line = "doReceiveStream: reader of streamtype " + QByteArray::number(c.type) +
                            " took nothing for 200 ms, channel closed";
    const int linesBefore = logCount(line.constData());

    // The reader now takes nothing while its channel gets more than its ring
    // holds; the other channels keep being read.
    const int held = veskSingleStream::ringNodeCount(c.type) - 1;
    const int frames = held + 500;
    const Mixed mixed(c.type, frames, 1500);
    ASSERT_TRUE(readVideoAndCommands(link, mixed));

    EXPECT_TRUE(link.mux->channelFailed(c.type));
    EXPECT_EQ(logCount(line.constData()), linesBefore + 1);
    auto ring = link.mux->GetSSBbyStreamType(c.type);
    EXPECT_EQ(ring->used(), held);
    // The readers may be done before the receive thread has taken the last
    // flood frames off the socket.
    testsupport::waitUntil([&] { return link.mux->droppedFrames(c.type) >= frames - held; }, 10000);
    EXPECT_EQ(link.mux->droppedFrames(c.type), frames - held);
    // Nothing it held was overwritten: the oldest unread node is the first
    // frame of the flood.
    std::atomic<bool> halt{false};
    ASSERT_GE(ring->acquireRead(halt), 1);
    EXPECT_TRUE(std::equal(mixed.flood[0].begin(), mixed.flood[0].end(), ring->readData()));
    // The owner learns of it from its next read; the stream itself goes on.
    Bytes buf(1500);
    EXPECT_EQ(link.muxRead(buf, c.type), 0);
    EXPECT_FALSE(link.mux->singleStreamError());
    EXPECT_EQ(link.owner.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(All, SingleStreamStoppedReader,
                         ::testing::Values(StoppedReaderCase{"AnnouncedControl", 33, false},
                                           StoppedReaderCase{"CommandAfterOneRead", 38, true},
                                           StoppedReaderCase{"DataAfterOneRead", 40, true}),
                         [](const ::testing::TestParamInfo<StoppedReaderCase>& p) { return std::string(p.param.name); });

// ---- Traffic in both directions, plain and TLS --------------------------------------

struct ChannelPlan {
    int type;
    int frames;
    int maxFrame;  // sizes vary from 1 up to this
    uint32_t seed;
};

std::vector<int> frameSizes(const ChannelPlan& p) {
    std::mt19937 rng(p.seed);
    std::vector<int> sizes(size_t(p.frames));
    for (auto& s : sizes) s = 1 + int(rng() % uint32_t(p.maxFrame));
    return sizes;
}

class SingleStreamTraffic : public ::testing::TestWithParam<bool> {};

TEST_P(SingleStreamTraffic, ConcurrentChannelsWithASlowReaderLoseNothing) {
    Link link(GetParam());
    ASSERT_TRUE(link.ok());

    // Streamer to client: the control ring (1024 nodes) gets far more than it
    // holds while its reader sleeps; video frames span many nodes.
    const std::vector<ChannelPlan> inbound = {
        {33, 3000, 1500, 21}, {34, 120, 65535, 22}, {38, 500, 64, 23}, {40, 400, 1460, 24}};
    // The readers are there from the start, as the session's receivers are.
    for (const auto& p : inbound) link.mux->attachReader(p.type);
    ASSERT_TRUE(link.mux->startStream());
    // Client to streamer, written by several threads at once.
    const std::vector<ChannelPlan> outbound = {{33, 2000, 12, 31}, {37, 800, 64, 32}, {39, 300, 20000, 33}};

    std::thread streamerWrites([&] {
        std::vector<std::vector<int>> sizes;
        std::vector<size_t> index(inbound.size()), offset(inbound.size());
        std::vector<Bytes> data;
        for (const auto& p : inbound) {
            sizes.push_back(frameSizes(p));
            size_t total = 0;
            for (int s : sizes.back()) total += size_t(s);
            data.push_back(pattern(total, p.seed));
        }
        // Interleave the channels frame by frame.
        for (bool more = true; more;) {
            more = false;
            for (size_t c = 0; c < inbound.size(); ++c) {
                if (index[c] == sizes[c].size()) continue;
                more = true;
                const int n = sizes[c][index[c]++];
                Bytes payload(data[c].begin() + long(offset[c]), data[c].begin() + long(offset[c]) + n);
                offset[c] += size_t(n);
                if (!link.peerSendFrame(inbound[c].type, payload)) return;
            }
        }
    });

    std::vector<Bytes> received(inbound.size());
    std::vector<std::thread> readers;
    for (size_t c = 0; c < inbound.size(); ++c) {
        readers.emplace_back([&, c] {
            if (inbound[c].type == 33) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int n : frameSizes(inbound[c])) {
                Bytes buf(static_cast<size_t>(n));
                if (link.muxRead(buf, inbound[c].type) != n) return;
                received[c].insert(received[c].end(), buf.begin(), buf.end());
            }
        });
    }

    std::vector<std::thread> writers;
    for (const auto& p : outbound) {
        writers.emplace_back([&, p] {
            const auto sizes = frameSizes(p);
            size_t total = 0;
            for (int s : sizes) total += size_t(s);
            const Bytes data = pattern(total, p.seed);
            size_t off = 0;
            for (int n : sizes) {
                if (link.mux->SingleStreamWrite(-1, data.data() + off, n, p.type) != n + 4) return;
                off += size_t(n);
            }
        });
    }
    std::vector<Bytes> sentOut(outbound.size());
    std::thread streamerReads([&] {
        size_t framesLeft = 0;
        for (const auto& p : outbound) framesLeft += size_t(p.frames);
        for (; framesLeft > 0; --framesLeft) {
            int type;
            Bytes payload;
            if (!link.peerReadFrame(type, payload)) return;
            for (size_t c = 0; c < outbound.size(); ++c)
                if (outbound[c].type == type) sentOut[c].insert(sentOut[c].end(), payload.begin(), payload.end());
        }
    });

    streamerWrites.join();
    for (auto& t : readers) t.join();
    for (auto& t : writers) t.join();
    streamerReads.join();

    for (size_t c = 0; c < inbound.size(); ++c) {
        size_t total = 0;
        for (int s : frameSizes(inbound[c])) total += size_t(s);
        EXPECT_TRUE(received[c] == pattern(total, inbound[c].seed)) << "inbound channel " << inbound[c].type;
    }
    for (size_t c = 0; c < outbound.size(); ++c) {
        size_t total = 0;
        for (int s : frameSizes(outbound[c])) total += size_t(s);
        EXPECT_TRUE(sentOut[c] == pattern(total, outbound[c].seed)) << "outbound channel " << outbound[c].type;
    }
    EXPECT_EQ(link.owner.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SingleStreamTraffic, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "Tls" : "Plain"); });

} // namespace
