// The idle disconnect's count, warning and end, with counted seconds of a
// few milliseconds.

#include "sessionwindow/SessionIdleTimer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

using sessionwindow::SessionIdleTimer;
using testsupport::waitUntil;

namespace {

// Each counted second lasts 1 ms. `asked` counts how often the limit is read; the limit is read
// again while running, so changing `limit` later takes effect. Each warning records its minutes
// and the idle seconds at that moment.
struct IdleFixture : ::testing::Test {
    IdleFixture() {
        idle.setSecondLength(1);
        idle.setLimitProvider([this] {
            ++asked;
            return limit;
        });
        QObject::connect(&idle, &SessionIdleTimer::warn, [this](int minutes) {
            warnings.push_back(minutes);
            secondsAtWarning = idle.sessionIdelSeconds();
        });
        QObject::connect(&idle, &SessionIdleTimer::expired, [this] { ++expiries; });
    }

    SessionIdleTimer idle;
    int limit = 600;
    int asked = 0;
    std::vector<int> warnings;
    int secondsAtWarning = -1;
    int expiries = 0;
};

} // namespace

// With a limit of 600, the warning comes at second 590, ten before the limit, and reports 10
// minutes. After expiry the timer neither counts nor warns.
TEST_F(IdleFixture, WarnsTenSecondsBeforeTheLimitThenExpires) {
    idle.resetSessionIdelTimer();
    ASSERT_TRUE(waitUntil([&] { return expiries == 1; }, 20000));
    EXPECT_EQ(warnings, std::vector<int>{10});
    EXPECT_EQ(secondsAtWarning, 590);
    EXPECT_FALSE(idle.isCounting());
    EXPECT_FALSE(idle.isWarning());
}

TEST_F(IdleFixture, WarningMinutes) {
    const struct {
        int limit, minutes;
    } cases[] = {{600, 10}, {50, 1}, {49, 0}, {3600, 60}, {110, 2}};
    // The expected values match (limit + 10) / 60 in whole minutes: 50 gives 60/60 = 1, 49 gives
    // 59/60 = 0, and 110 gives 120/60 = 2.
    for (const auto& c : cases) EXPECT_EQ(SessionIdleTimer::warningMinutes(c.limit), c.minutes) << c.limit;
}

// With a limit of 0, the timer keeps ticking and reading the limit, but idle seconds stay 0. Once
// the limit is 15, the warning comes at second 5 (15 - 10) with 0 minutes.
TEST_F(IdleFixture, NoLimitTicksWithoutCountingOrWarning) {
    limit = 0;
    idle.resetSessionIdelTimer();
    ASSERT_TRUE(waitUntil([&] { return asked >= 50; }, 20000));
    EXPECT_EQ(idle.sessionIdelSeconds(), 0);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(idle.isCounting());
    // Switched on while running: it now counts towards the new limit.
    limit = 15;
    ASSERT_TRUE(waitUntil([&] { return expiries == 1; }, 20000));
    EXPECT_EQ(secondsAtWarning, 5);
    EXPECT_EQ(warnings, std::vector<int>{0});
}

// Activity zeroes the count while counting continues. With slower seconds, a reset during the
// warning cancels the pending expiry and restarts from 0. A second warning arrives with no expiry
// in between.
TEST_F(IdleFixture, ActivityRestartsTheCountAndResetEndsAWarning) {
    idle.resetSessionIdelTimer();
    ASSERT_TRUE(waitUntil([&] { return idle.sessionIdelSeconds() >= 100; }, 20000));
    idle.userActivity();
    EXPECT_EQ(idle.sessionIdelSeconds(), 0);
    EXPECT_TRUE(idle.isCounting());

    // "Keep me alive": the warning's end is called off and counting restarts.
    idle.setSecondLength(5);
    ASSERT_TRUE(waitUntil([&] { return !warnings.empty(); }, 20000));
    EXPECT_TRUE(idle.isWarning());
    idle.resetSessionIdelTimer();
    EXPECT_FALSE(idle.isWarning());
    EXPECT_TRUE(idle.isCounting());
    EXPECT_EQ(idle.sessionIdelSeconds(), 0);
    ASSERT_TRUE(waitUntil([&] { return warnings.size() == 2; }, 20000));
    EXPECT_EQ(expiries, 0) << "the first warning still ran out";

    idle.cancelSessionIdelCheck();
    EXPECT_FALSE(idle.isCounting());
    EXPECT_FALSE(idle.isWarning());
}

// A limit of 3 is below the ten-second warning window, so the warning comes at the first counted
// second.
TEST_F(IdleFixture, ALimitBelowTheWarningWarnsAtOnce) {
    limit = 3;
    idle.resetSessionIdelTimer();
    ASSERT_TRUE(waitUntil([&] { return expiries == 1; }, 20000));
    EXPECT_EQ(secondsAtWarning, 1);
}
