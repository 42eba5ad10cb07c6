// What the local clipboard sends to the remote computer on focus.

#include "platform/PlatformLog.h"
#include "sessionwindow/ClipboardSync.h"

#include <gtest/gtest.h>

#include <QStringList>

using sessionwindow::ClipboardSync;

namespace {

// The fixture sends every platform log line into `lines`, so tests can check what was written. The
// destructor sets an empty sink so later log calls never reach this fixture's list after it is
// gone.
struct ClipboardSyncTest : ::testing::Test {
    ClipboardSyncTest() {
        platform::setLogSink([this](int, const QString& line) { lines << line; });
    }
    ~ClipboardSyncTest() override { platform::setLogSink({}); }

    ClipboardSync sync;
    QStringList lines;
};

} // namespace

// The change count stands for one clipboard state. Count 1 is sent once, and count 1 again gives
// nothing. Count 2 with empty text gives nothing but becomes the current count, and count 3 is
// sent. The closing loop checks that the log shows sizes but never the text.
TEST_F(ClipboardSyncTest, SendsOnlyAChangedClipboard) {
    EXPECT_EQ(sync.textToSend(1, "hello"), QString("hello"));
    EXPECT_TRUE(lines.contains("send clipboard data to server,size:5"));
    // Focused again without a change: nothing.
    EXPECT_EQ(sync.textToSend(1, "hello"), std::nullopt);
    EXPECT_TRUE(lines.contains("ignore send clipboard data to server, cause change count no change:1"));
    // A clipboard without text counts as seen, and sends nothing.
    EXPECT_EQ(sync.textToSend(2, ""), std::nullopt);
    EXPECT_EQ(sync.currentPasteboardChangeCount(), 2);
    EXPECT_EQ(sync.textToSend(3, "x"), QString("x"));
    for (const QString& line : lines) EXPECT_FALSE(line.contains("hello")) << "clipboard text logged";
}

// Count 7 is marked as the remote side's own write, so a focus at count 7 sends nothing. Count 8
// is a later local change and is sent.
TEST_F(ClipboardSyncTest, TextFromTheRemoteSideIsNotSentBack) {
    sync.receivedFromRemote(7);
    EXPECT_TRUE(lines.contains("receive clipboard data from server , and set client clipboard data"));
    EXPECT_EQ(sync.textToSend(7, "from remote"), std::nullopt);
    EXPECT_EQ(sync.textToSend(8, "typed here"), QString("typed here"));
}

// 20000 characters come back as kMaxLength, which the log reports as 16384. In the second case,
// kMaxLength-1 'b's plus the emoji's two UTF-16 units put the high surrogate at index kMaxLength-1
// and the low one past the limit. The whole pair is dropped, which leaves kMaxLength-1 units.
TEST_F(ClipboardSyncTest, LongTextIsCutAtTheLimitAndNeverInsideACharacter) {
    const QString long20000(20000, QChar('a'));
    const auto sent = sync.textToSend(1, long20000);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), ClipboardSync::kMaxLength);
    EXPECT_TRUE(lines.contains("clipboard size exceeded, only 16384 bytes sent."));
    EXPECT_TRUE(lines.contains("send clipboard data to server,size:16384"));

    // A surrogate pair across the limit is left out whole.
    QString pairs = QString(ClipboardSync::kMaxLength - 1, QChar('b')) + QString::fromUtf8("\U0001F600") + "tail";
    const auto cut = sync.textToSend(2, pairs);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), ClipboardSync::kMaxLength - 1);
    EXPECT_FALSE(cut->back().isHighSurrogate());
    // Exactly at the limit nothing is cut.
    const auto exact = sync.textToSend(3, QString(ClipboardSync::kMaxLength, QChar('c')));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), ClipboardSync::kMaxLength);
}
