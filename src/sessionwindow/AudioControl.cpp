/*
 * Builds the sound button and its popup, keeps the button's label in step with the two controls,
 * and writes their values to the window state and hands them to the session. attach loads
 * remembered values with change handling suppressed, then applies them once; detach drops the
 * state and callback, so later changes only update the label.
 */
#include "sessionwindow/AudioControl.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QSlider>
#include <QWidgetAction>

namespace sessionwindow {

namespace {
// The keys that attach reads and changed writes; both must use the same ones.
const QString kVolumeKey = QStringLiteral("AudioVolume");
const QString kMuteKey = QStringLiteral("AudioMute");
} // namespace

AudioControl::AudioControl(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("soundButton"));
    setToolTip(QStringLiteral("Sound of the remote computer"));
    setPopupMode(QToolButton::InstantPopup);

    // The slider and checkbox sit in one panel shown as a single menu entry through QWidgetAction,
    // so the popup holds live controls rather than plain actions.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("soundMenu"));
    auto* panel = new QWidget(menu);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(8, 4, 8, 4);
    mute_ = new QCheckBox(QStringLiteral("Mute"), panel);
    mute_->setObjectName(QStringLiteral("muteCheckBox"));
    slider_ = new QSlider(Qt::Horizontal, panel);
    slider_->setObjectName(QStringLiteral("volumeSlider"));
    slider_->setRange(0, 100);
    slider_->setValue(100);
    slider_->setMinimumWidth(120);
    slider_->setAccessibleName(QStringLiteral("Volume"));
    layout->addWidget(mute_);
    layout->addWidget(slider_);
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(panel);
    menu->addAction(action);
    setMenu(menu);

    // Both controls feed changed(), so user edits and setVolume/setMuted alike update the label,
    // the state and the session.
    connect(slider_, &QSlider::valueChanged, this, [this] { changed(); });
    connect(mute_, &QCheckBox::toggled, this, [this] { changed(); });
    showLabel();
}

void AudioControl::attach(const StreamWindowState& state, Apply apply) {
    state_ = state;
    apply_ = std::move(apply);
    // While loading_ is set, the value changes below only refresh the label; otherwise each setter
    // would write back and apply a half-loaded pair.
    loading_ = true;
    // A stored 150 is shown as 100; a missing key gives 100.
    slider_->setValue(std::clamp(state.value(kVolumeKey, 100), 0, 100));
    mute_->setChecked(state.value(kMuteKey, 0) != 0);
    loading_ = false;
    showLabel();
    if (apply_) apply_(volume(), muted());
}

void AudioControl::detach() {
    state_.reset();
    apply_ = nullptr;
}

int AudioControl::volume() const { return slider_->value(); }
bool AudioControl::muted() const { return mute_->isChecked(); }
void AudioControl::setVolume(int percent) { slider_->setValue(percent); }
void AudioControl::setMuted(bool muted) { mute_->setChecked(muted); }

void AudioControl::changed() {
    showLabel();
    if (loading_) return;
    if (state_) {
        state_->setValue(kVolumeKey, volume());
        state_->setValue(kMuteKey, muted() ? 1 : 0);
    }
    if (apply_) apply_(volume(), muted());
}

void AudioControl::showLabel() {
    setText(muted() ? QStringLiteral("Sound: off") : QStringLiteral("Sound: %1%").arg(volume()));
}

} // namespace sessionwindow
