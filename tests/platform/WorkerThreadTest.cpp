/*
 * Tests platform::WorkerThread and its helpers from the outside. A start runs the body on a new
 * thread under the given name, and a second start is refused while a run lasts. Cancel only sets
 * the flag handed to the body, so a body that ignores the flag keeps running past a bounded wait.
 * A thread can be started again once join has returned.
 */
#include "platform/WorkerThread.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

using platform::WorkerThread;

TEST(WorkerThread, RunsNamedAndStopsOnCancel) {
    WorkerThread t;
    std::atomic<pid_t> tid{0};
    ASSERT_TRUE(t.start("veskConnection - Setup thread", [&](const std::atomic<bool>& cancelled) {
        // The kernel thread id is needed to find this thread's entry under /proc/self/task; the
        // loop below waits for it to be set.
        tid = pid_t(syscall(SYS_gettid));
        while (!cancelled) QThread::msleep(1);
    }));
    while (!tid) QThread::msleep(1);
    EXPECT_TRUE(t.isExecuting());
    const QByteArray comm = [&] {
        QFile f(QString("/proc/self/task/%1/comm").arg(tid.load()));
        f.open(QIODevice::ReadOnly);
        QByteArray c = f.readAll();
        if (c.endsWith('\n')) c.chop(1);
        return c;
    }();
    EXPECT_EQ(comm, QByteArray("veskConnection ")) << "Linux keeps 15 characters of the name";

    // The first body is still looping because it has not been cancelled, so the refusal comes from
    // the running thread.
    EXPECT_FALSE(t.start("again", [](const std::atomic<bool>&) {})) << "one run at a time";
    t.cancel();
    EXPECT_TRUE(platform::waitForThreadEnd(&t, 3.0));
    EXPECT_FALSE(t.isExecuting());
}

TEST(WorkerThread, BoundedWaitGivesUpOnAStuckThread) {
    std::atomic<bool> release{false};
    WorkerThread t;
    ASSERT_TRUE(t.start("stuck", [&](const std::atomic<bool>&) {
        while (!release) QThread::msleep(1);  // ignores its cancel flag
    }));
    t.cancel();
    // The body ignores the flag, so the 0.2-second wait must run out and return false.
    EXPECT_FALSE(platform::waitForThreadEnd(&t, 0.2));
    EXPECT_TRUE(t.isExecuting());
    release = true;
    EXPECT_TRUE(platform::waitForThreadEnd(&t, 5.0));
    // A null thread counts as already ended.
    EXPECT_TRUE(platform::waitForThreadEnd(nullptr, 1.0));
}

TEST(WorkerThread, CanBeRestartedAfterItEnded) {
    WorkerThread t;
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.start("again", [&](const std::atomic<bool>&) { ++runs; }));
        // Each join has to finish before the next start; otherwise that start would be refused.
        ASSERT_TRUE(t.join(5.0));
    }
    EXPECT_EQ(runs.load(), 3);
}

TEST(WorkerThread, BackgroundRunnerRuns) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(platform::runInBackground([&] { ran = true; }, "background", 0.1));
    // Polls for at most about 5000 ms in 1 ms sleeps.
    for (int i = 0; i < 5000 && !ran; ++i) QThread::msleep(1);
    EXPECT_TRUE(ran);
}
