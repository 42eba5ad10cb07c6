// Pointer events to control packets: buttons, moves, drags with carried
// fractions, drags that leave the picture or the window, the wheel with
// high-resolution accumulation, and the pinch.
#include "InputFixtures.h"
#include "input/PointerInput.h"
#include "input/VeskCode.h"
#include "input/WheelAccumulator.h"

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

using namespace input;
using namespace inputtest;
using Packets = std::vector<ControlPacket>;

namespace {

class PointerInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyboard.setRunning(true);
        keyboard.setServerType(5);
        pointer.setOrigSize(1920, 1080);
        pointer.mouseEntered();
    }

    static ControlPacket at(std::uint32_t type, int x, int y) {
        return {type, 0, (std::uint32_t(y) << 16) | std::uint32_t(x)};
    }
    static ControlPacket delta(int dx, int dy) { return dragPacket(dx, dy); }

    RecordingSink sink;
    KeyboardInput keyboard{sink};
    PointerInput pointer{keyboard};
};

} // namespace

TEST_F(PointerInputTest, ButtonsMapToTheirPackets) {
    const struct {
        Qt::MouseButton button;
        std::uint32_t down, up;
    } cases[] = {
        {Qt::LeftButton, 5, 6},
        {Qt::RightButton, 8, 9},
        {Qt::MiddleButton, 14, 15},
    };
    for (const auto& c : cases) {
        pointer.mouseDown(c.button, {960, 540}, {});
        pointer.mouseUp(c.button, {961.9, 540.2}, {});
        EXPECT_EQ(sink.take(), (Packets{{c.down, 0, 0x021C03C0}, {c.up, 0, 0x021C03C1}})) << c.button;
    }
    // Back and forward have no packet; they are not sent as middle clicks.
    pointer.mouseDown(Qt::BackButton, {1, 1}, {});
    pointer.mouseUp(Qt::BackButton, {1, 1}, {});
    pointer.mouseDown(Qt::ExtraButton4, {1, 1}, {});
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(PointerInputTest, MovePressDragRelease) {
    pointer.mouseMoved({100, 200}, {});
    pointer.mouseDown(Qt::LeftButton, {100, 200}, {});
    pointer.mouseDragged({103.5, 198}, true);
    pointer.mouseDragged({104, 190.25}, true);
    pointer.mouseUp(Qt::LeftButton, {104, 190.25}, {});
    EXPECT_EQ(sink.take(), (Packets{at(10, 100, 200), at(5, 100, 200), delta(3, -2), delta(1, -7),
                                    at(6, 104, 190)}));
    EXPECT_EQ(pointer.lastMouse().x, 104);
}

TEST_F(PointerInputTest, DragFractionsCarryOver) {
    // A view at half size: each local point is two remote pixels.
    pointer.mouseDown(Qt::LeftButton, {500, 500}, {});
    sink.take();
    pointer.mouseDragged({503, 500}, true);   // 1.5 local points right
    pointer.mouseDragged({503.6, 500}, true); // 0.3 more: nothing whole yet
    pointer.mouseDragged({504.2, 500}, true); // another 0.3: one pixel
    pointer.mouseDragged({502.9, 499.4}, true);
    EXPECT_EQ(sink.take(), (Packets{delta(3, 0), delta(0, 0), delta(1, 0), delta(-1, 0)}));
}

TEST_F(PointerInputTest, DragOntoTheBarsEndsAtThePictureEdge) {
    pointer.mouseDown(Qt::LeftButton, {1900, 500}, {});
    pointer.mouseDragged({1930, 520}, true);
    pointer.mouseDragged({1950, 530}, true); // still off: the button is already up
    pointer.mouseUp(Qt::LeftButton, {1950, 530}, {});
    EXPECT_EQ(sink.take(), (Packets{at(5, 1900, 500), at(6, 1919, 520)}));
    // Back on the picture, motion is measured from the edge.
    pointer.mouseDragged({1910, 525}, true);
    EXPECT_EQ(sink.take(), (Packets{delta(-9, 5)}));
}

TEST_F(PointerInputTest, DragOutOfTheWindowReleasesAndStopsTracking) {
    pointer.mouseDown(Qt::RightButton, {10, 10}, {});
    pointer.mouseDragged({12, 14}, true);
    pointer.mouseDragged({-40, 14}, false);
    // The release matches the button that went down.
    EXPECT_EQ(sink.take(), (Packets{at(8, 10, 10), delta(2, 4), at(9, 12, 14)}));
    EXPECT_FALSE(pointer.mouseTracking());
    pointer.mouseMoved({20, 20}, {});
    pointer.mouseUp(Qt::RightButton, {20, 20}, {});
    EXPECT_TRUE(sink.take().empty());
    pointer.mouseEntered();
    pointer.mouseMoved({20, 20}, {});
    EXPECT_EQ(sink.take(), (Packets{at(10, 20, 20)}));
}

TEST_F(PointerInputTest, ReleaseOfAHeldButtonIsSentEvenOutsideThePicture) {
    pointer.mouseDown(Qt::LeftButton, {10, 10}, {});
    pointer.mouseExited();
    pointer.mouseUp(Qt::LeftButton, {-5, 3}, {});
    EXPECT_EQ(sink.take(), (Packets{at(5, 10, 10), at(6, 0, 3)}));
    // Nothing is pressed outside it.
    pointer.mouseDown(Qt::LeftButton, {10, 10}, {});
    pointer.mouseUp(Qt::LeftButton, {10, 10}, {});
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(PointerInputTest, ControlClickToAMacStreamerIsASecondaryClick) {
    keyboard.setServerType(3);
    keyboard.keyDown(x11(KEY_LEFTCTRL), Qt::NoModifier, {});
    sink.take();
    pointer.mouseDown(Qt::LeftButton, {5, 6}, Qt::ControlModifier);
    // Control is let go before the button: the release still matches.
    keyboard.keyUp(x11(KEY_LEFTCTRL), Qt::ControlModifier);
    pointer.mouseUp(Qt::LeftButton, {5, 6}, Qt::NoModifier);
    const Packets packets = sink.take();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], at(8, 5, 6));
    EXPECT_EQ(packets[1].type, ControlPacket::kKeyUp);
    EXPECT_EQ(packets[2], at(9, 5, 6));

    // Not for other streamers.
    keyboard.setServerType(5);
    keyboard.keyDown(x11(KEY_LEFTCTRL), Qt::NoModifier, {});
    pointer.mouseDown(Qt::LeftButton, {5, 6}, Qt::ControlModifier);
    EXPECT_EQ(sink.take().back(), at(5, 5, 6));
}

TEST_F(PointerInputTest, PointerEventsReleaseModifiersLetGoElsewhere) {
    keyboard.keyDown(x11(KEY_LEFTSHIFT), Qt::NoModifier, {});
    sink.take();
    pointer.mouseMoved({1, 2}, Qt::ShiftModifier);
    pointer.mouseMoved({1, 3}, Qt::NoModifier);
    EXPECT_EQ(sink.take(), (Packets{at(10, 1, 2), winUp(103), at(10, 1, 3)}));
}

TEST_F(PointerInputTest, PositionsStayOnThePicture) {
    pointer.mouseMoved({1920, 1080}, {});
    pointer.mouseMoved({-0.5, 5000}, {});
    EXPECT_EQ(sink.take(), (Packets{at(10, 1919, 1079), at(10, 0, 1079)}));
}

TEST_F(PointerInputTest, NothingWhileNotRunningOrOutsideThePicture) {
    pointer.mouseExited();
    pointer.mouseMoved({1, 1}, {});
    pointer.scrollWheel({0, -120}, {});
    pointer.mouseEntered();
    keyboard.setRunning(false);
    pointer.mouseMoved({1, 1}, {});
    pointer.mouseDown(Qt::LeftButton, {1, 1}, {});
    pointer.scrollWheel({0, -120}, {});
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_FALSE(pointer.isButtonHeld(Qt::LeftButton));
}

TEST_F(PointerInputTest, WheelNotchesAndHighResolutionSteps) {
    pointer.mouseMoved({10, 20}, {});
    sink.take();
    // One notch towards the user (delta -1 line): +10 in the high half, at
    // the last pointer position.
    pointer.scrollWheel({0, -120}, {});
    EXPECT_EQ(sink.take(), (Packets{{11, 0x000A0000, 0x0014000A}}));
    // Eight eighth-notches scroll exactly one notch in all.
    int total = 0;
    for (int i = 0; i < 8; ++i) {
        pointer.scrollWheel({0, 15}, {});
        for (const ControlPacket& p : sink.take()) total += static_cast<std::int16_t>(p.wparam >> 16);
    }
    EXPECT_EQ(total, -10);
    // Horizontal: a notch is 5 units.
    pointer.scrollWheel({120, 0}, {});
    EXPECT_EQ(sink.take(), (Packets{{11, 0x00000005, 0x0014000A}}));
}

TEST_F(PointerInputTest, WheelEventsFromQt) {
    pointer.mouseMoved({0, 0}, {});
    sink.take();
    QWheelEvent notch(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    pointer.wheelEvent(notch);
    // Pixel deltas count when there is no angle delta: 10 pixels a line.
    QWheelEvent pixels(QPointF(1, 1), QPointF(1, 1), QPoint(0, -5), QPoint(), Qt::NoButton, Qt::NoModifier,
                       Qt::ScrollUpdate, false);
    pointer.wheelEvent(pixels);
    EXPECT_EQ(sink.take(), (Packets{{11, 0xFFF60000, 0}, {11, 0x00050000, 0}}));
}

TEST(WheelAccumulator, KeepsFractionsAndDropsThemOnReversal) {
    const struct {
        QPoint angle;
        QPointF pixels;
        int vertical, horizontal;
    } steps[] = {
        {{0, -120}, {}, 10, 0},
        {{0, 5}, {}, 0, 0},          // 5/12 of a unit pending
        {{0, 5}, {}, 0, 0},          // 10/12
        {{0, 5}, {}, -1, 0},         // 15/12: one unit, 3/12 left
        {{0, -5}, {}, 0, 0},         // reversal: the 3/12 upwards are dropped
        {{0, -7}, {}, 1, 0},         // 12/12 downwards
        {{12, 0}, {}, 0, 0},         // half a horizontal unit (24 a unit)
        {{12, 0}, {}, 0, 1},
        {{}, {0.5, 0.25}, 0, 0},     // pixels, 12 angle units each
        {{}, {1.5, 0.75}, -1, 1},
        // A huge delta is sent saturated and never wraps.
        {{-240000, 2400000}, {}, -32767, -10000},
    };
    WheelAccumulator wheel;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto s = wheel.add(steps[i].angle, steps[i].pixels);
        EXPECT_EQ(s.vertical, steps[i].vertical) << i;
        EXPECT_EQ(s.horizontal, steps[i].horizontal) << i;
    }
}

TEST_F(PointerInputTest, PinchSendsTheZoomKeys) {
    pointer.magnifyWithEvent(0.25); // m 2.5, step 6: total 2.5 is not past it
    EXPECT_TRUE(sink.take().empty());
    pointer.magnifyWithEvent(0.4); // m 4, total 6.5 > 6: zoom in
    EXPECT_EQ(sink.take(), (Packets{winDown(vesk::LeftControl), winDown(vesk::KeypadPlus),
                                    winUp(vesk::KeypadPlus), winUp(vesk::LeftControl)}));
    pointer.magnifyWithEvent(-0.05); // m -0.5, step 3: 6.0 is not below 6.5 - 3
    EXPECT_TRUE(sink.take().empty());
    pointer.magnifyWithEvent(-0.6); // m -6, step 6: 0.0 is below 6.5 - 6: zoom out
    EXPECT_EQ(sink.take(), (Packets{winDown(vesk::LeftControl), winDown(vesk::Minus), winUp(vesk::Minus),
                                    winUp(vesk::LeftControl)}));

    // Not for Mac streamers.
    keyboard.setServerType(3);
    pointer.magnifyWithEvent(5);
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(PointerInputTest, PinchEventsFromQt) {
    const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
    const QPointF p(1, 1);
    QNativeGestureEvent zoomIn(Qt::ZoomNativeGesture, device, 2, p, p, p, 0.7, QPointF());
    pointer.nativeGestureEvent(zoomIn); // m 7 > 6
    EXPECT_EQ(sink.take().size(), 4u);
    QNativeGestureEvent small(Qt::ZoomNativeGesture, device, 2, p, p, p, 0.05, QPointF());
    pointer.nativeGestureEvent(small); // total 7.5, step 3: within
    QNativeGestureEvent end(Qt::EndNativeGesture, device, 2, p, p, p, 0, QPointF());
    pointer.nativeGestureEvent(end); // aligned: 7.5 is the new base
    pointer.nativeGestureEvent(small); // 8.0 vs 7.5 + 3: nothing
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(PointerInputTest, FocusLossReleasesHeldButtons) {
    pointer.mouseDown(Qt::LeftButton, {30, 40}, {});
    pointer.mouseDown(Qt::MiddleButton, {31, 40}, {});
    sink.take();
    pointer.releaseAllButtons();
    EXPECT_EQ(sink.take(), (Packets{at(6, 31, 40), at(15, 31, 40)}));
    pointer.mouseUp(Qt::LeftButton, {31, 40}, {});
    EXPECT_TRUE(sink.take().empty());
}
