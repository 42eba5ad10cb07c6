// Typed characters never reach the log, at any level: the key path logs key
// codes at the detail level, the Unicode path and committed text nothing that
// names a character. Runs with the debug marker so detail lines are written.
#include "InputFixtures.h"
#include "diagnostics/ConnectionLog.h"
#include "input/KeyboardInput.h"
#include "platform/PlatformLog.h"
#include "support/TestSupport.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

using namespace input;
using namespace inputtest;

TEST(KeyboardLog, TypedCharactersAreNeverLogged) {
    ScopedMarker debug(QString::fromLatin1(diagnostics::ConnectionLog::kDebugMarker));
    const QString folder = testsupport::freshDir("keylog");
    auto log = diagnostics::ConnectionLog::create(folder);
    ASSERT_TRUE(log->isDebugMode());
    std::vector<QString> lines;
    platform::setLogSink([&](int level, const QString& line) {
        lines.push_back(line);
        log->pushlog(level, line);
    });

    RecordingSink sink;
    KeyboardInput keyboard(sink);
    keyboard.setRunning(true);
    keyboard.setEnableUnicodeKey(true);
    // Characters only a Unicode packet can carry, typed by keys without a
    // code and committed by an input method.
    const QString secret = QString::fromUtf8("\xc3\x98\xc5\x93\xe2\x82\xac\xf0\x9f\x98\x80");
    for (QChar c : QString::fromUtf8("\xc3\x98\xc5\x93\xe2\x82\xac")) {
        pressKey(keyboard, KEY_YEN, c.unicode(), QString(c));
    }
    QInputMethodEvent commit;
    commit.setCommitString(secret);
    keyboard.inputMethodEvent(commit);
    keyboard.sendUniCode(0x2603);
    // And the key path.
    pressKey(keyboard, KEY_LEFTSHIFT, Qt::Key_Shift, "");
    pressKey(keyboard, KEY_K, Qt::Key_K, "k");
    platform::setLogSink(nullptr);

    const QString written = QString::fromUtf8(testsupport::readFile(folder + "/" + diagnostics::ConnectionLog::kLogName));
    ASSERT_FALSE(written.isEmpty());
    ASSERT_GE(sink.packets.size(), 12u); // the characters did go out
    // Detail lines were written, so their absence below means something.
    EXPECT_TRUE(written.contains("[KeyEvent][Get Keydown] KeyCode:0x"));
    EXPECT_TRUE(written.contains("[KeyEvent][Send Keydown] VeskCode:0xB"));
    const char* forbidden[] = {"\xc3\x98", "\xc5\x93", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x98\x83",
                               "D8", "153", "20AC", "D83D", "DE00", "2603", "216", "339", "8364", "9731"};
    for (const char* f : forbidden) {
        const QString text = QString::fromUtf8(f);
        for (const QString& line : lines) EXPECT_FALSE(line.contains(text, Qt::CaseInsensitive)) << line.toStdString();
    }
}
