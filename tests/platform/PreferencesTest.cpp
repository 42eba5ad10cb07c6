/*
 * Runs Preferences against a fresh file in each test and captures every platform log line, so a
 * test can check both the value returned and how many complaints were logged. setFileForTesting
 * points the shared object at a file and drops its cache, which is how a test forces a reload from
 * disk. TearDown passes an empty path and removes the log sink.
 */
#include "platform/Preferences.h"

#include "platform/PlatformLog.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

using platform::Preferences;

namespace {
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = testsupport::freshDir("prefs") + "/preferences.conf";
        Preferences::setFileForTesting(path);
        // The sink captures this, so TearDown must clear it before the fixture and its lines are
        // destroyed.
        platform::setLogSink([this](int, const QString& l) { lines << l; });
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        Preferences::setFileForTesting({});
    }
    QString path;
    QStringList lines;
};
} // namespace

TEST_F(PreferencesTest, ValuesSurviveAReload) {
    auto& p = Preferences::shared();
    p.setValue("ResolutionMode", 3);
    p.setValue("AutoConnect", true);
    p.setValue("CloudServerID", "test");
    // Without sync() the reload below could read a file that never received the values.
    p.sync();
    // The same reference p is used afterwards, so the reads below come from the reloaded file, not
    // from the cache.
    Preferences::setFileForTesting(path);  // drops the cached object
    EXPECT_EQ(p.intValue("ResolutionMode", 0), 3);
    EXPECT_TRUE(p.boolValue("AutoConnect", false));
    EXPECT_EQ(p.stringValue("CloudServerID"), "test");
    EXPECT_EQ(p.intValue("Missing", 42), 42);
    // A clean round trip logs nothing.
    EXPECT_TRUE(lines.isEmpty());
}

// Hand-edited or damaged values give the default and say so.
TEST_F(PreferencesTest, ValuesOfTheWrongKindFallBackToDefaults) {
    // Each value is readable text, but none parses as the kind asked for below. Each of the four
    // reads then gives its default and logs one line.
    ASSERT_TRUE(testsupport::writeFile(path,
        "[General]\n"
        "Number=twelve\n"
        "Flag=perhaps\n"
        "List=a, b, c\n"
        "Real=1.5e\n"));
    Preferences::setFileForTesting(path);
    auto& p = Preferences::shared();
    EXPECT_EQ(p.intValue("Number", 7), 7);
    EXPECT_TRUE(p.boolValue("Flag", true));
    EXPECT_EQ(p.stringValue("List", "def"), "def");
    EXPECT_EQ(p.doubleValue("Real", 2.0), 2.0);
    EXPECT_EQ(lines.size(), 4);
    // Number is read first, so the first complaint names that key in quotes.
    EXPECT_TRUE(lines.first().contains("\"Number\""));
}

TEST_F(PreferencesTest, OversizedTextIsRefused) {
    auto& p = Preferences::shared();
    // One byte over maxTextBytes, using ASCII 'x' so that characters equal bytes. The oversized
    // text reads back as the default and logs once.
    p.setValue("Huge", QString(Preferences::maxTextBytes + 1, 'x'));
    EXPECT_EQ(p.stringValue("Huge", "small"), "small");
    EXPECT_EQ(lines.size(), 1);
}
