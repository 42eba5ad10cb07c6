// The idle time-out outside sessions: the marker's value and the 10-second check.
#include "app/AppNotifications.h"
#include "app/OffSessionIdleCheck.h"

#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

using app::OffSessionIdleCheck;

namespace {

TEST(IdleTimeoutMarker, ParsesSecondsInRange) {
    struct Case {
        QByteArray text;
        int seconds;
    } cases[] = {
        {"10", 10},   {"3600", 3600}, {"9", 0},     {"3601", 0},  {"600\n", 600}, {" 60", 60},
        {"0", 0},     {"-30", 0},     {"", 0},      {"abc", 0},   {"60abc", 60},  {"99999999999", 0},
        {"\xff\xfe", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(OffSessionIdleCheck::parseTimeout(c.text), c.seconds) << c.text.toStdString();
}

TEST(IdleTimeoutMarker, ReadFromTheMarkerFolder) {
    const QString path = platform::markers::folder() + "/" + OffSessionIdleCheck::kMarker;
    EXPECT_EQ(OffSessionIdleCheck::readTimeout(), 0);
    ASSERT_TRUE(testsupport::writeFile(path, "120"));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(OffSessionIdleCheck::readTimeout(), 120);
    // Writable by others: somebody else could change it, so it does not count.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    EXPECT_EQ(OffSessionIdleCheck::readTimeout(), 0);
    QFile::remove(path);
}

class IdleCheckTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {app::notify::CloseDialogs, app::notify::UserIdleTimeout})
            guards.emplace_back(platform::NotificationCenter::shared().addObserver(
                name, nullptr, [this](const platform::Notification& n) { posted << n.name; }));
    }
    uint64_t now = 1'000'000;
    OffSessionIdleCheck check{[this] { return now; }};
    QStringList posted;
    std::vector<platform::ObserverGuard> guards;
};

TEST_F(IdleCheckTest, PostsBothNotificationsOnceTheTimeOutHasPassed) {
    check.updateUserAction();
    EXPECT_FALSE(check.check(false, 60));  // the action is taken in
    now += 59'000;
    EXPECT_FALSE(check.check(false, 60));
    EXPECT_TRUE(posted.isEmpty());
    now += 1'000;
    EXPECT_TRUE(check.check(false, 60));
    EXPECT_EQ(posted, (QStringList{app::notify::CloseDialogs, app::notify::UserIdleTimeout}));
    // And again at every check while nobody acts.
    now += 10'000;
    EXPECT_TRUE(check.check(false, 60));
    EXPECT_EQ(posted.size(), 4);
}

TEST_F(IdleCheckTest, ARunningSessionHoldsItOffUntilItStops) {
    now += 3'600'000;
    EXPECT_FALSE(check.check(true, 60));
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(check.check(false, 60));
}

TEST_F(IdleCheckTest, ActionsCountFromTheCheckThatSawThem) {
    check.updateUserAction();
    now += 5'000;
    // A second action while one is pending keeps the first time.
    check.updateUserAction();
    EXPECT_EQ(check.lastUserActionTime(), 1'000'000u);
    EXPECT_TRUE(check.hasUserAction());
    now += 100'000;
    // The pending action is stamped with the check's time: no time-out yet.
    EXPECT_FALSE(check.check(false, 60));
    EXPECT_EQ(check.lastUserActionTime(), now);
    EXPECT_FALSE(check.hasUserAction());
}

TEST_F(IdleCheckTest, NoTimeOutNeverPosts) {
    now += 100'000'000;
    EXPECT_FALSE(check.check(false, 0));
    EXPECT_TRUE(posted.isEmpty());
}

} // namespace
