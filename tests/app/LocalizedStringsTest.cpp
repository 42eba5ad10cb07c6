/*
 * Checks the LocalizedStrings lookup from the outside through its two calls, contains and text.
 * Every key in the two fixed lists must resolve to readable text of its own. Strings that are not
 * keys must come back unchanged: plain English, an unknown key, a key in the wrong case. An empty
 * key must give empty text, and a few buttons must have exact wording.
 */
#include "app/LocalizedStrings.h"

#include <gtest/gtest.h>

#include <QStringList>

using app::LocalizedStrings;

namespace {

// Every resource key the client looks up somewhere.
const QStringList kResourceKeys = {
    "Esta01", "Esta07", "Esta08", "Esta09", "Esta10", "Esta12", "Esta14", "Esta15",
    "Esta16", "Esta17", "Esta21", "Esta22", "Esta26", "Esta27", "Esta31", "Esta32",
    "Esta33", "Esta34", "Esta35", "Esta40", "Esta41", "Esta50", "Esta-3000", "Esta-3001",
    "Esta-3002", "Esta-3003", "Esta-3004", "Esta-3005",
    "Button01", "Button02", "Button03", "Button04", "Button05", "Button06", "Button07",
    "Button08", "Button09", "Button10", "Button11", "Button13", "Button15",
    "List01", "List06", "Del01", "Del02", "Del03",
    "Edit01", "Edit02", "Edit03", "Edit04", "Edit05",
    "Wake02", "Wake03", "Wake04", "Wake05", "Wake06", "Wake07", "Wake08", "Wake09",
    "QL2_ACCOUNT03", "QL2_ACCOUNT05", "QL2_ACCOUNT06", "IDS_XF_LOGIN", "IDS_XF_LOGOUT",
    "Loading01", "Loading02", "Tooltip05", "Tooltip06", "Tooltip09", "Tooltip10", "ACK01",
    "110.title", "111.title", "1473.title", "1474.title",
};

// Common-text keys that are codes rather than English.
const QStringList kCodedCommonKeys = {
    "EM_Authentication Required",
    "CRS_Clear_login_credentials",
    "CRS_Are_you_sure",
    "CSC_Clear_login_credentials",
    "CSC_Are_you_sure",
    "CPD_Enter Security Code",
    QString::fromUtf8("CPD_Security code is set in Quenlo Vivurizi\u2019s Security tab."),
    "CPD_Your security code is incorrect. Please try again.",
    "CPD_OK",
    "CPD_Cancel",
};

// Both lists are checked the same way, and SCOPED_TRACE names the failing key. contains and text
// are tested together, so a key that text resolves but contains denies also fails.
TEST(LocalizedStrings, EveryKeyHasItsOwnText) {
    for (const QStringList* keys : {&kResourceKeys, &kCodedCommonKeys}) {
        for (const QString& key : *keys) {
            SCOPED_TRACE(key.toStdString());
            EXPECT_TRUE(LocalizedStrings::contains(key));
            const QString text = LocalizedStrings::text(key);
            EXPECT_FALSE(text.trimmed().isEmpty());
            // Text equal to the key would mean the lookup fell back to returning its input, which
            // is what the next test expects for non-keys.
            EXPECT_NE(text, key);
            // A leaked code (another key, a placeholder) would look like this.
            EXPECT_FALSE(text.contains('_'));
            // An "Esta" prefix in a result would mean a resource key was returned as text.
            EXPECT_FALSE(text.startsWith("Esta"));
        }
    }
}

// contains must be false for each entry, and text must return it unchanged.
TEST(LocalizedStrings, LiteralTextsAndUnknownKeysComeBackAsTheKey) {
    // The trailing space, the non-ASCII entry and the lowercase "esta01" make sure the fallback
    // neither trims nor normalises the input, and that lookup is not case-insensitive.
    const QStringList literals = {
        "Cannot Connect",
        "Cannot connect.",
        "Please try again.",
        "Your computer is currently in another Quenlo session.",
        "Wrong Quenlo Center address format (please use <hostname>:<port number>) ",
        "Esta99",
        "esta01", // keys are case-sensitive
        QString::fromUtf8("Gr\u00fc\u00dfe \u2019"),
    };
    for (const QString& key : literals) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(LocalizedStrings::contains(key));
        EXPECT_EQ(LocalizedStrings::text(key), key);
    }
}

// A null QString and an empty literal must both give empty text, so neither is treated as a key.
TEST(LocalizedStrings, EmptyKeyGivesEmptyText) {
    EXPECT_TRUE(LocalizedStrings::text(QString()).isEmpty());
    EXPECT_TRUE(LocalizedStrings::text(QStringLiteral("")).isEmpty());
    EXPECT_FALSE(LocalizedStrings::contains(QString()));
}

// The first test would still pass if two texts were swapped, so exact values are pinned here.
TEST(LocalizedStrings, ButtonsReadAsButtons) {
    EXPECT_EQ(LocalizedStrings::text("Button01"), "OK");
    EXPECT_EQ(LocalizedStrings::text("Button02"), "Cancel");
    EXPECT_EQ(LocalizedStrings::text("IDS_XF_LOGOUT"), "Sign Out");
}

} // namespace
