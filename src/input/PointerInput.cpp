#include "input/PointerInput.h"

#include "input/ControlPacket.h"
#include "input/VeskCode.h"
#include "platform/PlatformLog.h"

#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace input {

namespace {

constexpr std::uint8_t kMacStreamer = 3;

struct ButtonTypes {
    std::uint32_t down;
    std::uint32_t up;
};

// Only three buttons have packets. Back, forward and further buttons are not
// sent: as a middle click they would paste or open links on the remote side.
bool buttonTypes(Qt::MouseButton button, ButtonTypes& out) {
    switch (button) {
    case Qt::LeftButton: out = {ControlPacket::kLeftDown, ControlPacket::kLeftUp}; return true;
    case Qt::RightButton: out = {ControlPacket::kRightDown, ControlPacket::kRightUp}; return true;
    case Qt::MiddleButton: out = {ControlPacket::kOtherDown, ControlPacket::kOtherUp}; return true;
    default: return false;
    }
}

// Bigger pinch events need a bigger total before the next zoom step.
double zoomStep(double m) {
    const double a = std::fabs(m);
    if (a < 0.2) return 1;
    if (a < 0.4) return 2;
    if (a < 0.6) return 3;
    if (a < 0.8) return 4;
    if (a < 1.0) return 5;
    return 6;
}

} // namespace

PointerInput::PointerInput(KeyboardInput& keyboard) : keyboard_(keyboard) {}

void PointerInput::setOrigSize(int width, int height) {
    origWidth_ = std::max(0, width);
    origHeight_ = std::max(0, height);
}

RemotePoint PointerInput::clampToPicture(RemotePoint p) const {
    auto clampAxis = [](double v, int size) {
        if (!(v > 0)) return 0.0;
        return size > 0 ? std::min(v, static_cast<double>(size - 1)) : v;
    };
    return {clampAxis(p.x, origWidth_), clampAxis(p.y, origHeight_)};
}

bool PointerInput::insidePicture(RemotePoint p) const {
    if (origWidth_ <= 0 || origHeight_ <= 0) return true;
    return p.x >= 0 && p.y >= 0 && p.x < origWidth_ && p.y < origHeight_;
}

bool PointerInput::isButtonHeld(Qt::MouseButton button) const {
    return std::any_of(heldButtons_.begin(), heldButtons_.end(),
                       [button](const HeldButton& h) { return h.button == button; });
}

void PointerInput::sendMouseEvent(std::uint32_t type, RemotePoint at) {
    if (!keyboard_.running()) return;
    const RemotePoint r = clampToPicture(at);
    lastMouse_ = r;
    keyboard_.sendControlData(pointerPacket(type, r.x, r.y));
}

void PointerInput::mouseDown(Qt::MouseButton button, RemotePoint at, Qt::KeyboardModifiers modifiers) {
    keyboard_.syncModifiers(modifiers);
    ButtonTypes types{};
    if (mouseTracking_ && keyboard_.running()) {
        if (!buttonTypes(button, types)) {
            platform::log(QStringLiteral("pointer button 0x%1 has no remote counterpart; not sent")
                              .arg(QString::number(static_cast<int>(button), 16)),
                          3);
        } else {
            // A Mac streamer reads Control-click as the secondary click.
            if (keyboard_.serverType() == kMacStreamer && keyboard_.isControlHeld())
                types = {ControlPacket::kRightDown, ControlPacket::kRightUp};
            // A press of a button the streamer already has down (its release
            // was lost) first releases it.
            releaseButton(button, at);
            sendMouseEvent(types.down, at);
            heldButtons_.push_back({button, types.up});
        }
    }
    mouseRelativePoint_ = clampToPicture(at);
    lastValidPoint_ = at;
}

void PointerInput::mouseUp(Qt::MouseButton button, RemotePoint at, Qt::KeyboardModifiers modifiers) {
    keyboard_.syncModifiers(modifiers);
    // Sent even when the pointer has left the picture: the streamer has the
    // button down and nothing else would release it.
    releaseButton(button, at);
}

void PointerInput::releaseButton(Qt::MouseButton button, RemotePoint at) {
    const auto it = std::find_if(heldButtons_.begin(), heldButtons_.end(),
                                 [button](const HeldButton& h) { return h.button == button; });
    if (it == heldButtons_.end()) return;
    const std::uint32_t upType = it->upType;
    heldButtons_.erase(it);
    sendMouseEvent(upType, at);
}

void PointerInput::mouseMoved(RemotePoint at, Qt::KeyboardModifiers modifiers) {
    keyboard_.syncModifiers(modifiers);
    if (!mouseTracking_) return;
    sendMouseEvent(ControlPacket::kMouseMove, at);
}

void PointerInput::releaseButtons(RemotePoint at) {
    const std::vector<HeldButton> held = std::move(heldButtons_);
    heldButtons_.clear();
    for (const HeldButton& h : held) sendMouseEvent(h.upType, at);
}

void PointerInput::releaseAllButtons() {
    releaseButtons(lastMouse_);
}

void PointerInput::mouseDragged(RemotePoint at, bool insideWindow) {
    if (!insideWindow) {
        releaseButtons(lastValidPoint_);
        mouseTracking_ = false;
        return;
    }
    lastValidPoint_ = at;
    if (!mouseTracking_) return;
    if (insidePicture(at)) {
        // Whole remote pixels only; the rest of the way stays in the anchor
        // and counts towards the next drag event.
        const double fx = std::trunc(at.x - mouseRelativePoint_.x);
        const double fy = std::trunc(at.y - mouseRelativePoint_.y);
        const int dx = static_cast<int>(std::clamp(fx, -32768.0, 32767.0));
        const int dy = static_cast<int>(std::clamp(fy, -32768.0, 32767.0));
        keyboard_.sendControlData(dragPacket(dx, dy));
        mouseRelativePoint_.x += dx;
        mouseRelativePoint_.y += dy;
        return;
    }
    // Off the picture (on the bars around it): the drag ends at its edge, and
    // later motion is measured from where the release left the remote pointer.
    if (heldButtons_.empty()) return;
    const RemotePoint edge = clampToPicture(at);
    releaseButtons(edge);
    mouseRelativePoint_ = edge;
}

void PointerInput::wheelEvent(const QWheelEvent& event) {
    scrollWheel(event.angleDelta(), event.pixelDelta());
}

void PointerInput::scrollWheel(QPoint angleDelta, QPointF pixelDelta) {
    if (!mouseTracking_) return;
    const WheelAccumulator::Step step = wheel_.add(angleDelta, pixelDelta);
    if (step.empty() || !keyboard_.running()) return;
    keyboard_.sendControlData(wheelPacket(step.vertical, step.horizontal, lastMouse_.x, lastMouse_.y));
}

void PointerInput::nativeGestureEvent(const QNativeGestureEvent& event) {
    switch (event.gestureType()) {
    case Qt::ZoomNativeGesture: magnifyWithEvent(event.value()); break;
    case Qt::EndNativeGesture: endGestureWithEvent(); break;
    default: break;
    }
}

void PointerInput::magnifyWithEvent(double magnification) {
    if (keyboard_.serverType() == kMacStreamer || !std::isfinite(magnification)) return;
    const double m = magnification * 10;
    const double s = zoomStep(m);
    magnification_new_ += m;
    if (magnification_new_ < magnification_old_ - s) {
        keyboard_.sendPressKeyCombinationDownAndUp({vesk::LeftControl, vesk::Minus}, 0);
    } else if (magnification_new_ > magnification_old_ + s) {
        keyboard_.sendPressKeyCombinationDownAndUp({vesk::LeftControl, vesk::KeypadPlus}, 0);
    } else {
        return;
    }
    magnification_old_ = magnification_new_;
}

void PointerInput::endGestureWithEvent() {
    if (keyboard_.serverType() == kMacStreamer) return;
    magnification_old_ = magnification_new_;
}

} // namespace input
