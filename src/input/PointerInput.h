#pragma once
// The pointer half of the video view: button presses and releases at remote
// pixel positions, pointer movement, drags as relative motion, the wheel and
// the touchpad pinch (as the remote zoom keys). Positions arrive already
// mapped to the remote picture (top-left origin, remote pixels) by the view's
// mapping for its display mode and rotation; this class only decides what to
// send. Buttons sent down are remembered, so a release always matches the
// press the streamer saw and none stays down when a drag leaves the picture.
//
// Main thread only.

#include "input/KeyboardInput.h"
#include "input/WheelAccumulator.h"

#include <QPoint>
#include <QPointF>
#include <Qt>

#include <cstdint>
#include <vector>

class QWheelEvent;
class QNativeGestureEvent;

namespace input {

struct RemotePoint {
    double x = 0;
    double y = 0;
};

class PointerInput {
public:
    // Packets go out through the keyboard's sink, under its running state and
    // streamer type; the pinch presses keys through it.
    explicit PointerInput(KeyboardInput& keyboard);

    // The remote picture's size; positions are kept inside it. 0 x 0 (the
    // default) means unknown, and positions are only kept non-negative.
    void setOrigSize(int width, int height);

    // The pointer entered or left the picture's tracking rectangle.
    void mouseEntered() { mouseTracking_ = true; }
    void mouseExited() { mouseTracking_ = false; }
    bool mouseTracking() const { return mouseTracking_; }

    // modifiers: the event's, to release modifiers let go elsewhere.
    void mouseDown(Qt::MouseButton button, RemotePoint at, Qt::KeyboardModifiers modifiers);
    void mouseUp(Qt::MouseButton button, RemotePoint at, Qt::KeyboardModifiers modifiers);
    void mouseMoved(RemotePoint at, Qt::KeyboardModifiers modifiers);
    // A move with a button down. insideWindow is false once the pointer has
    // left the window: the drag ends there and pointer events stop until the
    // pointer enters the picture again.
    void mouseDragged(RemotePoint at, bool insideWindow);
    void wheelEvent(const QWheelEvent& event);
    void scrollWheel(QPoint angleDelta, QPointF pixelDelta);
    void nativeGestureEvent(const QNativeGestureEvent& event);
    // magnification: the change of scale this event adds (0.1 is 10 %).
    void magnifyWithEvent(double magnification);
    void endGestureWithEvent();
    // Releases every button the streamer has down (focus loss, closing).
    void releaseAllButtons();

    // One absolute pointer packet (types 5, 6, 8, 9, 10, 14, 15) at a remote
    // point, which becomes lastMouse.
    void sendMouseEvent(std::uint32_t type, RemotePoint at);

    RemotePoint lastMouse() const { return lastMouse_; }
    bool isButtonHeld(Qt::MouseButton button) const;

private:
    struct HeldButton {
        Qt::MouseButton button;
        std::uint32_t upType; // the release of the press that was sent
    };

    RemotePoint clampToPicture(RemotePoint p) const;
    bool insidePicture(RemotePoint p) const;
    void releaseButton(Qt::MouseButton button, RemotePoint at);
    void releaseButtons(RemotePoint at);

    KeyboardInput& keyboard_;
    int origWidth_ = 0;
    int origHeight_ = 0;
    bool mouseTracking_ = false;
    RemotePoint lastMouse_;
    RemotePoint mouseRelativePoint_; // the drag anchor, in remote pixels
    RemotePoint lastValidPoint_;
    std::vector<HeldButton> heldButtons_;
    WheelAccumulator wheel_;
    double magnification_old_ = 0;
    double magnification_new_ = 0;
};

} // namespace input
