#include "platform/MainThread.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform;

TEST(MainThread, WaitingCallOnTheMainThreadRunsInline) {
    ASSERT_TRUE(isMainThread());
    bool ran = false;
    EXPECT_TRUE(runOnMain([&] { ran = true; }, true));
    EXPECT_TRUE(ran);
}

TEST(MainThread, WorkerHandsOffAndWaits) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        bool ok = runOnMain([&] { ranOnMain = isMainThread(); }, true);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(ranOnMain) << "a waiting call returns only after the work ran";
        returned = true;
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(MainThread, DelayedCallRunsOnMain) {
    std::atomic<bool> ran{false};
    std::thread([&] { runOnMainAfter(20, [&] { ran = isMainThread(); }); }).join();
    EXPECT_TRUE(testsupport::waitUntil([&] { return ran.load(); }, 5000));
}

// A worker blocked in a hand-off while the main thread shuts down and joins it
// must be released instead of deadlocking.
TEST(MainThread, ShutdownReleasesWaitingWorkers) {
    std::atomic<bool> started{false};
    std::atomic<int> result{-1};
    std::atomic<bool> workRan{false};
    std::thread worker([&] {
        started = true;
        result = runOnMain([&] { workRan = true; }, true) ? 1 : 0;
    });
    while (!started) QThread::msleep(1);
    QThread::msleep(20);  // the hand-off is queued; the main loop does not run it
    beginShutdown();
    worker.join();  // would hang forever without the release
    EXPECT_EQ(result.load(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(workRan) << "work queued before shut-down is dropped, not run late";
    EXPECT_FALSE(runOnMain([] {}, true) && !isMainThread());
    resetShutdownForTesting();
}
