// First-run preferences and the test-server switch.
#include "app/FirstRunPreferences.h"

#include "platform/MarkerFiles.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

using app::FirstRunPreferences;

namespace {

class FirstRunTest : public testing::Test {
protected:
    // Each test starts from an empty preferences file of its own, so apply sees a first start
    // every time.
    void SetUp() override { platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/p.conf"); }
    // The marker files live outside the per-test preferences file, so they are removed here;
    // otherwise a marker left by TestServerMarkers would change applyTestServers in a later test.
    // The test file is cleared last.
    void TearDown() override {
        QFile::remove(platform::markers::folder() + "/qa_test");
        QFile::remove(platform::markers::folder() + "/qa_staging");
        platform::Preferences::setFileForTesting({});
    }
    // Bound when the fixture is built, before SetUp sets the file; this shared object is the one
    // that every call below reads and writes.
    platform::Preferences& prefs = platform::Preferences::shared();
};

TEST_F(FirstRunTest, FirstStartWritesEveryDefault) {
    EXPECT_TRUE(FirstRunPreferences::apply(prefs));
    for (const auto& [key, value] : FirstRunPreferences::defaults()) {
        SCOPED_TRACE(key.toStdString());
        ASSERT_TRUE(prefs.contains(key));
        // Each fallback is the opposite of the expected value (or -1 for numbers), so a key that
        // only reads back as its fallback fails the check.
        if (value.typeId() == QMetaType::Bool)
            EXPECT_EQ(prefs.boolValue(key, !value.toBool()), value.toBool());
        else
            EXPECT_EQ(prefs.intValue(key, -1), value.toInt());
    }
    EXPECT_EQ(FirstRunPreferences::defaults().size(), 17u);
    EXPECT_TRUE(prefs.contains("Deny WakeUp Notice"));
    EXPECT_FALSE(prefs.boolValue("Deny WakeUp Notice", true));
    EXPECT_FALSE(prefs.boolValue("In App OOBE Done", true));
    EXPECT_EQ(prefs.intValue("powerSaving", -1), 1);
    EXPECT_EQ(prefs.intValue("showOffline", -1), 1);
}

TEST_F(FirstRunTest, LaterStartsOnlyFillGapsAndDropTheLastConnectedRecord) {
    FirstRunPreferences::apply(prefs);
    prefs.setValue("showOffline", 0);          // the user's choice
    prefs.setValue("Deny WakeUp Notice", true);
    prefs.remove("CPU Throttle");              // lost somehow
    prefs.setValue("Last connected record", QByteArray("old"));

    // Returns false because this is not a first start. The user's values stay, the removed key
    // comes back as 0, and the last connected record is dropped.
    EXPECT_FALSE(FirstRunPreferences::apply(prefs));
    EXPECT_EQ(prefs.intValue("showOffline", -1), 0);
    EXPECT_TRUE(prefs.boolValue("Deny WakeUp Notice", false));
    EXPECT_TRUE(prefs.contains("CPU Throttle"));
    EXPECT_EQ(prefs.intValue("CPU Throttle", -1), 0);
    EXPECT_FALSE(prefs.contains("Last connected record"));
}

TEST_F(FirstRunTest, TestServerMarkers) {
    const QString folder = platform::markers::folder();
    auto marker = [&](const char* name, bool present) {
        const QString path = folder + "/" + name;
        if (present) {
            ASSERT_TRUE(testsupport::writeFile(path, ""));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        } else {
            QFile::remove(path);
        }
    };
    struct Case {
        bool test, staging;
        int id;
    } cases[] = {{false, false, 0}, {true, false, 241}, {false, true, 244}, {true, true, 241}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        marker("qa_test", c.test);
        marker("qa_staging", c.staging);
        EXPECT_EQ(FirstRunPreferences::applyTestServers(prefs), c.id != 0);
        EXPECT_EQ(prefs.intValue("CloudServerID", -1), c.id);
    }
}

} // namespace
