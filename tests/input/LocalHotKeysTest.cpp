// Control+Super combinations the client keeps, recognised by physical key.
#include "InputFixtures.h"
#include "input/LocalHotKeys.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

using input::LocalHotKey;
using input::localHotKey;
using inputtest::x11;

TEST(LocalHotKeys, ControlSuperCombinations) {
    const auto both = Qt::ControlModifier | Qt::MetaModifier;
    using A = LocalHotKey::Action;
    const struct {
        std::uint32_t evdev;
        A action;
        int display;
    } cases[] = {
        {KEY_1, A::ShowDisplay, 1}, {KEY_5, A::ShowDisplay, 5}, {KEY_9, A::ShowDisplay, 9},
        {KEY_F, A::ToggleFullScreen, 0}, {KEY_LEFT, A::PreviousDisplay, 0}, {KEY_RIGHT, A::NextDisplay, 0},
    };
    for (const auto& c : cases) {
        const auto hot = localHotKey(x11(c.evdev), both | Qt::ShiftModifier);
        ASSERT_TRUE(hot.has_value()) << c.evdev;
        EXPECT_EQ(hot->action, c.action);
        EXPECT_EQ(hot->display, c.display);
        // Either modifier alone leaves the key to the remote computer.
        EXPECT_FALSE(localHotKey(x11(c.evdev), Qt::ControlModifier).has_value());
        EXPECT_FALSE(localHotKey(x11(c.evdev), Qt::MetaModifier).has_value());
    }
    for (std::uint32_t evdev : {KEY_0, KEY_G, KEY_UP, KEY_KP1}) {
        EXPECT_FALSE(localHotKey(x11(evdev), both).has_value()) << evdev;
    }
    EXPECT_FALSE(localHotKey(3, both).has_value());
}

// The way out of a full screen that holds the keyboard: all three of
// Control, Alt and Shift with F; fewer of them leave F to the remote computer.
TEST(LocalHotKeys, ControlAltShiftFTogglesFullScreen) {
    const auto ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier;
    const struct {
        std::uint32_t evdev;
        Qt::KeyboardModifiers modifiers;
        bool toggles;
    } cases[] = {
        {KEY_F, ctrl | alt | shift, true},
        {KEY_F, ctrl | alt | shift | Qt::MetaModifier, true},
        {KEY_F, ctrl | alt | shift | Qt::KeypadModifier, true},
        {KEY_F, ctrl | alt, false},
        {KEY_F, ctrl | shift, false},
        {KEY_F, alt | shift, false},
        {KEY_G, ctrl | alt | shift, false},
        {KEY_DELETE, ctrl | alt | shift, false},
    };
    for (const auto& c : cases) {
        const auto hot = localHotKey(x11(c.evdev), c.modifiers);
        EXPECT_EQ(hot.has_value(), c.toggles) << c.evdev << " modifiers 0x" << std::hex << c.modifiers.toInt();
        if (hot) EXPECT_EQ(hot->action, LocalHotKey::Action::ToggleFullScreen);
    }
}
