// Hand-offs from a decoder thread to the main thread, and letting them go.

#include "session/FrameHandoff.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

using session::FrameHandoff;
using testsupport::waitUntil;

TEST(FrameHandoff, RunsOnTheMainThreadAndWaits) {
    FrameHandoff handoff;
    std::atomic<bool> onMain{false}, returned{false}, result{false};
    const auto mainId = std::this_thread::get_id();
    std::thread worker([&] {
        int value = 41;  // lives on the worker's stack: only valid while it waits
        result = handoff.run([&] {
            onMain = std::this_thread::get_id() == mainId;
            ++value;
        });
        returned = value == 42;
    });
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(result);
}

TEST(FrameHandoff, CloseReleasesAWaiterWhoseWorkHasNotRun) {
    // The main thread is busy (here: not running its event loop), as it is
    // while it tears a session down; the waiter must not hold that up.
    FrameHandoff handoff;
    std::atomic<bool> ran{false}, done{false}, result{true};
    std::thread worker([&] {
        result = handoff.run([&] { ran = true; });
        done = true;
    });
    // Give the worker time to queue its work and start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handoff.close();
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    // The queued work is skipped when the event loop gets to it later.
    waitUntil([] { return false; }, 50);
    EXPECT_FALSE(ran);

    // Closed: new work is refused at once; reopened: it runs again.
    EXPECT_FALSE(handoff.run([&] { ran = true; }));
    handoff.open();
    EXPECT_TRUE(handoff.run([&] { ran = true; }));  // on the main thread: inline
    EXPECT_TRUE(ran);
}
