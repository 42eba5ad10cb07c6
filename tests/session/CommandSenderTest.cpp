// The session's command sender, through the connection's named senders: a
// command channel that stops draining never holds up a caller, the queue
// stays bounded and the failure is reported; several threads sending at once
// each see their own messages leave in order.

#include "diagnostics/ConnectionLog.h"
#include "session/CommandMessage.h"
#include "session/veskConnection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace session;
using testsupport::waitUntil;

namespace {

// A connection whose command channel takes nothing until released: the
// writes wait as they would on a socket whose peer stopped reading. Released
// as dead, the waiting write fails the way a broken socket does (the stream
// error is raised, 0 returned).
class StalledCommandConnection : public veskConnection {
public:
    // reportedExtra is added to the count a write returns: the single-stream
    // transport counts its 4-byte frame header.
    explicit StalledCommandConnection(bool stalled, int reportedExtra = 0)
        : stalled_(stalled), reportedExtra_(reportedExtra) {}
    ~StalledCommandConnection() override {
        release(false);
        shutdownThreads();
        shutdownReceivers();
    }
    using veskConnection::startCommandSender;

    void release(bool alive) {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        alive_ = alive;
        cv_.notify_all();
    }
    int writeCalls() const { return calls_.load(); }
    std::vector<CommandMessage> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

protected:
    int writeData(int, const void* bytes, int size, int streamType) override {
        if (streamType != kStreamCommandOut || size != int(CommandMessage::kSize)) return 0;
        ++calls_;
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !stalled_; });
        if (!alive_) {
            lock.unlock();
            handleStreamError();
            return 0;
        }
        written_.push_back(CommandMessage::fromBytes({static_cast<const uint8_t*>(bytes), size_t(size)}));
        return size + reportedExtra_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stalled_;
    const int reportedExtra_;
    bool alive_ = true;
    std::atomic<int> calls_{0};
    std::vector<CommandMessage> written_;
};

// How often a line stands in the client's log.
int logCount(const QString& line) {
    const QString folder = diagnostics::ConnectionLog::getRootLog().logFolder();
    return int(QString::fromUtf8(testsupport::readFile(folder + "/" + diagnostics::ConnectionLog::kLogName))
                   .count(line));
}

const QString kFpsFail = "Connection: Command send FPS setting Fail";
const QString kCursorFail = "Connection: Command send cursor start/stop Fail";
const QString kNotDraining = "Connection: Command channel is not draining";
const QString kDropped = "Connection: Command channel failed, 256 queued messages dropped";

} // namespace

TEST(CommandSender, AStalledChannelNeverHoldsUpItsCallersAndItsFailureIsReported) {
    const int fpsFails = logCount(kFpsFail), cursorFails = logCount(kCursorFail);
    const int notDraining = logCount(kNotDraining), dropped = logCount(kDropped);
    auto connection = std::make_shared<StalledCommandConnection>(true);
    ASSERT_TRUE(connection->startCommandSender());

    ASSERT_EQ(connection->sendFps(20), 64);
    ASSERT_TRUE(waitUntil([&] { return connection->writeCalls() == 1; }, 5000));
    // The first write waits on the channel. Every later call returns while it
    // does (this test would hang otherwise), until the queue is full.
    const size_t extra = 20;
    size_t queued = 0;
    for (size_t i = 0; i < CommandSender::kMaxQueued + extra; ++i)
        queued += connection->sendSessionRequest(CommandMessage::kSwitchMonitor, uint32_t(i)) == 64;
    EXPECT_EQ(queued, CommandSender::kMaxQueued);
    EXPECT_EQ(connection->sendCursorHide(true), 0);
    EXPECT_EQ(connection->sendDisconnect(), 0);  // no command socket: nobody to tell
    EXPECT_EQ(connection->writeCalls(), 1);
    EXPECT_EQ(connection->commandSender().dropped(), extra + 1);
    EXPECT_FALSE(connection->commandSender().failed());
    // A full queue is reported once, and each refused sender says what failed.
    EXPECT_TRUE(waitUntil([&] { return logCount(kNotDraining) == notDraining + 1; }, 5000));
    EXPECT_EQ(logCount(kCursorFail), cursorFails + 1);

    // The channel dies under the waiting write: that message's failure and the
    // dropped queue are reported, the session's stream error is raised, and
    // nothing more is written or queued.
    connection->release(false);
    ASSERT_TRUE(waitUntil([&] { return logCount(kDropped) == dropped + 1; }, 5000));
    EXPECT_TRUE(connection->commandSender().failed());
    EXPECT_TRUE(connection->streamError());
    EXPECT_EQ(logCount(kFpsFail), fpsFails + 1);
    EXPECT_EQ(connection->commandSender().dropped(), extra + 1 + CommandSender::kMaxQueued);
    EXPECT_EQ(connection->sendFps(8), 0);
    EXPECT_EQ(logCount(kFpsFail), fpsFails + 2);
    EXPECT_EQ(connection->writeCalls(), 1);
    EXPECT_TRUE(connection->written().empty());
    EXPECT_EQ(logCount(kNotDraining), notDraining + 1);
}

// On a socket per channel and on the single-stream transport (whose write
// count includes the frame header).
TEST(CommandSender, MessagesFromSeveralThreadsLeaveInEachCallersOrder) {
    for (const int reportedExtra : {0, 4}) {
        SCOPED_TRACE(reportedExtra);
        auto connection = std::make_shared<StalledCommandConnection>(false, reportedExtra);
        ASSERT_TRUE(connection->startCommandSender());
        // Fewer than the queue holds, so none is refused however the threads run.
        constexpr int kThreads = 4;
        constexpr int kEach = 60;
        static_assert(size_t(kThreads * kEach) < CommandSender::kMaxQueued);
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Each caller uses its own sub-code and counts in the value.
                    if (connection->sendSessionRequest(uint32_t(100 + t), uint32_t(i)) != 64) ++refused;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(refused.load(), 0);
        ASSERT_TRUE(waitUntil([&] { return connection->written().size() == size_t(kThreads * kEach); }, 10000));

        std::vector<std::vector<uint32_t>> seen(kThreads);
        for (const CommandMessage& m : connection->written()) {
            ASSERT_EQ(m.type(), CommandMessage::kSessionRequest);
            const uint32_t caller = m.u32(4) - 100;
            ASSERT_LT(caller, uint32_t(kThreads));
            seen[caller].push_back(m.u32(8));
        }
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[size_t(t)].size(), size_t(kEach)) << t;
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[size_t(t)][size_t(i)], uint32_t(i)) << "caller " << t;
        }
        EXPECT_EQ(connection->commandSender().written(), size_t(kThreads * kEach));
        EXPECT_EQ(connection->commandSender().dropped(), 0u);
        EXPECT_FALSE(connection->commandSender().failed());
    }
}
