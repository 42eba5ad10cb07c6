// Key events to key-down, key-up and Unicode packets: chords, repeats, both
// sides of a modifier, release on focus loss and after a modifier was let go
// elsewhere, keyboard layouts, keyboard-type markers, committed text.
#include "InputFixtures.h"
#include "input/KeyboardInput.h"
#include "input/VeskCode.h"
#include "platform/PlatformLog.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

using namespace input;
using namespace inputtest;
using Packets = std::vector<ControlPacket>;

namespace {

// Each test starts with a running keyboard aimed at server type 5 with Unicode packets allowed.
// The keyboard writes into a RecordingSink it holds by reference. Tests that need another streamer
// type, a stopped keyboard or Unicode turned off change these settings themselves.
class KeyboardInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyboard.setRunning(true);
        keyboard.setServerType(5);
        keyboard.setEnableUnicodeKey(true);
    }

    // Builds the event the way Qt delivers it on X11: the X11 keycode is the native scan code, and
    // the modifiers are those held before this key went down, not after. repeat marks an
    // auto-repeat down.
    void down(std::uint32_t evdev, int qtKey, const QString& text = {}, Qt::KeyboardModifiers m = {},
              bool repeat = false) {
        QKeyEvent e(QEvent::KeyPress, qtKey, m, x11(evdev), 0, 0, text, repeat);
        keyboard.keyDown(e);
    }
    void up(std::uint32_t evdev, int qtKey, const QString& text = {}, Qt::KeyboardModifiers m = {}) {
        QKeyEvent e(QEvent::KeyRelease, qtKey, m, x11(evdev), 0, 0, text);
        keyboard.keyUp(e);
    }
    // Only a commit string is set, so the event has no preedit and reaches KeyboardInput as
    // finished text.
    void commit(const QString& text) {
        QInputMethodEvent e;
        e.setCommitString(text);
        keyboard.inputMethodEvent(e);
    }

    // Declared before keyboard, so the sink is built first and destroyed last, outliving the
    // KeyboardInput that refers to it.
    RecordingSink sink;
    KeyboardInput keyboard{sink};
};

// One step of a chord: the event it produces, plus the modifier bit it adds for later keys. The
// chord loop ORs that bit in after the press and clears it after the release.
struct ChordKey {
    std::uint32_t evdev;
    int qtKey;
    const char* text;
    Qt::KeyboardModifiers sets; // what this key adds to the modifiers while held
};

// Left and right Control share the Qt key and the modifier bit; only the evdev code tells them
// apart. That is why the Shift+Ctrl+Right case expects a separate packet for the right key.
const ChordKey kCtrl{KEY_LEFTCTRL, Qt::Key_Control, "", Qt::ControlModifier};
const ChordKey kRCtrl{KEY_RIGHTCTRL, Qt::Key_Control, "", Qt::ControlModifier};
const ChordKey kShift{KEY_LEFTSHIFT, Qt::Key_Shift, "", Qt::ShiftModifier};
const ChordKey kAlt{KEY_LEFTALT, Qt::Key_Alt, "", Qt::AltModifier};
const ChordKey kSuper{KEY_LEFTMETA, Qt::Key_Meta, "", Qt::MetaModifier};

} // namespace

// One key goes to two streamer types. At type 5 the down word is 0x021E0001, at type 3 it is
// 0x001E0001, so only the 0x02000000 bit differs. In both, the up word adds 0xC0000000 to the down
// word.
TEST_F(KeyboardInputTest, LetterToWindowsAndMacStreamers) {
    pressKey(keyboard, KEY_A, Qt::Key_A, "a");
    EXPECT_EQ(sink.take(), (Packets{{1, 0x41, 0x021E0001}, {2, 0x41, 0xC21E0001}}));
    keyboard.setServerType(3);
    pressKey(keyboard, KEY_A, Qt::Key_A, "a");
    EXPECT_EQ(sink.take(), (Packets{{1, 0x41, 0x001E0001}, {2, 0x41, 0xC01E0001}}));
    // After a full press and release nothing may stay in the held list, even across the type
    // switch.
    EXPECT_TRUE(keyboard.keyDownHistory().empty());
}

// Extended keys expect 0x03 in the top byte where a plain letter has 0x02. For example, scan 0x14D
// for the right arrow becomes 0x034D0001.
TEST_F(KeyboardInputTest, ExtendedKeysCarryTheExtendedFlag) {
    pressKey(keyboard, KEY_RIGHT, Qt::Key_Right, "");
    EXPECT_EQ(sink.take(), (Packets{{1, 0x27, 0x034D0001}, {2, 0x27, 0xC34D0001}}));
    pressKey(keyboard, KEY_KPENTER, Qt::Key_Enter, "\r");
    EXPECT_EQ(sink.take(), (Packets{{1, 0x0D, 0x031C0001}, {2, 0x0D, 0xC31C0001}}));
}

// Each case presses its keys in list order with growing modifiers and releases them in reverse
// with shrinking ones. The expected packets mirror that order exactly.
TEST_F(KeyboardInputTest, ModifierChordsPressInOrderAndReleaseInReverse) {
    const struct {
        const char* name;
        std::vector<ChordKey> keys;
        Packets expected;
    } cases[] = {
        {"Ctrl+C",
         {kCtrl, {KEY_C, Qt::Key_C, "\x03", {}}},
         {winDown(102), winDown(3), winUp(3), winUp(102)}},
        {"Ctrl+Alt+Delete",
         {kCtrl, kAlt, {KEY_DELETE, Qt::Key_Delete, "", {}}},
         {winDown(102), winDown(104), winDown(72), winUp(72), winUp(104), winUp(102)}},
        // The left Windows key goes without the extra scan-word bit.
        {"Super+E",
         {kSuper, {KEY_E, Qt::Key_E, "e", {}}},
         {{1, 0x5B, 0x01580001}, winDown(5), winUp(5), {2, 0x5B, 0xC1580001}}},
        {"Shift+Ctrl+Right",
         {kShift, kRCtrl, {KEY_RIGHT, Qt::Key_Right, "", {}}},
         {winDown(103), {1, 0xA3, 0x031D0001}, winDown(75), winUp(75), {2, 0xA3, 0xC31D0001}, winUp(103)}},
        {"Shift+1",
         {kShift, {KEY_1, Qt::Key_Exclam, "!", {}}},
         {winDown(103), winDown(27), winUp(27), winUp(103)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty for each case, and the release loop clears every bit the press loop set, so
        // no case leaks modifiers into the next.
        Qt::KeyboardModifiers held;
        // X gives the modifiers held before the event; Qt flips a modifier
        // key's own bit on top, as it does for real events.
        for (const ChordKey& k : c.keys) {
            down(k.evdev, k.qtKey, QString::fromLatin1(k.text), held);
            held |= k.sets;
        }
        // Each release still shows the releasing key's own bit, because held is cleared only after
        // its up event is sent.
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) {
            up(it->evdev, it->qtKey, QString::fromLatin1(it->text), held);
            held &= ~it->sets;
        }
        // take() clears the sink, so the next case compares only its own packets.
        EXPECT_EQ(sink.take(), c.expected);
        EXPECT_TRUE(keyboard.keyDownHistory().empty());
    }
}

// Left Shift goes down first, then right Shift, whose event already shows Shift.
TEST_F(KeyboardInputTest, BothShiftKeysAreReleasedSideBySide) {
    down(KEY_LEFTSHIFT, Qt::Key_Shift);
    down(KEY_RIGHTSHIFT, Qt::Key_Shift, {}, Qt::ShiftModifier);
    // Shift is still in the modifiers here because the right key holds it. Even so, the left key's
    // up must be sent at once.
    up(KEY_LEFTSHIFT, Qt::Key_Shift, {}, Qt::ShiftModifier);
    // The right Shift is still down locally, so it stays down remotely.
    EXPECT_EQ(keyboard.keyDownHistory(), (std::vector<std::uint32_t>{107}));
    // The right Shift's up also shows Shift, since the modifiers are those from before the event.
    up(KEY_RIGHTSHIFT, Qt::Key_Shift, {}, Qt::ShiftModifier);
    EXPECT_EQ(sink.take(), (Packets{winDown(103), winDown(107), winUp(103), winUp(107)}));
    EXPECT_TRUE(keyboard.keyDownHistory().empty());
}

// One down, three auto-repeat downs and one up must give four alternating down-up pairs. The
// streamer sees each repeat as its own keystroke, not a second down of a held key.
TEST_F(KeyboardInputTest, RepeatedKeyDownsReachTheStreamerAsUpAndDown) {
    down(KEY_A, Qt::Key_A, "a");
    for (int i = 0; i < 3; ++i) down(KEY_A, Qt::Key_A, "a", {}, true);
    up(KEY_A, Qt::Key_A, "a");
    EXPECT_EQ(sink.take(), (Packets{winDown(1), winUp(1), winDown(1), winUp(1), winDown(1), winUp(1),
                                    winDown(1), winUp(1)}));
}

// Holds Ctrl, Shift, A, F5 and Caps Lock, then drops the packets their downs produced.
TEST_F(KeyboardInputTest, FocusLossReleasesEveryHeldKey) {
    down(KEY_LEFTCTRL, Qt::Key_Control);
    down(KEY_LEFTSHIFT, Qt::Key_Shift, {}, Qt::ControlModifier);
    down(KEY_A, Qt::Key_A, "A", Qt::ControlModifier | Qt::ShiftModifier);
    down(KEY_F5, Qt::Key_F5, {}, Qt::ControlModifier | Qt::ShiftModifier);
    down(KEY_CAPSLOCK, Qt::Key_CapsLock, {}, Qt::ControlModifier | Qt::ShiftModifier);
    sink.take();

    // Shift (103) goes up before Ctrl (102), the reverse of how they were pressed. A, F5 and Caps
    // Lock follow as 1, 58 and 53, in the order they went down.
    keyboard.restoreKeydownAndClearHistory();
    // Modifiers first, then the other keys in the order they went down.
    EXPECT_EQ(sink.take(), (Packets{winUp(103), winUp(102), winUp(1), winUp(58), winUp(53)}));
    EXPECT_TRUE(keyboard.keyDownHistory().empty());

    // The local releases that arrive later find nothing held.
    up(KEY_A, Qt::Key_A, "a");
    // Both of these later ups must send nothing, because the cleared history no longer holds their
    // keys.
    up(KEY_LEFTCTRL, Qt::Key_Control);
    EXPECT_TRUE(sink.take().empty());
}

// Stopping suppresses only the sending: the history is emptied even while not running, so nothing
// held before the stop is remembered.
TEST_F(KeyboardInputTest, FocusLossWhileStoppedStillForgetsTheKeys) {
    down(KEY_LEFTALT, Qt::Key_Alt);
    sink.take();
    keyboard.setRunning(false);
    keyboard.restoreKeydownAndClearHistory();
    EXPECT_TRUE(sink.take().empty());
    EXPECT_TRUE(keyboard.keyDownHistory().empty());
}

// Ctrl, right Alt and Super are held. The next key event shows only Ctrl and the group switch, so
// Super's up (105) goes out before Q's down (17). When Q's up shows no modifiers at all, right Alt
// (108) and Ctrl (102) go up before Q does.
TEST_F(KeyboardInputTest, ModifierReleasedElsewhereIsReleasedOnTheNextEvent) {
    down(KEY_LEFTCTRL, Qt::Key_Control);
    down(KEY_RIGHTALT, Qt::Key_AltGr, {}, Qt::ControlModifier);
    down(KEY_LEFTMETA, Qt::Key_Meta, {}, Qt::ControlModifier | Qt::GroupSwitchModifier);
    sink.take();
    // Control is still shown, AltGr shows as the group switch; Super was let
    // go while another window had the keyboard.
    down(KEY_Q, Qt::Key_At, "@", Qt::ControlModifier | Qt::GroupSwitchModifier);
    EXPECT_EQ(sink.take(), (Packets{winUp(105), winDown(17)}));
    // Now every modifier is gone.
    up(KEY_Q, Qt::Key_Q, "q");
    EXPECT_EQ(sink.take(), (Packets{winUp(108), winUp(102), winUp(17)}));
    EXPECT_TRUE(keyboard.keyDownHistory().empty());

    // A plain right Alt shows as Alt.
    down(KEY_RIGHTALT, Qt::Key_Alt);
    // syncModifiers alone updates the held state. With Alt shown, right Alt counts as held; with
    // nothing shown, it is released.
    keyboard.syncModifiers(Qt::AltModifier);
    EXPECT_TRUE(keyboard.isHeld(vesk::RightAlt));
    keyboard.syncModifiers(Qt::NoModifier);
    EXPECT_FALSE(keyboard.isHeld(vesk::RightAlt));
}

// While not running, key presses, commits and special keys all produce no packet and leave no
// history.
TEST_F(KeyboardInputTest, NothingIsSentWhileNotRunning) {
    keyboard.setRunning(false);
    pressKey(keyboard, KEY_A, Qt::Key_A, "a");
    down(KEY_LEFTSHIFT, Qt::Key_Shift);
    commit(QStringLiteral("x"));
    keyboard.sendSpecialKey(1, 0);
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_TRUE(keyboard.keyDownHistory().empty());
}

// An up for a key never pressed is not forwarded, whether it comes from a key event or from
// sendKeyboardEvent directly.
TEST_F(KeyboardInputTest, UpOfAKeyNotHeldIsDropped) {
    up(KEY_B, Qt::Key_B, "b");
    keyboard.sendKeyboardEvent(ControlPacket::kKeyUp, vesk::LeftShift);
    EXPECT_TRUE(sink.packets.empty());
}

TEST_F(KeyboardInputTest, CodesWithoutAKeyAreNotSent) {
    // None of these codes, including 0 and the out-of-range 5000, may produce a packet or a
    // history entry.
    keyboard.sendKeyboardEvent(ControlPacket::kKeyDown, 113);
    keyboard.sendKeyboardEvent(ControlPacket::kKeyDown, 5000);
    keyboard.sendKeyboardEvent(ControlPacket::kKeyDown, 0);
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_TRUE(keyboard.keyDownHistory().empty());
}

TEST_F(KeyboardInputTest, JisInputModeKeysTogglePerPress) {
    // Henkan's down sends nothing, and its up sends the down and up together. Even at type 5 its
    // word carries no 0x02000000 bit, unlike a letter.
    down(KEY_HENKAN, Qt::Key_Henkan);
    EXPECT_TRUE(sink.packets.empty()); // one press at key-up is one toggle
    up(KEY_HENKAN, Qt::Key_Henkan);
    EXPECT_EQ(sink.take(), (Packets{{1, 0xC0, 0x00290001}, {2, 0xC0, 0xC0290001}}));

    // Under type 3 the other two input-mode keys each expect one down-up pair per press, with 0x00
    // in the top byte of the down word.
    keyboard.setServerType(3);
    pressKey(keyboard, KEY_MUHENKAN, Qt::Key_Muhenkan, "");
    EXPECT_EQ(sink.take(), (Packets{{1, 0xC1, 0x007B0001}, {2, 0xC1, 0xC07B0001}}));
    pressKey(keyboard, KEY_KATAKANAHIRAGANA, Qt::Key_Hiragana_Katakana, "");
    EXPECT_EQ(sink.take(), (Packets{{1, 0x15, 0x00790001}, {2, 0x15, 0xC0790001}}));
}

TEST_F(KeyboardInputTest, KeypadAndMainRowDigitsKeepTheirKeys) {
    // The keypad 5 and the main-row 5 carry the same Qt key and text. Only the evdev code and
    // KeypadModifier differ, yet they must map to different codes, 89 and 31.
    pressKey(keyboard, KEY_KP5, Qt::Key_5, "5", Qt::KeypadModifier);
    pressKey(keyboard, KEY_5, Qt::Key_5, "5");
    EXPECT_EQ(sink.take(), (Packets{winDown(89), winUp(89), winDown(31), winUp(31)}));
}

// The same physical keys under a US and a German layout: the keysym and the
// text differ, the packets may not.
TEST_F(KeyboardInputTest, LayoutDoesNotChangeThePhysicalKeyCodes) {
    // What one layout delivers for a physical key: keysym, text and modifiers.
    struct Typed {
        int qtKey;
        const char* text;
        Qt::KeyboardModifiers modifiers;
    };
    const struct {
        std::uint32_t evdev;
        Typed us;
        Typed de;
    } keys[] = {
        {KEY_Y, {Qt::Key_Y, "y", {}}, {Qt::Key_Z, "z", {}}},
        {KEY_Z, {Qt::Key_Z, "z", {}}, {Qt::Key_Y, "y", {}}},
        {KEY_SEMICOLON, {Qt::Key_Semicolon, ";", {}}, {Qt::Key_Odiaeresis, "\xc3\xb6", {}}},
        {KEY_APOSTROPHE, {Qt::Key_Apostrophe, "'", {}}, {Qt::Key_Adiaeresis, "\xc3\xa4", {}}},
        {KEY_LEFTBRACE, {Qt::Key_BracketLeft, "[", {}}, {Qt::Key_Udiaeresis, "\xc3\xbc", {}}},
        {KEY_MINUS, {Qt::Key_Minus, "-", {}}, {Qt::Key_ssharp, "\xc3\x9f", {}}},
        {KEY_EQUAL, {Qt::Key_Equal, "=", {}}, {Qt::Key_Dead_Acute, "", {}}},
        {KEY_GRAVE, {Qt::Key_QuoteLeft, "`", {}}, {Qt::Key_Dead_Circumflex, "", {}}},
        {KEY_SLASH, {Qt::Key_Slash, "/", {}}, {Qt::Key_Minus, "-", {}}},
        {KEY_2, {Qt::Key_At, "@", Qt::ShiftModifier}, {Qt::Key_QuoteDbl, "\"", Qt::ShiftModifier}},
        {KEY_Q, {Qt::Key_Q, "q", {}}, {Qt::Key_At, "@", Qt::GroupSwitchModifier}},
        {KEY_102ND, {Qt::Key_Backslash, "\\", {}}, {Qt::Key_Less, "<", {}}},
        {KEY_F1, {Qt::Key_F1, "", {}}, {Qt::Key_F1, "", {}}},
        {KEY_KP7, {Qt::Key_7, "7", Qt::KeypadModifier}, {Qt::Key_Home, "", Qt::KeypadModifier}},
    };
    // Under each layout one press must give exactly a down and an up, with identical packets.
    // Neither the keysym, the text nor the group-switch modifier may change what is sent.
    for (const auto& k : keys) {
        SCOPED_TRACE(testing::Message() << "evdev " << k.evdev);
        pressKey(keyboard, k.evdev, k.us.qtKey, QString::fromUtf8(k.us.text), k.us.modifiers);
        const Packets us = sink.take();
        pressKey(keyboard, k.evdev, k.de.qtKey, QString::fromUtf8(k.de.text), k.de.modifiers);
        const Packets de = sink.take();
        // ASSERT ends this key's check before us[0] is read when no pair was produced.
        ASSERT_EQ(us.size(), 2u);
        EXPECT_EQ(us[0].type, ControlPacket::kKeyDown);
        EXPECT_EQ(us, de);
    }
}

// Markers are read when a KeyboardInput is constructed and again by loadForceKeyboardType. Each
// marker found sets a type value and writes a log line, which is captured here through the log
// sink.
TEST_F(KeyboardInputTest, KeyboardTypeMarkers) {
    std::vector<QString> lines;
    platform::setLogSink([&](int, const QString& line) { lines.push_back(line); });
    {
        ScopedMarker iso("com.quenlo-client.keyboard.ISO");
        KeyboardInput k(sink);
        // The ISO marker gives 43. With it the extra ISO key sends virtual key 0xC1 with scan word
        // 0x02560001.
        EXPECT_EQ(k.forceKeyboardType(), 43u);
        k.setRunning(true);
        pressKey(k, KEY_102ND, Qt::Key_Less, "<");
        EXPECT_EQ(sink.take(), (Packets{{1, 0xC1, 0x02560001}, {2, 0xC1, 0xC2560001}}));
        ScopedMarker jis("com.quenlo-client.keyboard.JIS");
        k.loadForceKeyboardType(); // JIS is looked for first
        // With both markers present the JIS type wins, and the same physical key now maps to
        // vesk::Grave.
        EXPECT_EQ(k.forceKeyboardType(), 42u);
        EXPECT_EQ(k.getVeskKeyCodeMapping(x11(KEY_102ND)), vesk::Grave);
    }
    {
        ScopedMarker us("com.quenlo-client.keyboard.US");
        // The US marker gives 46, and with no marker left the type is 0.
        EXPECT_EQ(KeyboardInput(sink).forceKeyboardType(), 46u);
    }
    EXPECT_EQ(KeyboardInput(sink).forceKeyboardType(), 0u);
    // The sink is reset before the test returns, so later logging does not write into this test's
    // local vector.
    platform::setLogSink(nullptr);
    const auto has = [&](const char* text) {
        return std::count(lines.begin(), lines.end(), QString::fromLatin1(text)) > 0;
    };
    EXPECT_TRUE(has("com.quenlo-client.keyboard.ISO exists, switch to ISO keyboard type."));
    EXPECT_TRUE(has("com.quenlo-client.keyboard.JIS exists, switch to JIS keyboard type."));
    EXPECT_TRUE(has("com.quenlo-client.keyboard.US exists, switch to US keyboard type."));
}

// Keys with no code send their text as Unicode packets: type 64, wparam 0xFFFF, the character in
// lparam.
TEST_F(KeyboardInputTest, KeysWithoutACodeSendTheirCharacter) {
    pressKey(keyboard, KEY_YEN, Qt::Key_yen, QString::fromUtf8("\xc2\xa5"));
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, 0xA5}}));
    // Control does not turn the character into a control code.
    pressKey(keyboard, KEY_RO, Qt::Key_Backslash, "\x1c", Qt::ControlModifier);
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, '\\'}}));
    // A character outside the basic plane goes as its surrogate pair.
    pressKey(keyboard, KEY_YEN, 0x1F600, QString::fromUtf8("\xf0\x9f\x98\x80"));
    // Qt key 0x1F600 expects its two surrogate halves, 0xD83D then 0xDE00, each in a packet of its
    // own.
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, 0xD83D}, {64, 0xFFFF, 0xDE00}}));
    // Neither a code nor a character: nothing, not a NUL.
    pressKey(keyboard, KEY_VOLUMEUP, Qt::Key_VolumeUp, "");
    EXPECT_TRUE(sink.take().empty());
}

// Three committed characters give four Unicode packets, because the last needs a surrogate pair,
// as the expected words show.
TEST_F(KeyboardInputTest, CommittedText) {
    commit(QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, 0xE9}, {64, 0xFFFF, 0x20AC}, {64, 0xFFFF, 0xD83D},
                                    {64, 0xFFFF, 0xDE00}}));
    // Digits, tab and line feed are keys.
    commit(QStringLiteral("a0\t9\n"));
    // 'a' still goes as Unicode, but 0, tab, 9 and line feed each become a down-up pair (36, 40,
    // 35, 37) in text order.
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, 'a'}, winDown(36), winUp(36), winDown(40), winUp(40),
                                    winDown(35), winUp(35), winDown(37), winUp(37)}));
    // Half a surrogate pair is dropped, its neighbours are not.
    keyboard.textInputReceiveText(QString(QChar(0xD83D)) + "x" + QChar(0xDE00));
    // The lone high surrogate before x and the lone low one after it are both skipped, so only x
    // reaches the sink.
    EXPECT_EQ(sink.take(), (Packets{{64, 0xFFFF, 'x'}}));
    // A composition in progress stays local.
    QInputMethodEvent preedit(QStringLiteral("ka"), {});
    // An event with a preedit string and no commit sends nothing.
    keyboard.inputMethodEvent(preedit);
    EXPECT_TRUE(sink.take().empty());
}

// With Unicode turned off, letters, the emoji, the yen key's text and a direct sendUniCode are all
// dropped. Only the digit 1, which has a key (27), is sent.
TEST_F(KeyboardInputTest, UnicodeOnlyWhenGranted) {
    keyboard.setEnableUnicodeKey(false);
    commit(QString::fromUtf8("a1\xf0\x9f\x98\x80"));
    pressKey(keyboard, KEY_YEN, Qt::Key_yen, QString::fromUtf8("\xc2\xa5"));
    keyboard.sendUniCode('z');
    // The digit still goes as its key.
    EXPECT_EQ(sink.take(), (Packets{winDown(27), winUp(27)}));
}

// Commits that match a text command are consumed: the handler sees Console, Roll and ZoomIn in
// that order, and no packet is sent. A commit that matches no command goes out as ordinary text,
// eight packets here.
TEST_F(KeyboardInputTest, TextCommandsDriveTheClient) {
    std::vector<KeyboardInput::TextCommand> seen;
    keyboard.setTextCommandHandler([&](KeyboardInput::TextCommand c) { seen.push_back(c); });
    commit(QStringLiteral("Quenlo console"));
    commit(QStringLiteral("Quenlo roll"));
    commit(QStringLiteral("Quenlo in"));
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(seen, (std::vector<KeyboardInput::TextCommand>{KeyboardInput::TextCommand::Console,
                                                            KeyboardInput::TextCommand::Roll,
                                                            KeyboardInput::TextCommand::ZoomIn}));
    commit(QStringLiteral("Quenlo i"));
    EXPECT_EQ(sink.take().size(), 8u);
}

TEST_F(KeyboardInputTest, SpecialKeysAndCombinations) {
    // Special keys go as type 66, with the second argument in wparam and the first in lparam.
    keyboard.sendSpecialKey(1, 0);
    keyboard.sendSpecialKey(3, 2);
    EXPECT_EQ(sink.take(), (Packets{{66, 0, 1}, {66, 2, 3}}));

    // Without the flag, every code is pressed in order and released in reverse. With 1 and the
    // flag set, only 42 is sent. The values 2 and -1 are refused, with nothing sent. badSize stays
    // false, so every write was a whole packet.
    EXPECT_TRUE(keyboard.sendPressKeyCombinationDownAndUp({102, 103, 76}, 0));
    EXPECT_EQ(sink.take(), (Packets{winDown(102), winDown(103), winDown(76), winUp(76), winUp(103), winUp(102)}));
    EXPECT_TRUE(keyboard.sendPressKeyCombinationDownAndUp({102, 42}, 1, true));
    EXPECT_EQ(sink.take(), (Packets{winDown(42), winUp(42)}));
    EXPECT_FALSE(keyboard.sendPressKeyCombinationDownAndUp({102, 42}, 2));
    EXPECT_FALSE(keyboard.sendPressKeyCombinationDownAndUp({102, 42}, -1));
    EXPECT_TRUE(sink.take().empty());
    EXPECT_FALSE(sink.badSize);
}

TEST_F(KeyboardInputTest, InputMethodSourcesSelectThePath) {
    // Under this source, input text is off. A key down then sends its down and up at once, and the
    // key's own later up sends nothing. A held Shift still goes down and up on its own events.
    keyboard.checkIfUseInputText(QStringLiteral("mozc-jp"));
    EXPECT_FALSE(keyboard.useInputText());
    // Keys are pressed at once; modifiers are still held.
    down(KEY_LEFTSHIFT, Qt::Key_Shift);
    down(KEY_A, Qt::Key_A, "A", Qt::ShiftModifier);
    EXPECT_EQ(sink.take(), (Packets{winDown(103), winDown(1), winUp(1)}));
    up(KEY_A, Qt::Key_A, "A", Qt::ShiftModifier);
    EXPECT_TRUE(sink.take().empty());
    up(KEY_LEFTSHIFT, Qt::Key_Shift, {}, Qt::ShiftModifier);
    EXPECT_EQ(sink.take(), (Packets{winUp(103)}));

    // Each of these sources, including an empty name, switches input text back on after pinyin
    // switched it off.
    for (const char* source : {"xkb:de::ger", "keyboard-us", "hangul", ""}) {
        keyboard.checkIfUseInputText(QStringLiteral("pinyin"));
        EXPECT_FALSE(keyboard.useInputText());
        keyboard.checkIfUseInputText(QString::fromLatin1(source));
        EXPECT_TRUE(keyboard.useInputText()) << source;
    }
}

// typedText ignores Control but keeps Shift. Ctrl+C reads as c and Ctrl+Shift+A as A. Keys whose
// text is only a control character, such as Escape, Backspace or Delete, give empty text.
TEST(KeyboardInputTypedText, IgnoresControlButKeepsShift) {
    const struct {
        int key;
        const char* text;
        Qt::KeyboardModifiers modifiers;
        const char* typed;
    } cases[] = {
        {Qt::Key_C, "\x03", Qt::ControlModifier, "c"},
        {Qt::Key_A, "A", Qt::ShiftModifier, "A"},
        {Qt::Key_A, "\x01", Qt::ControlModifier | Qt::ShiftModifier, "A"},
        {Qt::Key_F1, "", {}, ""},
        {Qt::Key_Escape, "\x1b", {}, ""},
        {Qt::Key_Backspace, "\x08", {}, ""},
        {Qt::Key_Delete, "\x7f", {}, ""},
    };
    for (const auto& c : cases) {
        QKeyEvent e(QEvent::KeyPress, c.key, c.modifiers, 0, 0, 0, QString::fromLatin1(c.text));
        EXPECT_EQ(KeyboardInput::typedText(e), QString::fromLatin1(c.typed)) << c.key;
    }
}
