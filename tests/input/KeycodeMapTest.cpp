// Physical keys (X11 keycodes) to VeskCodes, and VeskCodes to the Windows
// virtual-key and scan codes the streamer expects.
#include "InputFixtures.h"
#include "input/KeycodeMap.h"
#include "input/VeskCode.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

using namespace input;
using inputtest::x11;

namespace {

struct KeyRow {
    std::uint32_t evdev;
    std::uint32_t vesk;
    std::uint16_t virtualKey;
    std::uint16_t scan;
};

// Every letter, digit and punctuation key, the F-keys, navigation, keypad and
// modifiers: each row checks both halves of the translation.
const KeyRow kRows[] = {
    {KEY_A, 1, 0x41, 0x1E}, {KEY_B, 2, 0x42, 0x30}, {KEY_C, 3, 0x43, 0x2E}, {KEY_D, 4, 0x44, 0x20},
    {KEY_E, 5, 0x45, 0x12}, {KEY_F, 6, 0x46, 0x21}, {KEY_G, 7, 0x47, 0x22}, {KEY_H, 8, 0x48, 0x23},
    {KEY_I, 9, 0x49, 0x17}, {KEY_J, 10, 0x4A, 0x24}, {KEY_K, 11, 0x4B, 0x25}, {KEY_L, 12, 0x4C, 0x26},
    {KEY_M, 13, 0x4D, 0x32}, {KEY_N, 14, 0x4E, 0x31}, {KEY_O, 15, 0x4F, 0x18}, {KEY_P, 16, 0x50, 0x19},
    {KEY_Q, 17, 0x51, 0x10}, {KEY_R, 18, 0x52, 0x13}, {KEY_S, 19, 0x53, 0x1F}, {KEY_T, 20, 0x54, 0x14},
    {KEY_U, 21, 0x55, 0x16}, {KEY_V, 22, 0x56, 0x2F}, {KEY_W, 23, 0x57, 0x11}, {KEY_X, 24, 0x58, 0x2D},
    {KEY_Y, 25, 0x59, 0x15}, {KEY_Z, 26, 0x5A, 0x2C},
    {KEY_1, 27, 0x31, 0x02}, {KEY_2, 28, 0x32, 0x03}, {KEY_3, 29, 0x33, 0x04}, {KEY_4, 30, 0x34, 0x05},
    {KEY_5, 31, 0x35, 0x06}, {KEY_6, 32, 0x36, 0x07}, {KEY_7, 33, 0x37, 0x08}, {KEY_8, 34, 0x38, 0x09},
    {KEY_9, 35, 0x39, 0x0A}, {KEY_0, 36, 0x30, 0x0B},
    {KEY_ENTER, 37, 0x0D, 0x1C}, {KEY_ESC, 38, 0x1B, 0x01}, {KEY_BACKSPACE, 39, 0x08, 0x0E},
    {KEY_TAB, 40, 0x09, 0x0F}, {KEY_SPACE, 41, 0x20, 0x39},
    {KEY_MINUS, 42, 0xBD, 0x0C}, {KEY_EQUAL, 43, 0xBB, 0x0D}, {KEY_LEFTBRACE, 44, 0xDB, 0x1A},
    {KEY_RIGHTBRACE, 45, 0xDD, 0x1B}, {KEY_BACKSLASH, 46, 0xDC, 0x2B}, {KEY_SEMICOLON, 47, 0xBA, 0x27},
    {KEY_APOSTROPHE, 48, 0xDE, 0x28}, {KEY_GRAVE, 49, 0xC0, 0x29}, {KEY_COMMA, 50, 0xBC, 0x33},
    {KEY_DOT, 51, 0xBE, 0x34}, {KEY_SLASH, 52, 0xBF, 0x35}, {KEY_CAPSLOCK, 53, 0x14, 0x3A},
    {KEY_F1, 54, 0x70, 0x3B}, {KEY_F2, 55, 0x71, 0x3C}, {KEY_F3, 56, 0x72, 0x3D}, {KEY_F4, 57, 0x73, 0x3E},
    {KEY_F5, 58, 0x74, 0x3F}, {KEY_F6, 59, 0x75, 0x40}, {KEY_F7, 60, 0x76, 0x41}, {KEY_F8, 61, 0x77, 0x42},
    {KEY_F9, 62, 0x78, 0x43}, {KEY_F10, 63, 0x79, 0x44}, {KEY_F11, 64, 0x7A, 0x57}, {KEY_F12, 65, 0x7B, 0x58},
    {KEY_F13, 96, 0x7C, 0x59}, {KEY_F14, 97, 0x7D, 0x5A}, {KEY_F15, 98, 0x7E, 0x5B},
    {KEY_SYSRQ, 66, 0x2C, 0x1A2}, {KEY_SCROLLLOCK, 67, 0x91, 0x46}, {KEY_PAUSE, 68, 0x13, 0x45},
    {KEY_INSERT, 69, 0x2D, 0x152}, {KEY_HOME, 70, 0x24, 0x147}, {KEY_PAGEUP, 71, 0x21, 0x149},
    {KEY_DELETE, 72, 0x2E, 0x153}, {KEY_END, 73, 0x23, 0x14F}, {KEY_PAGEDOWN, 74, 0x22, 0x151},
    {KEY_RIGHT, 75, 0x27, 0x14D}, {KEY_LEFT, 76, 0x25, 0x14B}, {KEY_DOWN, 77, 0x28, 0x150},
    {KEY_UP, 78, 0x26, 0x148},
    {KEY_NUMLOCK, 79, 0x90, 0x145}, {KEY_KPSLASH, 80, 0x6F, 0x135}, {KEY_KPASTERISK, 81, 0x6A, 0x37},
    {KEY_KPMINUS, 82, 0x6D, 0x4A}, {KEY_KPPLUS, 83, 0x6B, 0x4E}, {KEY_KPENTER, 84, 0x0D, 0x11C},
    {KEY_KP1, 85, 0x61, 0x4F}, {KEY_KP2, 86, 0x62, 0x50}, {KEY_KP3, 87, 0x63, 0x51}, {KEY_KP4, 88, 0x64, 0x4B},
    {KEY_KP5, 89, 0x65, 0x4C}, {KEY_KP6, 90, 0x66, 0x4D}, {KEY_KP7, 91, 0x67, 0x47}, {KEY_KP8, 92, 0x68, 0x48},
    {KEY_KP9, 93, 0x69, 0x49}, {KEY_KP0, 94, 0x60, 0x52}, {KEY_KPDOT, 95, 0x6E, 0x53},
    {KEY_KPEQUAL, 112, 0x92, 0x51},
    {KEY_HELP, 99, 0x2F, 0x00}, {KEY_COMPOSE, 100, 0x5D, 0x15D},
    {KEY_LEFTCTRL, 102, 0xA2, 0x1D}, {KEY_LEFTSHIFT, 103, 0xA0, 0x2A}, {KEY_LEFTALT, 104, 0xA4, 0x38},
    {KEY_LEFTMETA, 105, 0x5B, 0x158}, {KEY_RIGHTCTRL, 106, 0xA3, 0x11D}, {KEY_RIGHTSHIFT, 107, 0xA1, 0x36},
    {KEY_RIGHTALT, 108, 0xA5, 0x138}, {KEY_RIGHTMETA, 109, 0x5C, 0x15C},
    {KEY_ZENKAKUHANKAKU, 49, 0xC0, 0x29},
};

} // namespace

TEST(KeycodeMap, EveryTableRow) {
    for (const KeyRow& row : kRows) {
        SCOPED_TRACE(testing::Message() << "evdev " << row.evdev);
        EXPECT_EQ(veskCodeForKeycode(x11(row.evdev), keyboardtype::None), row.vesk);
        const WinKey k = keymapEntry(row.vesk);
        EXPECT_EQ(k.virtualKey, row.virtualKey);
        EXPECT_EQ(k.scan, row.scan);
    }
}

TEST(KeycodeMap, EveryMappedKeyIsItsOwnCode) {
    // Two physical keys share a code only where the keyboards name the same
    // key twice (grave / Hankaku-Zenkaku, the two menu keys, the kana keys).
    const std::set<std::uint32_t> shared = {vesk::Grave, vesk::Applications, vesk::JisKana};
    std::set<std::uint32_t> seen;
    for (std::uint32_t keycode = 0; keycode < 300; ++keycode) {
        const std::uint32_t v = veskCodeForKeycode(keycode, keyboardtype::None);
        if (v == vesk::None) continue;
        EXPECT_TRUE(v < vesk::kTableSize || isJisKey(v)) << keycode;
        if (!shared.count(v)) {
            EXPECT_TRUE(seen.insert(v).second) << "code " << v << " twice";
        }
    }
}

TEST(KeycodeMap, KeysWithoutCodeTravelAsCharacters) {
    // The JIS Ro and Yen keys, the keypad commas, the Korean keys, volume
    // keys, and keycodes out of range.
    for (std::uint32_t evdev : std::initializer_list<std::uint32_t>{KEY_RO, KEY_YEN, KEY_KPJPCOMMA, KEY_KPCOMMA, KEY_HANGEUL, KEY_HANJA,
                                KEY_VOLUMEUP, KEY_MUTE, KEY_FN, 300u, 100000u}) {
        EXPECT_EQ(veskCodeForKeycode(x11(evdev), keyboardtype::None), vesk::None) << evdev;
    }
    for (std::uint32_t keycode = 0; keycode < 8; ++keycode) EXPECT_EQ(veskCodeForKeycode(keycode, 0), 0u);
}

TEST(KeycodeMap, JisInputModeKeys) {
    EXPECT_EQ(veskCodeForKeycode(x11(KEY_MUHENKAN), 0), vesk::JisEisu);
    EXPECT_EQ(veskCodeForKeycode(x11(KEY_HENKAN), 0), vesk::JisKana);
    EXPECT_EQ(veskCodeForKeycode(x11(KEY_KATAKANAHIRAGANA), 0), vesk::JisKana);
    EXPECT_EQ(jisEntry(vesk::JisEisu, false).virtualKey, 0x14);
    EXPECT_EQ(jisEntry(vesk::JisEisu, false).scan, 0x3A);
    EXPECT_EQ(jisEntry(vesk::JisKana, false).virtualKey, 0xC0);
    EXPECT_EQ(jisEntry(vesk::JisKana, false).scan, 0x29);
    EXPECT_EQ(jisEntry(vesk::JisEisu, true).virtualKey, 0xC1);
    EXPECT_EQ(jisEntry(vesk::JisEisu, true).scan, 0x7B);
    EXPECT_EQ(jisEntry(vesk::JisKana, true).virtualKey, 0x15);
    EXPECT_EQ(jisEntry(vesk::JisKana, true).scan, 0x79);
}

TEST(KeycodeMap, IsoKeyFollowsKeyboardType) {
    const struct {
        std::uint32_t force;
        std::uint32_t vesk;
    } cases[] = {
        {keyboardtype::None, vesk::IsoExtra},
        {keyboardtype::ISO, vesk::IsoExtra},
        {keyboardtype::JIS, vesk::Grave},
        {keyboardtype::US, vesk::Grave},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskCodeForKeycode(x11(KEY_102ND), c.force), c.vesk) << c.force;
        // The grave key itself never moves.
        EXPECT_EQ(veskCodeForKeycode(x11(KEY_GRAVE), c.force), vesk::Grave);
    }
    EXPECT_EQ(keymapEntry(vesk::IsoExtra).virtualKey, 0xC1);
    EXPECT_EQ(keymapEntry(vesk::IsoExtra).scan, 0x56);
}

TEST(KeycodeMap, CodesOutsideTheTableHaveNoKey) {
    for (std::uint32_t v : {0u, 113u, 115u, 116u, 999u, 1002u}) {
        EXPECT_EQ(keymapEntry(v).virtualKey, 0) << v;
        EXPECT_EQ(keymapEntry(v).scan, 0) << v;
    }
    EXPECT_EQ(jisEntry(vesk::A, false).virtualKey, 0);
}
