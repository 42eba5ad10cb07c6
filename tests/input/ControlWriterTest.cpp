// The control-packet writer: queues without waiting for the channel, keeps
// order, stays bounded and stops cleanly.

#include "input/ControlWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using input::ControlWriter;
using testsupport::waitUntil;

namespace {

// A channel that stops reading until released, and records what it got.
struct StalledChannel {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int failAt = -1;  // this write (0-based) fails
    std::vector<QByteArray> got;
    std::atomic<int> calls{0};

    int write(const void* bytes, int size) {
        const int call = calls++;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
        if (call == failAt) return 0;  // as the connection reports a failed write
        got.emplace_back(static_cast<const char*>(bytes), size);
        return size;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

QByteArray packet(int i) { return QByteArray(12, char(i)); }

} // namespace

TEST(ControlWriter, QueuesWithoutWaitingForAStalledChannelAndKeepsOrder) {
    StalledChannel channel;
    ControlWriter writer;
    ASSERT_TRUE(writer.start([&](const void* b, int n) { return channel.write(b, n); }));
    // The channel takes nothing, yet every enqueue returns at once.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.enqueue(packet(i).constData(), 12));
    ASSERT_TRUE(waitUntil([&] { return channel.calls.load() == 1; }, 5000));
    channel.release();
    ASSERT_TRUE(waitUntil([&] { return channel.count() == 100; }, 10000));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(channel.got[size_t(i)], packet(i)) << i;
    EXPECT_EQ(writer.written(), 100u);
    writer.stop();
}

TEST(ControlWriter, BoundedQueueAndFailedWriteDropInsteadOfGrowing) {
    StalledChannel channel;
    channel.failAt = 0;
    ControlWriter writer;
    ASSERT_TRUE(writer.start([&](const void* b, int n) { return channel.write(b, n); }));
    ASSERT_TRUE(writer.enqueue(packet(0).constData(), 12));
    ASSERT_TRUE(waitUntil([&] { return channel.calls.load() == 1; }, 5000));
    size_t accepted = 0;
    for (size_t i = 0; i < ControlWriter::kMaxQueued + 10; ++i) accepted += writer.enqueue(packet(1).constData(), 12);
    EXPECT_EQ(accepted, ControlWriter::kMaxQueued);
    channel.release();
    ASSERT_TRUE(waitUntil([&] { return writer.failed(); }, 5000));
    EXPECT_FALSE(writer.enqueue(packet(2).constData(), 12));
    EXPECT_EQ(channel.count(), 0u);
    EXPECT_EQ(channel.calls.load(), 1) << "packets written after the channel failed";
    writer.stop();
}

// The connection's channel writes return the bytes they took; on the
// single-stream transport that count includes the multiplexer's 4-byte frame
// header. Only 0 is a failure.
TEST(ControlWriter, ACountThatIncludesTheFrameHeaderIsNotAFailure) {
    std::mutex mutex;
    std::vector<QByteArray> got;
    ControlWriter writer;
    ASSERT_TRUE(writer.start([&](const void* b, int n) {
        std::lock_guard lock(mutex);
        got.emplace_back(static_cast<const char*>(b), n);
        return n + 4;
    }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.enqueue(packet(i).constData(), 12));
    ASSERT_TRUE(waitUntil([&] { return writer.written() == 10 || writer.failed(); }, 5000));
    EXPECT_FALSE(writer.failed());
    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[size_t(i)], packet(i)) << i;
    writer.stop();
}

TEST(ControlWriter, StopEndsAnIdleThreadAndRefusesLaterPackets) {
    ControlWriter writer;
    std::atomic<int> writes{0};
    ASSERT_TRUE(writer.start([&](const void*, int n) { ++writes; return n; }));
    EXPECT_FALSE(writer.enqueue(nullptr, 12));
    EXPECT_FALSE(writer.enqueue(packet(0).constData(), 0));
    writer.stop();
    EXPECT_FALSE(writer.enqueue(packet(0).constData(), 12));
    EXPECT_EQ(writes.load(), 0);
    // Startable again for the next session.
    ASSERT_TRUE(writer.start([&](const void*, int n) { ++writes; return n; }));
    ASSERT_TRUE(writer.enqueue(packet(0).constData(), 12));
    EXPECT_TRUE(waitUntil([&] { return writes.load() == 1; }, 5000));
}

