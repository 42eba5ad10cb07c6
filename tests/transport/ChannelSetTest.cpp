// The two channel sets a session can run on, one socket per channel and the
// multiplexer's sub-streams, under one table of cases: the connection above
// them must not be able to tell them apart (apart from the write count and
// the multiplexer's lack of read time-outs, which the table states).
#include "transport/MuxChannelSet.h"
#include "transport/SocketChannelSet.h"
#include "transport/StreamSocket.h"
#include "transport/TlsTestSupport.h"
#include "transport/veskSingleStream.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace transport;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The multiplexer's owner for the tests: it only counts the stream errors raised and turns both
// optional features off.
class CountingOwner : public SingleStreamOwner {
public:
    void raiseStreamError() override { ++errors; }
    bool enableLowerBW() const override { return false; }
    bool enableMultiVideoStream() const override { return false; }
    // Atomic because the multiplexer's receive thread raises errors while the test thread reads
    // the count.
    std::atomic<int> errors{0};
};

// The session's side (a channel set) and the streamer's raw side of it.
class Rig {
public:
    virtual ~Rig() = default;
    virtual ChannelSet& set() = 0;
    // The streamer sends one piece on a channel (the multiplexer: one frame).
    virtual bool peerSend(int type, const Bytes& piece) = 0;
    // What the streamer receives on a channel for n payload bytes.
    virtual Bytes peerReceive(int type, int n) = 0;
    // The streamer goes away.
    virtual void peerClose() = 0;
    // The count a successful write of n bytes returns.
    virtual int writeCount(int n) const = 0;
    // False when a blocked read waits for data or a failure with no time limit.
    virtual bool readsTimeOut() const = 0;
};

// The seven channel types that get a socket of their own; the second video channel is only shared
// with the first.
constexpr int kTypes[] = {kStreamControl, kStreamVideo0, kStreamAudio,     kStreamCommandOut,
                          kStreamCommandIn, kStreamDataOut, kStreamDataIn};

class SocketRig : public Rig {
public:
    SocketRig() {
        for (const int type : kTypes) {
            int fds[2];
            // On a failed socketpair the constructor stops, and the remaining types stay without a
            // socket.
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
            // The set takes one end of the pair and the rig keeps the other as the streamer's
            // side.
            set_.adopt(type, fds[0]);
            peers_[type] = fds[1];
        }
        // The second display's video runs on the first one's socket, so the case that asks for its
        // channel finds one.
        set_.share(kStreamVideo1, kStreamVideo0);
    }
    ~SocketRig() override { peerClose(); }
    ChannelSet& set() override { return set_; }
    bool peerSend(int type, const Bytes& piece) override {
        return StreamWrite(peers_.at(type), piece.data(), int(piece.size()), 10) == int(piece.size());
    }
    Bytes peerReceive(int type, int n) override {
        Bytes out(static_cast<size_t>(n));
        // A short read gives an empty result, which never equals the non-empty messages the cases
        // expect.
        if (StreamRead(peers_.at(type), out.data(), n, 10) != n) return {};
        return out;
    }
    void peerClose() override {
        // std::exchange marks each end as closed, so the destructor's call after a case's own
        // peerClose closes nothing twice.
        for (auto& [type, fd] : peers_)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    // Direct sockets count only the payload bytes written.
    int writeCount(int n) const override { return n; }
    bool readsTimeOut() const override { return true; }

private:
    SocketChannelSet set_;
    std::map<int, int> peers_;
};

class MuxRig : public Rig {
public:
    MuxRig() {
        // One socket pair carries every channel: the client end goes to the multiplexer and the
        // server end acts as the streamer.
        auto pair = testsupport::makeSocketPair(false);
        if (!pair.client) return;
        peer_ = std::move(pair.server);
        auto mux = std::make_shared<veskSingleStream>(&owner_);
        mux->adoptSocket(std::move(pair.client));
        set_ = std::make_unique<MuxChannelSet>(std::move(mux));
        // When start fails, makeRig returns null and the test stops on its assertion.
        started_ = set_->start();
    }
    ~MuxRig() override { set_.reset(); }
    bool ok() const { return started_; }
    ChannelSet& set() override { return *set_; }
    bool peerSend(int type, const Bytes& piece) override {
        // Frame layout: type, a zero byte, length low byte, length high byte, then the payload; a
        // 4-byte piece on type t goes out as [t, 0, 4, 0] followed by its 4 bytes.
        Bytes f(4 + piece.size());
        f[0] = uint8_t(type);
        f[2] = uint8_t(piece.size() & 0xff);
        f[3] = uint8_t(piece.size() >> 8);
        std::copy(piece.begin(), piece.end(), f.begin() + 4);
        return peer_->send(f.data(), int(f.size()), 10) == int(f.size());
    }
    Bytes peerReceive(int type, int n) override {
        uint8_t h[4];
        // The header must name exactly this channel and this payload length; anything else gives
        // an empty result.
        if (peer_->receive(h, 4, 10) != 4 || h[0] != type || (h[2] | h[3] << 8) != n) return {};
        Bytes out(static_cast<size_t>(n));
        if (peer_->receive(out.data(), n, 10) != n) return {};
        return out;
    }
    void peerClose() override { peer_->close(); }
    // The multiplexer's write count includes its 4-byte frame header, so writing 64 bytes returns
    // 68.
    int writeCount(int n) const override { return n + 4; }
    bool readsTimeOut() const override { return false; }
    int errors() const { return owner_.errors.load(); }

private:
    // Declared before set_, so it is destroyed after it; the destructor also resets set_ first.
    CountingOwner owner_;  // outlives the set
    std::unique_ptr<SecureSocket> peer_;
    std::unique_ptr<MuxChannelSet> set_;
    bool started_ = false;
};

std::unique_ptr<Rig> makeRig(bool mux) {
    if (!mux) return std::make_unique<SocketRig>();
    auto rig = std::make_unique<MuxRig>();
    if (!rig->ok()) return nullptr;
    return rig;
}

// A read on its own thread, so that the test can act while it waits.
std::future<int> readLater(Channel* ch, Bytes& into, int timeoutSeconds) {
    // Runs on its own thread; into is captured by reference and must outlive the future, whose
    // destructor waits for the read to end.
    return std::async(std::launch::async,
                      [ch, &into, timeoutSeconds] { return ch->read(into.data(), int(into.size()), timeoutSeconds); });
}

// The reader has certainly entered its wait (no assertion hangs on it).
void letReaderBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

struct Case {
    const char* name;
    std::function<void(Rig&)> run;
};

// Each case receives a new rig, and the test hangs it up and closes it afterwards.
const Case kCases[] = {
    {"an exact read gathers the bytes of several short writes",
     [](Rig& rig) {
         Channel* ch = rig.set().channel(kStreamCommandIn);
         ASSERT_NE(ch, nullptr);
         Bytes got(10);
         // Four bytes are queued before the read starts and six arrive while it waits; the read
         // returns only once all ten are in.
         ASSERT_TRUE(rig.peerSend(kStreamCommandIn, bytes("abcd")));
         auto pending = readLater(ch, got, 10);
         letReaderBlock();
         ASSERT_TRUE(rig.peerSend(kStreamCommandIn, bytes("ef")));
         ASSERT_TRUE(rig.peerSend(kStreamCommandIn, bytes("ghij")));
         EXPECT_EQ(pending.get(), 10);
         EXPECT_EQ(got, bytes("abcdefghij"));
     }},
    {"channels keep their bytes apart",
     [](Rig& rig) {
         // Data is sent before control but control is read first, so the order across channels
         // does not matter.
         ASSERT_TRUE(rig.peerSend(kStreamDataIn, bytes("data")));
         ASSERT_TRUE(rig.peerSend(kStreamControl, bytes("ctl!")));
         Bytes a(4), b(4);
         EXPECT_EQ(rig.set().channel(kStreamControl)->read(a.data(), 4, 10), 4);
         EXPECT_EQ(rig.set().channel(kStreamDataIn)->read(b.data(), 4, 10), 4);
         EXPECT_EQ(a, bytes("ctl!"));
         EXPECT_EQ(b, bytes("data"));
     }},
    {"a write reaches the streamer whole and counts as the transport counts it",
     [](Rig& rig) {
         const Bytes message = bytes(std::string(64, 'm'));
         // Timeout of 15 s; the value returned is compared against the rig's count, not the raw
         // 64.
         EXPECT_EQ(rig.set().channel(kStreamCommandOut)->write(message.data(), 64, 15), rig.writeCount(64));
         EXPECT_EQ(rig.peerReceive(kStreamCommandOut, 64), message);
     }},
    {"the second display's video has a channel",
     [](Rig& rig) { EXPECT_NE(rig.set().channel(kStreamVideo1), nullptr); }},
    {"a read on a quiet channel times out where the transport has read time-outs",
     [](Rig& rig) {
         if (!rig.readsTimeOut()) return;  // the multiplexer's readers wait for data or a failure
         Bytes got(4);
         // A 1-second limit on a channel that gets nothing returns 0.
         EXPECT_EQ(rig.set().channel(kStreamAudio)->read(got.data(), 4, 1), 0);
     }},
    {"shutting a channel down wakes its blocked reader and refuses its writes",
     [](Rig& rig) {
         Channel* ch = rig.set().channel(kStreamControl);
         Bytes got(12);
         // A timeout of -1 waits with no limit, so only the shutdown can end this read.
         auto pending = readLater(ch, got, -1);
         letReaderBlock();
         ch->shutdown();
         EXPECT_EQ(pending.get(), 0);
         // After the shutdown both writes and further reads return 0.
         EXPECT_EQ(ch->write(got.data(), 12, 75), 0);
         EXPECT_EQ(ch->read(got.data(), 12, 75), 0);
     }},
    {"shutting one channel down leaves the others working",
     [](Rig& rig) {
         rig.set().channel(kStreamControl)->shutdown();
         const Bytes token = bytes("tokn");
         EXPECT_EQ(rig.set().channel(kStreamVideo0)->write(token.data(), 4, 75), rig.writeCount(4));
         EXPECT_EQ(rig.peerReceive(kStreamVideo0, 4), token);
         ASSERT_TRUE(rig.peerSend(kStreamVideo0, bytes("size")));
         Bytes got(4);
         // The video channel still reads with no limit after control was shut down.
         EXPECT_EQ(rig.set().channel(kStreamVideo0)->read(got.data(), 4, -1), 4);
         EXPECT_EQ(got, bytes("size"));
     }},
    {"hanging the set up wakes every blocked reader",
     [](Rig& rig) {
         // Two channels with different read sizes both block until the hang-up.
         Bytes a(4), b(1460);
         auto video = readLater(rig.set().channel(kStreamVideo0), a, -1);
         auto data = readLater(rig.set().channel(kStreamDataIn), b, -1);
         letReaderBlock();
         // One hang-up of the set must end reads on every channel, not only one.
         rig.set().hangUp();
         EXPECT_EQ(video.get(), 0);
         EXPECT_EQ(data.get(), 0);
     }},
    {"the streamer going away fails a blocked read",
     [](Rig& rig) {
         Bytes got(8);
         // Four of the eight requested bytes arrive before the close, yet the read returns 0
         // rather than the 4 bytes it got.
         ASSERT_TRUE(rig.peerSend(kStreamCommandIn, bytes("half")));
         auto pending = readLater(rig.set().channel(kStreamCommandIn), got, -1);
         letReaderBlock();
         rig.peerClose();
         EXPECT_EQ(pending.get(), 0);
     }},
};

class ChannelSetCases : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelSetCases, BehaveAlike) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto rig = makeRig(GetParam());
        ASSERT_NE(rig, nullptr);
        c.run(*rig);
        // Hang-up and close after each case end any read still blocked before the next case builds
        // a fresh rig.
        rig->set().hangUp();
        rig->set().close();
    }
}

// The parameter picks the rig: false for one socket per channel, true for the multiplexer.
INSTANTIATE_TEST_SUITE_P(Transports, ChannelSetCases, ::testing::Values(false, true),
                         [](const auto& param) { return std::string(param.param ? "Multiplexer" : "Sockets"); });

// ---- What only one kind has -------------------------------------------------------------

TEST(SocketChannelSet, ASocketOfferedAfterTheHangUpIsClosedNotKept) {
    // No shared activity clock is passed here.
    SocketChannelSet set;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    set.hangUp();
    // After a hang-up the set refuses the socket and closes it itself, so the caller must not
    // reuse fds[0].
    EXPECT_FALSE(set.adopt(kStreamControl, fds[0]));
    EXPECT_EQ(set.channel(kStreamControl), nullptr);
    // Our end is closed: the peer reads the end of the stream.
    char c;
    // A read of 0 on the other end shows that fds[0] was closed.
    EXPECT_EQ(::read(fds[1], &c, 1), 0);
    ::close(fds[1]);
}

TEST(SocketChannelSet, BytesOfAnyChannelMoveTheSharedActivityClock) {
    // Starts at 0, so any value above 0 after the read shows the set moved it.
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    SocketChannelSet set(clock);
    int control[2], command[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, command), 0);
    ASSERT_TRUE(set.adopt(kStreamControl, control[0]));
    ASSERT_TRUE(set.adopt(kStreamCommandIn, command[0]));
    // Bytes on the control channel move the shared clock the command
    // channel's time-out counts from.
    ASSERT_EQ(::write(control[1], "x", 1), 1);
    char c;
    // One byte read on control, the only channel that sees traffic, must already move the clock.
    ASSERT_EQ(set.channel(kStreamControl)->read(&c, 1, 5), 1);
    EXPECT_GT(clock->load(), 0);
    ::close(control[1]);
    ::close(command[1]);
}

TEST(MuxChannelSet, ClosingForgetsTheOwnerSoAStopIsNoStreamError) {
    CountingOwner owner;
    auto pair = testsupport::makeSocketPair(false);
    ASSERT_TRUE(pair.client);
    auto mux = std::make_shared<veskSingleStream>(&owner);
    mux->adoptSocket(std::move(pair.client));
    MuxChannelSet set(mux);
    ASSERT_TRUE(set.start());
    // While started, each channel maps to a descriptor; after close it reports -1.
    EXPECT_GT(set.socketOf(kStreamAudio), 0);
    set.hangUp();
    set.close();
    EXPECT_EQ(set.socketOf(kStreamAudio), -1);
    // A session stop: the receive thread's failed read after the hang-up is
    // not reported to the connection.
    EXPECT_EQ(owner.errors.load(), 0);
    // A closed set cannot be started again.
    EXPECT_FALSE(set.start());
}

} // namespace
