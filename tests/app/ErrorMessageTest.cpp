/*
 * Checks ErrorMessage's logic without putting anything on screen: how a code and a step map to a
 * message index, the log line each mapping writes, the title and additional text for each index,
 * the titles for cloud status values, and how the alert type picks buttons and informative text.
 * Each table lists only the cases with their own result; any other input is expected to fall back
 * to a default, such as the "Cannot Connect" title, an empty additional text, the Esta01 status
 * title or index 0. Keyed entries are looked up through LocalizedStrings, so expectations follow
 * the string table rather than fixed wording.
 */
#include "app/ErrorMessage.h"

#include "app/LocalizedStrings.h"
#include "platform/PlatformLog.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <mutex>

using app::ErrorMessage;
using app::LocalizedStrings;

namespace {

// Looks up a localized string by a key given as a C string.
QString text(const char* key) { return LocalizedStrings::text(QString::fromUtf8(key)); }

// Title for every index that has no text of its own.
const QString kCannotConnect = "Cannot Connect";

// Entries are listed step first, then code, though mapErrCode takes the code first.
struct MapCase {
    int step;
    int code;
    int index;
};

// Every step group with every code it distinguishes, and what falls through.
const MapCase kMapCases[] = {
    {1, 0, 1}, {1, 7, 1}, {1, -6, 1}, {-2, 0, 1}, {-2, 3, 1},
    {2, 0, 2}, {2, 1, 2}, {2, -2, 2}, {5, 0, 2}, {5, 9, 2},
    {4, 1, 3}, {4, 2, 4}, {4, 3, 7}, {4, 9, 26}, {4, 10, 27}, {4, 17, 29}, {4, 19, 30},
    {4, -6, 22}, {4, -2, 8}, {4, 0, 5}, {4, 4, 5}, {4, 15, 5}, {4, -1, 5}, {4, 255, 5},
    {6, 1, 3}, {6, 2, 4}, {6, 3, 7}, {6, 9, 26}, {6, 10, 27}, {6, 17, 29}, {6, 19, 30},
    {6, -6, 22}, {6, -2, 8}, {6, 12, 5}, {6, -4, 5},
    {8, 0, 9}, {8, 3, 9}, {9, 1, 9}, {10, -2, 9},
    {11, 0, 10}, {11, 3, 10}, {12, 6, 10}, {15, 1, 10},
    {16, 3, 6}, {17, 3, 6}, {16, 2, 0}, {16, 6, 0}, {17, 0, 0}, {17, 28, 0},
    {0, 1, 0}, {3, 1, 0}, {7, 2, 0}, {13, 3, 0}, {14, 9, 0}, {18, 3, 0}, {-1, 1, 0},
    {-999, 3, 0}, {-1001, 3, 0},
    {ErrorMessage::kIndexStep, 0, 0}, {ErrorMessage::kIndexStep, 3, 3},
    {ErrorMessage::kIndexStep, 23, 23}, {ErrorMessage::kIndexStep, 409, 409},
    {ErrorMessage::kIndexStep, -1, -1},
};

TEST(ErrorMessageMap, CodeAndStepGiveTheMessageIndex) {
    for (const MapCase& c : kMapCases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " code " << c.code);
        // Example: {4, 9, 26} calls mapErrCode(9, 4) and expects 26. Steps 4 and 6 share one code
        // table and send unlisted codes to 5; unlisted steps give 0; kIndexStep passes the code
        // through unchanged, even -1 and 409.
        EXPECT_EQ(ErrorMessage::mapErrCode(c.code, c.step), c.index);
    }
}

TEST(ErrorMessageMap, LogsEveryMapping) {
    std::mutex m;
    QStringList lines;
    // The sink can be called from any thread, hence the mutex around the list.
    platform::setLogSink([&](int, const QString& line) {
        std::lock_guard lock(m);
        lines << line;
    });
    ErrorMessage::mapErrCode(9, 4);
    // Step -1000 is in no step group, yet the mapping is still logged.
    ErrorMessage::mapErrCode(-6, -1000);
    // Cleared before the check, so no later logging reaches the local list after it goes out of
    // scope.
    platform::setLogSink({});
    EXPECT_EQ(lines, QStringList({"map err code from code:9,step:4",
                                  "map err code from code:-6,step:-1000"}));
}

struct IndexText {
    int index;
    QString text;
};

TEST(ErrorMessageTexts, TitleForEveryIndex) {
    const IndexText listed[] = {
        {1, text("Esta07")},
        {3, "Invalid connection token. Please try connecting again or restarting Quenlo "
            "Vivurizi."},
        {6, text("Esta12")},
        {11, "Wrong Quenlo Center address format (please use <hostname>:<port number>) "},
        {12, text("Esta08")},
        {13, text("Esta09")},
        {14, text("Esta10")},
        {15, "Cannot connect."},
        {16, text("Esta14")},
        {18, "Cannot connect to group"},
        {19, "Cannot connect to untrusted group"},
        {23, text("Esta32")},
        {26, text("Esta34")},
        {27, text("Esta35")},
        {29, "Connect as admin failed, wrong credential!"},
        {30, "Cannot start chat. There is no user logged into the remote computer at this "
             "moment."},
    };
    // Every index from -2 to 40 through kIndexStep, so indices with no listed title are checked to
    // fall back to the default.
    for (int index = -2; index <= 40; ++index) {
        QString expected = kCannotConnect;
        for (const IndexText& t : listed)
            if (t.index == index) expected = t.text;
        SCOPED_TRACE(index);
        EXPECT_EQ(ErrorMessage::warningMessageWithCode(index, ErrorMessage::kIndexStep),
                  expected);
    }
    // Indices far outside the table, negative ones included, also get the default title.
    for (int index : {409, 1000, -1000})
        EXPECT_EQ(ErrorMessage::warningMessageWithCode(index, ErrorMessage::kIndexStep),
                  kCannotConnect);
}

TEST(ErrorMessageTexts, AdditionalTextForEveryIndexAndSessionType) {
    const IndexText listed[] = {
        {2, "Please make sure network is available and Quenlo streamer is running."},
        {4, "Your computer is currently in another Quenlo session."},
        {6, "Please try again."},
        {23, text("Esta33")},
    };
    for (int index = -2; index <= 40; ++index) {
        QString expected;
        for (const IndexText& t : listed)
            if (t.index == index) expected = t.text;
        // The additional text depends on the index alone: no session type, not even the unknown
        // 99, changes it.
        for (int sessionType : {0, 1, 2, 3, 99}) {
            SCOPED_TRACE(testing::Message() << "index " << index << " type " << sessionType);
            EXPECT_EQ(ErrorMessage::additionalMessageWithCode(index, ErrorMessage::kIndexStep,
                                                              sessionType),
                      expected);
        }
    }
}

TEST(ErrorMessageTexts, CodeAndStepAreMappedBeforeLookingUpTexts) {
    struct Case {
        int code;
        int step;
        QString title;
        QString additional;
    };
    // Example: code 3 at step 16 maps to index 6, giving the Esta12 title and "Please try again.";
    // code 2 at step 16 maps to 0, giving the default title and no additional text.
    const Case cases[] = {
        {9, 4, text("Esta34"), ""},
        {10, 6, text("Esta35"), ""},
        {0, 2, kCannotConnect,
         "Please make sure network is available and Quenlo streamer is running."},
        {77, 5, kCannotConnect,
         "Please make sure network is available and Quenlo streamer is running."},
        {2, 16, kCannotConnect, ""},
        {3, 16, text("Esta12"), "Please try again."},
        {2, 4, kCannotConnect, "Your computer is currently in another Quenlo session."},
        {0, 1, text("Esta07"), ""},
        {19, 6, "Cannot start chat. There is no user logged into the remote computer at this "
                "moment.", ""},
        // Not an index: code 23 at step 4 is an unlisted streamer code.
        {23, 4, kCannotConnect, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " step " << c.step);
        EXPECT_EQ(ErrorMessage::warningMessageWithCode(c.code, c.step), c.title);
        EXPECT_EQ(ErrorMessage::additionalMessageWithCode(c.code, c.step, 0), c.additional);
    }
}

TEST(ErrorMessageTexts, CloudStatusTitles) {
    struct Case {
        int status;
        QString title;
    };
    // Statuses are looked up with no step mapping; several share a title, and any unlisted status,
    // including 0 and -1, gets Esta01.
    const Case cases[] = {
        {1003, text("Esta17")}, {1005, text("Esta17")}, {1006, text("Esta17")},
        {1007, text("Esta17")}, {1008, text("Esta17")}, {50003, text("Esta17")},
        {100000, text("Esta17")},
        {1014, text("EM_Authentication Required")},
        {2002, text("Esta-3000")}, {2003, text("Esta-3003")},
        {2004, text("Esta21")}, {3004, text("Esta21")},
        {2005, text("Esta-3001")}, {3002, text("Esta15")}, {3003, text("Esta16")},
        {0, text("Esta01")}, {1002, text("Esta01")}, {1004, text("Esta01")},
        {5004, text("Esta01")}, {9999, text("Esta01")}, {-1, text("Esta01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ErrorMessage::getWarningMessageWithStatus(c.status), c.title);
    }
    // The text for 1014 must not be the bare key, so a missing string-table entry that falls back
    // to the key fails here.
    EXPECT_NE(ErrorMessage::getWarningMessageWithStatus(1014), "EM_Authentication Required");
}

TEST(ErrorMessageAlert, TypeChoosesButtonsAndInformativeText) {
    struct Case {
        int type;
        const char* defaultKey;
        const char* alternateKey; // nullptr: single button
        bool showsAdditional;
    };
    // Only type 0 shows the additional text and has a single button; type 1 pairs Button01 with
    // Button02; types 2 and 3, and unknown ones such as -1, get Button03 and Button04.
    const Case cases[] = {
        {0, "Button01", nullptr, true},
        {1, "Button01", "Button02", false},
        {2, "Button03", "Button04", false},
        {3, "Button03", "Button04", false},
        {-1, "Button03", "Button04", false},
    };
    const QString title = "Title";
    const QString additional = "More about it.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const app::ErrorAlert a = ErrorMessage::alertWithType(title, additional, c.type);
        EXPECT_EQ(a.title, title);
        EXPECT_EQ(a.defaultButton, text(c.defaultKey));
        EXPECT_EQ(a.alternateButton, c.alternateKey ? text(c.alternateKey) : QString());
        EXPECT_EQ(a.informativeText, c.showsAdditional ? additional : QString());
        EXPECT_FALSE(a.defaultButton.isEmpty());
    }
}

TEST(ErrorMessageAlert, NothingShownWithoutWindowForTypeThreeOnly) {
    // Type 3 with no window is the only combination that shows nothing.
    EXPECT_FALSE(ErrorMessage::showsAlert(nullptr, 3));
    for (int type : {0, 1, 2, 4, -1}) EXPECT_TRUE(ErrorMessage::showsAlert(nullptr, type));
}

// Without a window system nothing may be built; the title still comes back.
TEST(ErrorMessageAlert, ShowingWithoutWindowSystemOnlyReturnsTheTitle) {
    // Set only if a callback runs; neither call may run one.
    bool called = false;
    EXPECT_EQ(ErrorMessage::showError(9, 4, nullptr, 3, [&](int) { called = true; }),
              text("Esta34"));
    EXPECT_EQ(ErrorMessage::showErrorWithoutStep(2, nullptr, 0, [&](int) { called = true; }),
              kCannotConnect);
    // An empty callback is accepted, and the given message comes back in place of the index's
    // title.
    EXPECT_EQ(ErrorMessage::showErrorWithoutStep(2, nullptr, 1, {}, "Busy right now"),
              "Busy right now");
    EXPECT_FALSE(called);
}

} // namespace
