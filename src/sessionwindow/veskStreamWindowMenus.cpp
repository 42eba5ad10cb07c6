// The session window's menus: the commands it sends the streamer, and the
// monitor, terminal-session and settings reports that fill its menus.

#include "sessionwindow/veskStreamWindow.h"

#include "platform/PlatformLog.h"
#include "platform/Preferences.h"
#include "session/veskConnection.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

namespace sessionwindow {

namespace {

// Key in state_ for the chosen frame-rate level. It holds the item's index in fpsMenuItems_ (0
// High, 1 Medium, 2 Low), not the frame rate itself.
const QString kFpsLevel = QStringLiteral("FpsLevel");
// Stored as 1 while the remote cursor is hidden and 0 while it is shown.
const QString kHideRemoteCursor = QStringLiteral("HideRemoteCursor");
// Saved display id, read back only when the first non-empty monitor list arrives.
const QString kCurrentDisplayID = QStringLiteral("CurrentDisplayID");

// Tags of the actions items until the streamer reports its settings.
constexpr int kStateUnknown = -1;
// Used only by the blank-screen item, when the streamer reports a CanEnableBlankScreen value other
// than 1.
constexpr int kNeedsDriver = -2;

} // namespace

// Each frame-rate item's data is the frame rate it sends. setFpsMenuAction reads it back through
// sendFps, so fpsMenuItems_ keeps the order High, Medium, Low, and index 0 is High.
void veskStreamWindow::buildViewOptionsMenu() {
    viewOptionsMenu_ = new QMenu(QStringLiteral("View Options"), this);
    viewOptionsMenu_->setObjectName(QStringLiteral("viewOptionsMenu"));
    originalSizeItem_ = viewOptionsMenu_->addAction(QStringLiteral("Original Size"));
    originalSizeItem_->setData(0);
    scaledSizeItem_ = viewOptionsMenu_->addAction(QStringLiteral("Scaled Size"));
    scaledSizeItem_->setData(1);
    for (QAction* a : {originalSizeItem_, scaledSizeItem_}) a->setCheckable(true);
    scaledSizeItem_->setChecked(true);
    connect(originalSizeItem_, &QAction::triggered, this, [this] { setScaled(false); });
    connect(scaledSizeItem_, &QAction::triggered, this, [this] { setScaled(true); });

    viewOptionsMenu_->addSeparator();
    const struct {
        const char* title;
        int tag;
    } rates[] = {{"High Frame Rate", 30}, {"Medium Frame Rate", 15}, {"Low Frame Rate", 8}};
    // The tag is copied into a local so each lambda captures its own value rather than the loop
    // variable.
    for (const auto& r : rates) {
        QAction* item = viewOptionsMenu_->addAction(QString::fromLatin1(r.title));
        item->setCheckable(true);
        item->setData(r.tag);
        item->setObjectName(QStringLiteral("fpsItem%1").arg(r.tag));
        const int tag = r.tag;
        connect(item, &QAction::triggered, this, [this, tag] { setFpsMenuAction(tag); });
        fpsMenuItems_.push_back(item);
    }
    // High stays checked until applySavedFps or a streamer "Fps" report changes it.
    fpsMenuItems_.front()->setChecked(true);

    viewOptionsMenu_->addSeparator();
    showCursorItem_ = viewOptionsMenu_->addAction(QStringLiteral("Show Remote Cursor"));
    showCursorItem_->setObjectName(QStringLiteral("showRemoteCursorItem"));
    showCursorItem_->setCheckable(true);
    showCursorItem_->setData(2);
    connect(showCursorItem_, &QAction::triggered, this, [this] { toggleShowRemoteCursor(); });
}

// Both toggles keep kStateUnknown as their data until updateStreamerSettings gives them a real
// tag. The action handlers pick their behaviour from that data.
void veskStreamWindow::buildActionsMenu() {
    actionsMenu_ = new QMenu(QStringLiteral("Actions"), this);
    actionsMenu_->setObjectName(QStringLiteral("actionsMenu"));
    blankScreenItem_ = actionsMenu_->addAction(QStringLiteral("Blank Screen"));
    blankScreenItem_->setObjectName(QStringLiteral("blankScreenItem"));
    lockInputItem_ = actionsMenu_->addAction(QStringLiteral("Lock Keyboard and Mouse"));
    lockInputItem_->setObjectName(QStringLiteral("lockInputItem"));
    for (QAction* a : {blankScreenItem_, lockInputItem_}) {
        a->setCheckable(true);
        a->setData(kStateUnknown);
    }
    // The item's state follows the streamer's report, not the click.
    connect(blankScreenItem_, &QAction::triggered, this, [this](bool checked) {
        // Qt flips a checkable item before triggered fires, so this undoes the flip. isChecked()
        // then still shows the streamer's state, and blankScreenAction sends its opposite as the
        // request.
        blankScreenItem_->setChecked(!checked);
        blankScreenAction();
    });
    connect(lockInputItem_, &QAction::triggered, this, [this](bool checked) {
        lockInputItem_->setChecked(!checked);
        lockInputAction();
    });
    actionsMenu_->addSeparator();
    QAction* paste = actionsMenu_->addAction(QStringLiteral("Paste Clipboard as Keystrokes"));
    paste->setObjectName(QStringLiteral("pasteAsKeystrokesItem"));
    connect(paste, &QAction::triggered, this, [this] { pasteClipboardAsKeystrokes(); });
}

// ---- Commands to the streamer ---------------------------------------------------------

session::veskConnection* veskStreamWindow::commandConnection() const {
    // Returns null when no handler exists or after failed_ is set. Callers then skip the command
    // but still update their menus and saved state.
    return conn_handler_ && !failed_ ? conn_handler_ : nullptr;
}

// Requests the next screen mode, then disables the button for one second so clicks cannot pile up
// requests. The QPointer keeps the timer from touching a deleted button.
void veskStreamWindow::switchScreenButtonAction() {
    if (!conn_handler_ || !videoStarted_ || !switchMonitorButton_) return;
    switchMonitorButton_->setEnabled(false);
    conn_handler_->switchScreenMode();
    QPointer<QToolButton> button(switchMonitorButton_);
    QTimer::singleShot(1000, this, [button] {
        if (button) button->setEnabled(true);
    });
}

// The name is looked up only for the log line and stays empty when the id is not listed. The menu
// keeps its items disabled until updateDisplayList rebuilds it from the streamer's answer.
void veskStreamWindow::switchMonitor(std::uint32_t displayID, bool showError) {
    (void)showError; // a refused switch is reported by the streamer's next list
    QString name;
    for (const RemoteDisplay& d : displays_)
        if (d.id == displayID) name = d.name;
    if (auto* connection = commandConnection()) connection->sendSwitchMonitor(displayID);
    platform::log(QStringLiteral("Switch display to %1, id: %2").arg(name).arg(displayID));
    // Not confirmed until the streamer lists its monitors again.
    for (QAction* item : displayMenu_->actions()) {
        if (item->isSeparator()) continue;
        item->setEnabled(false);
        item->setChecked(item->data().toUInt() == displayID);
    }
}

// Same pattern as switchMonitor, for terminal sessions. Items are matched on their int data, then
// disabled until updateTerminalSessions rebuilds the menu.
void veskStreamWindow::switchTerminalSession(std::int32_t sessionID) {
    QString name;
    for (QAction* item : terminalMenu_->actions())
        if (!item->isSeparator() && item->data().toInt() == sessionID) name = item->text();
    if (auto* connection = commandConnection()) connection->sendSwitchTerminalSession(std::uint32_t(sessionID));
    platform::log(QStringLiteral("Switch RDP session to %1, id: %2").arg(name).arg(sessionID));
    for (QAction* item : terminalMenu_->actions()) {
        if (item->isSeparator()) continue;
        item->setEnabled(false);
        item->setChecked(item->data().toInt() == sessionID);
    }
    updateUACStatus(-1);
}

// The tag is a frame rate. It is matched to its item index, and any tag outside 2..29 forces index
// 0. Examples: 15 goes to index 1, 8 to index 2, 30 to index 0 (matched and also out of range),
// and 5 falls back to High, so 30 is sent.
void veskStreamWindow::setFpsMenuAction(int tag) {
    int index = 0;
    for (int i = 0; i < fpsMenuItems_.size(); ++i)
        if (fpsMenuItems_[i]->data().toInt() == tag) index = i;
    if (tag < 2 || tag > 29) index = 0; // High, and anything unknown
    const int fps = fpsMenuItems_[index]->data().toInt();
    platform::log(QStringLiteral("Stream window: set frame rate %1").arg(fps));
    if (auto* connection = commandConnection()) connection->sendFps(std::uint32_t(fps));
    for (int i = 0; i < fpsMenuItems_.size(); ++i) fpsMenuItems_[i]->setChecked(i == index);
    // The index, not the frame rate, is saved, which matches what applySavedFps reads.
    if (state_) state_->setValue(kFpsLevel, index, true);
}

// Returns the index of the first checked item, or 0 when none is checked. That can happen after a
// reported Fps that matches no item.
int veskStreamWindow::getCurrentFpsLevel() const {
    for (int i = 0; i < fpsMenuItems_.size(); ++i)
        if (fpsMenuItems_[i]->isChecked()) return i;
    return 0;
}

// Default and fallback level are 1 (Medium). For example, a saved 2 reads item data 8, and
// setFpsMenuAction(8) sends 8 and saves 2 again.
void veskStreamWindow::applySavedFps() {
    const int level = state_ ? state_->value(kFpsLevel, 1, true) : 1;
    const int index = level >= 0 && level < fpsMenuItems_.size() ? level : 1;
    setFpsMenuAction(fpsMenuItems_[index]->data().toInt());
}

// With capable false, the item is locked to checked.
void veskStreamWindow::initHideCursorButtonEnabled(bool capable) {
    if (!capable) {
        // The streamer draws its cursor into the picture whatever we ask.
        isHideServerCursor_ = false;
        showCursorItem_->setChecked(true);
        showCursorItem_->setEnabled(false);
        return;
    }
    const bool showByDefault = platform::Preferences::shared().boolValue(QStringLiteral("ShowRemoteCursor"), true);
    // The preference only supplies the default for the saved value. ShowRemoteCursor true means a
    // default of 0, so the cursor is not hidden.
    isHideServerCursor_ = state_ ? state_->value(kHideRemoteCursor, showByDefault ? 0 : 1, true) != 0 : !showByDefault;
    platform::log(QStringLiteral("Stream window: Enable Hide cursor button %1").arg(isHideServerCursor_ ? 1 : 0));
    if (auto* connection = commandConnection()) connection->sendCursorHide(isHideServerCursor_);
    showCursorItem_->setChecked(!isHideServerCursor_);
    showCursorItem_->setEnabled(true);
}

// The command, the saved value and the check mark all follow the new flag. The check mark is
// always the flag's inverse.
void veskStreamWindow::toggleShowRemoteCursor() {
    isHideServerCursor_ = !isHideServerCursor_;
    if (auto* connection = commandConnection()) connection->sendCursorHide(isHideServerCursor_);
    if (state_) state_->setValue(kHideRemoteCursor, isHideServerCursor_ ? 1 : 0, true);
    showCursorItem_->setChecked(!isHideServerCursor_);
}

// open() returns at once. The box is window-modal and deletes itself when closed, so callers
// return immediately after this call.
void veskStreamWindow::showAlert(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("streamWindowAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

// The item's data tag picks the path. Only tag 0, set once the streamer has reported BlankScreen,
// reaches the default case and sends a command.
void veskStreamWindow::blankScreenAction() {
    const QString title = QStringLiteral("Blank Screen");
    switch (blankScreenItem_->data().toInt()) {
    case kNeedsDriver:
        showAlert(title, QStringLiteral(
            "Blank Screen is currently disabled. To enable Blank Screen, a display driver must be installed on the "
            "remote computer. Open Vivurizi interface on the remote computer and navigate to Security tab. Click "
            "\"Install Driver\" under \"Enable blank screen\" section."));
        return;
    case kStateUnknown:
        showAlert(title, QStringLiteral("Please update Quenlo Vivurizi on the remote computer to support Blank Screen."));
        return;
    default:
        if (auto* connection = commandConnection()) connection->sendBlankScreen(!blankScreenItem_->isChecked());
    }
}

// Any tag other than kStateUnknown sends; updateStreamerSettings sets 0 once LockInput is
// reported.
void veskStreamWindow::lockInputAction() {
    if (lockInputItem_->data().toInt() == kStateUnknown) {
        showAlert(QStringLiteral("Lock keyboard and mouse"),
                  QStringLiteral("Please update Quenlo Vivurizi on the remote computer to support Lock Keyboard and Mouse."));
        return;
    }
    if (auto* connection = commandConnection()) connection->sendLockInput(!lockInputItem_->isChecked());
}

// Does nothing before video has started. At most kPasteLimit UTF-16 units are sent, one call per
// unit, so a character outside the BMP takes two calls and counts twice toward the limit.
void veskStreamWindow::pasteClipboardAsKeystrokes() {
    if (!videoStarted_) return;
    const QString text = QGuiApplication::clipboard()->text();
    const int n = std::min<int>(int(text.size()), kPasteLimit);
    for (int i = 0; i < n; ++i) keyboard_.sendUniCode(text.at(i).unicode());
}

// ---- Reports from the streamer ------------------------------------------------------------

void veskStreamWindow::updateDisplayList(const QVariantList& list) {
    // The menu is rebuilt from scratch on each report. That replaces the items switchMonitor
    // disabled, and displays_ keeps the full list, hidden entry included.
    displays_ = RemoteDisplayList::displaysFromList(list);
    displayMenu_->clear();
    std::uint32_t active = 0;
    for (const RemoteDisplay& d : displays_) {
        if (d.id == RemoteDisplayList::kHiddenEntry) continue;
        const QString title = d.id == RemoteDisplayList::kAllMonitors ? QStringLiteral("All Monitors (One Window)") : d.name;
        QAction* item = displayMenu_->addAction(title);
        item->setCheckable(true);
        item->setChecked(d.active);
        item->setData(d.id);
        const std::uint32_t id = d.id;
        connect(item, &QAction::triggered, this, [this, id] { switchMonitor(id); });
        // The separator sets the combined-monitors entry apart from the single monitors listed
        // after it.
        if (d.id == RemoteDisplayList::kAllMonitors) displayMenu_->addSeparator();
        if (d.active) active = d.id;
    }
    switchMonitorImage_ = RemoteDisplayList::buttonImageName(displays_);
    if (switchMonitorButton_) {
        // The menu is attached only when it has items. The button is re-enabled here as well,
        // which can end switchScreenButtonAction's one-second pause early.
        const bool listed = !displayMenu_->isEmpty();
        switchMonitorButton_->setMenu(listed ? displayMenu_ : nullptr);
        switchMonitorButton_->setPopupMode(listed ? QToolButton::InstantPopup : QToolButton::DelayedPopup);
        switchMonitorButton_->setEnabled(true);
    }
    // An empty list neither marks the list as updated nor touches the saved display.
    if (displays_.empty()) return;

    const bool first = !displayListUpdated_;
    displayListUpdated_ = true;
    if (!state_) return;
    // On the first non-empty list, a saved display that is listed, non-zero and not active is
    // requested, and nothing is saved yet. For example, with saved 5 and active 3,
    // switchMonitor(5) runs, and the next report, with 5 active, saves 5.
    if (first) {
        const auto saved = std::uint32_t(state_->value(kCurrentDisplayID, 0));
        const bool listed = std::any_of(displays_.begin(), displays_.end(), [&](const RemoteDisplay& d) {
            return d.id == saved && d.id != RemoteDisplayList::kHiddenEntry;
        });
        if (saved != 0 && listed && saved != active) {
            switchMonitor(saved, false);
            return;
        }
    }
    // When no display is active, active stays 0 and 0 is saved.
    state_->setValue(kCurrentDisplayID, int(active));
}

// The terminal button and its separator are shown only while the streamer lists at least one
// session.
void veskStreamWindow::updateTerminalSessions(const QVariantList& list) {
    const auto sessions = RemoteDisplayList::sessionsFromList(list);
    terminalMenu_->clear();
    for (const RemoteTerminalSession& s : sessions) {
        QAction* item = terminalMenu_->addAction(s.name);
        item->setCheckable(true);
        item->setChecked(s.checked);
        item->setData(s.id);
        const std::int32_t id = s.id;
        connect(item, &QAction::triggered, this, [this, id] { switchTerminalSession(id); });
    }
    if (!sessions.empty()) terminalMenu_->addSeparator();
    terminalButtonAction_->setVisible(!sessions.empty());
    terminalSeparator_->setVisible(!sessions.empty());
}

void veskStreamWindow::updateStreamerSettings(const QVariantMap& settings) {
    // A key counts only when it is present and not null. Missing keys leave their items as they
    // are.
    auto has = [&](const char* key) {
        const QVariant v = settings.value(QString::fromLatin1(key));
        return v.isValid() && !v.isNull();
    };
    if (has("BlankScreen")) {
        blankScreenItem_->setChecked(settings.value(QStringLiteral("BlankScreen")).toInt() != 0);
        int tag = 0;
        // Without CanEnableBlankScreen the tag is 0 (usable). A value of 1 also gives 0, and any
        // other value gives kNeedsDriver.
        if (has("CanEnableBlankScreen"))
            tag = settings.value(QStringLiteral("CanEnableBlankScreen")).toInt() == 1 ? 0 : kNeedsDriver;
        blankScreenItem_->setData(tag);
    }
    if (has("LockInput")) {
        lockInputItem_->setChecked(settings.value(QStringLiteral("LockInput")).toInt() != 0);
        lockInputItem_->setData(0);
    }
    if (has("Fps")) {
        const int fps = settings.value(QStringLiteral("Fps")).toInt();
        // An Fps that matches no item leaves every item unchecked. Nothing is saved to state_
        // here.
        for (QAction* item : fpsMenuItems_) item->setChecked(item->data().toInt() == fps);
    }
    if (has("ShowCursor")) {
        const bool show = settings.value(QStringLiteral("ShowCursor")).toBool();
        isHideServerCursor_ = !show;
        showCursorItem_->setChecked(show);
    }
}

// Each display action resolves to a display id, which is passed to switchMonitor when found.
// Full-screen toggling is ignored here.
void veskStreamWindow::displayHotKey(const input::LocalHotKey& hotKey) {
    std::optional<std::uint32_t> id;
    switch (hotKey.action) {
    case input::LocalHotKey::Action::ShowDisplay: id = RemoteDisplayList::displayForNumber(displays_, hotKey.display); break;
    case input::LocalHotKey::Action::NextDisplay: id = RemoteDisplayList::displayForStep(displays_, true); break;
    case input::LocalHotKey::Action::PreviousDisplay: id = RemoteDisplayList::displayForStep(displays_, false); break;
    case input::LocalHotKey::Action::ToggleFullScreen: return;
    }
    if (id) switchMonitor(*id);
}

} // namespace sessionwindow
