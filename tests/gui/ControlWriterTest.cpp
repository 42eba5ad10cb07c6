// The session window's control-packet writer and its remembered state.

#include "platform/LogSecrets.h"
#include "platform/Preferences.h"
#include "sessionwindow/ControlWriter.h"
#include "sessionwindow/StreamWindowState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using sessionwindow::ControlWriter;
using sessionwindow::StreamWindowState;
using testsupport::waitUntil;

namespace {

// A channel that stops reading until released, and records what it got.
struct StalledChannel {
    // Guards released and got; cv wakes every write blocked on released once release() sets it.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    // Call numbers start at 0, so the default -1 matches no call and every write succeeds.
    int failAt = -1;  // this write (0-based) fails
    std::vector<QByteArray> got;
    // Atomic and bumped before the lock is taken, so a test can see that a write has begun while
    // that write is still blocked waiting for release().
    std::atomic<int> calls{0};

    // Runs on the writer's thread. It takes its call number, blocks until release(), and then
    // either returns -1 for the call numbered failAt or keeps a copy of the bytes and reports the
    // whole size as written.
    int write(const void* bytes, int size) {
        const int call = calls++;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
        if (call == failAt) return -1;
        got.emplace_back(static_cast<const char*>(bytes), size);
        return size;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    // Reads under the mutex because write() appends to got from the writer's thread.
    size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

// Twelve bytes all equal to i, so packets compare by content: packet(5) is twelve bytes of value
// 5.
QByteArray packet(int i) { return QByteArray(12, char(i)); }

} // namespace

TEST(ControlWriter, QueuesWithoutWaitingForAStalledChannelAndKeepsOrder) {
    StalledChannel channel;
    ControlWriter writer;
    ASSERT_TRUE(writer.start([&](const void* b, int n) { return channel.write(b, n); }));
    // The channel takes nothing, yet every enqueue returns at once.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.enqueue(packet(i).constData(), 12));
    // Once the first call has begun, the writer thread is stuck inside it holding packet 0. The
    // enqueues above had already returned, so they did not wait for the channel.
    ASSERT_TRUE(waitUntil([&] { return channel.calls.load() == 1; }, 5000));
    channel.release();
    ASSERT_TRUE(waitUntil([&] { return channel.count() == 100; }, 10000));
    // Packet i carries byte i, so any loss or reordering shows as a mismatch at the first wrong
    // index.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(channel.got[size_t(i)], packet(i)) << i;
    EXPECT_EQ(writer.written(), 100u);
    writer.stop();
}

TEST(ControlWriter, BoundedQueueAndFailedWriteDropInsteadOfGrowing) {
    StalledChannel channel;
    // The first write, the one already in progress while the queue is filled, will report failure.
    channel.failAt = 0;
    ControlWriter writer;
    ASSERT_TRUE(writer.start([&](const void* b, int n) { return channel.write(b, n); }));
    ASSERT_TRUE(writer.enqueue(packet(0).constData(), 12));
    // Packet 0 is now held by the blocked write and not by the queue. The queue therefore starts
    // empty, and exactly kMaxQueued of the kMaxQueued + 10 further packets fit.
    ASSERT_TRUE(waitUntil([&] { return channel.calls.load() == 1; }, 5000));
    size_t accepted = 0;
    // enqueue's bool adds as 0 or 1, counting accepted packets; the last 10 are refused because
    // the queue is full.
    for (size_t i = 0; i < ControlWriter::kMaxQueued + 10; ++i) accepted += writer.enqueue(packet(1).constData(), 12);
    EXPECT_EQ(accepted, ControlWriter::kMaxQueued);
    channel.release();
    // Once released, call 0 returns -1 and the writer turns failed. The zero count and the single
    // call below show that the queued packets were dropped, not written.
    ASSERT_TRUE(waitUntil([&] { return writer.failed(); }, 5000));
    EXPECT_FALSE(writer.enqueue(packet(2).constData(), 12));
    EXPECT_EQ(channel.count(), 0u);
    EXPECT_EQ(channel.calls.load(), 1) << "packets written after the channel failed";
    writer.stop();
}

TEST(ControlWriter, StopEndsAnIdleThreadAndRefusesLaterPackets) {
    ControlWriter writer;
    std::atomic<int> writes{0};
    ASSERT_TRUE(writer.start([&](const void*, int n) { ++writes; return n; }));
    // A null pointer and a zero size are both refused before anything is queued, so the callback
    // counter stays at 0 through stop().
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

TEST(StreamWindowState, MonitorWindowsKeepTheirOwnModeButShareGlobalKeys) {
    StreamWindowState session(QStringLiteral("K"));
    StreamWindowState monitor(QStringLiteral("K"), 3);
    EXPECT_EQ(monitor.stateKey(), QStringLiteral("K_3"));
    EXPECT_EQ(session.value("ViewSizeOption", 1), 1);

    monitor.setValue("ViewSizeOption", 0);
    monitor.setValue("FpsLevel", 2, true);
    EXPECT_EQ(monitor.value("ViewSizeOption", 1), 0);
    EXPECT_EQ(session.value("ViewSizeOption", 1), 1);
    EXPECT_EQ(session.value("FpsLevel", 1), 2);
    EXPECT_EQ(StreamWindowState(QStringLiteral("other")).value("FpsLevel", 1), 1);

    const QVariantMap all = platform::Preferences::shared().value(StreamWindowState::kPreferenceKey).toMap();
    EXPECT_EQ(all.value("K_3").toMap().value("ViewSizeOption").toInt(), 0);
    EXPECT_EQ(all.value("K").toMap().value("FpsLevel").toInt(), 2);
}

// The preferences file keeps no token: a shared computer's key is stored as
// its digest, other keys as they are.
TEST(StreamWindowState, AKeyThatCarriesATokenIsStoredAsItsDigest) {
    const QString token = QStringLiteral("shared-token-5521ab");
    platform::secrets::remember(token);
    StreamWindowState shared(token + "_chat");
    StreamWindowState monitor(token, 2);
    StreamWindowState plain(QStringLiteral("U-77"));
    shared.setValue("WindowWidth", 900);
    shared.setValue("FpsLevel", 3, true);
    monitor.setValue("ViewSizeOption", 0);
    plain.setValue("WindowWidth", 700);

    EXPECT_EQ(shared.stateKey(), platform::secrets::digest(token + "_chat"));
    EXPECT_EQ(monitor.stateKey(), platform::secrets::digest(token) + "_2");
    EXPECT_EQ(plain.stateKey(), "U-77");
    // Read back through a new object, as the next session's window does.
    EXPECT_EQ(StreamWindowState(token + "_chat").value("WindowWidth", 0), 900);
    EXPECT_EQ(StreamWindowState(token + "_chat").value("FpsLevel", 0, true), 3);
    EXPECT_EQ(StreamWindowState(token, 2).value("ViewSizeOption", 1), 0);
    EXPECT_EQ(StreamWindowState(QStringLiteral("U-77")).value("WindowWidth", 0), 700);

    const QVariantMap all = platform::Preferences::shared().value(StreamWindowState::kPreferenceKey).toMap();
    EXPECT_TRUE(all.contains("U-77"));
    for (const QString& key : all.keys()) EXPECT_FALSE(key.contains(token)) << key.toStdString();
    platform::Preferences::shared().sync();
    EXPECT_FALSE(testsupport::readFile(platform::Preferences::shared().fileName()).contains(token.toUtf8()));
}

TEST(StreamWindowState, DamagedStoredValuesReadAsDefaults) {
    auto& prefs = platform::Preferences::shared();
    const QVariant damaged[] = {QVariant(QStringLiteral("not a dictionary")),
                                QVariant(QVariantMap{{"K", QStringLiteral("text")}}),
                                QVariant(QVariantMap{{"K", QVariantMap{{"WindowWidth", QStringLiteral("wide")}}}})};
    for (const QVariant& v : damaged) {
        prefs.setValue(StreamWindowState::kPreferenceKey, v);
        StreamWindowState state(QStringLiteral("K"));
        EXPECT_EQ(state.value("WindowWidth", 1024), 1024);
        // A save repairs the dictionary rather than failing.
        state.setValue("WindowWidth", 800);
        EXPECT_EQ(state.value("WindowWidth", 1024), 800);
    }
}
