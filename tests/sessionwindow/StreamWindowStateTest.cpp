// The session window's remembered state: per session and per monitor window,
// keys that carry a token stored as their digest, damaged values read as
// defaults.

#include "platform/LogSecrets.h"
#include "platform/Preferences.h"
#include "sessionwindow/StreamWindowState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QVariantMap>

using sessionwindow::StreamWindowState;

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
