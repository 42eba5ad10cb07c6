#pragma once
// The session window's sound control: a toolbar button with a popup holding
// a mute switch and a volume slider. Both are remembered per connection in
// the window's state ("AudioVolume" 0-100, default 100; "AudioMute" 0/1) and
// handed to the session whenever they change and when a session attaches.

#include "sessionwindow/StreamWindowState.h"

#include <QToolButton>

#include <functional>
#include <optional>

class QCheckBox;
class QSlider;

namespace sessionwindow {

class AudioControl : public QToolButton {
    Q_OBJECT
public:
    using Apply = std::function<void(int volumePercent, bool muted)>;

    explicit AudioControl(QWidget* parent = nullptr);

    // Shows the state's remembered values and applies them at once.
    void attach(const StreamWindowState& state, Apply apply);
    void detach();

    int volume() const;
    bool muted() const;
    // As the user would: shown, remembered, applied.
    void setVolume(int percent);
    void setMuted(bool muted);

    QSlider* slider() const { return slider_; }
    QCheckBox* muteBox() const { return mute_; }

private:
    void changed();
    void showLabel();

    QSlider* slider_ = nullptr;
    QCheckBox* mute_ = nullptr;
    std::optional<StreamWindowState> state_;
    Apply apply_;
    bool loading_ = false;
};

} // namespace sessionwindow
