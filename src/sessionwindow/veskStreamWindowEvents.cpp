// What reaches the session window from the session besides pictures: the
// streamer's reports (as notifications from the session's components), the
// access notices, print jobs, forced closes, and the idle disconnect.

#include "sessionwindow/veskStreamWindow.h"

#include "media/render/veskVideoGenView.h"
#include "platform/PlatformLog.h"
#include "session/veskConnection.h"
#include "sessionwindow/SessionWindowNotifications.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>

namespace sessionwindow {

namespace {

// Sees every event of the application before its receiver and counts the
// input meant for one window, in the picture or on its toolbar.
class ActivityFilter : public QObject {
public:
    // The window owns the filter, so the filter goes when the window goes. The idle timer is held
    // by reference and must outlive it.
    ActivityFilter(QWidget* window, SessionIdleTimer& idle) : QObject(window), window_(window), idle_(idle) {}

    // Counts only these input event types, and only on widgets whose top-level window is this one.
    // Input in a separate top-level window, such as the idle warning box, does not count.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::InputMethod:
        case QEvent::NativeGesture:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window_) idle_.userActivity();
            break;
        default:
            break;
        }
        // Returning false lets every event go on to its receiver unchanged.
        return false;
    }

private:
    QWidget* window_;
    SessionIdleTimer& idle_;
};

} // namespace

void veskStreamWindow::installActivityFilter() {
    activityFilter_ = new ActivityFilter(this, idle_);
    // Installed on the application object, so events for any widget pass through the filter first.
    qApp->installEventFilter(activityFilter_);
}

// ---- Events of the session ---------------------------------------------------------------
// The connection makes these calls on the main thread, only to the windows
// that show it and (but for connectionError) only while it has no stream
// error; a window that has let go of its connection meanwhile ignores them.

void veskStreamWindow::forceDisconnect() {
    if (!conn_handler_) return;
    // The remote computer restarting for a reboot reconnection keeps its window.
    if (conn_handler_->smoothConnMode.load() == 3) return;
    platform::log(QStringLiteral("Got force disconnect command, close streaming window: %1").arg(windowTitle()));
    closeWindowButtonAction();
}

void veskStreamWindow::waitForPermission() {
    // The waiting message appears only before video starts, so it never covers a running picture.
    if (!conn_handler_ || videoStarted_) return;
    showMessage(QStringLiteral("%1\n\n%2").arg(
        QStringLiteral("Connecting..."), QStringLiteral("Waiting for remote user to respond to the connection request.")));
}

void veskStreamWindow::streamerClientCountChanged() {
    // The client count matters only in multi-session mode, where it goes through updatePause.
    if (conn_handler_ && conn_handler_->streamerMultiSessionMode.load()) updatePause();
}

void veskStreamWindow::streamerNoControl() {
    if (!conn_handler_) return;
    // This is only logged. Nothing on screen changes.
    platform::log(QStringLiteral("[StreamWindow][%1] the streamer grants this client no control").arg(conn_key_));
}

void veskStreamWindow::remotePrint(int count) {
    if (!conn_handler_) return;
    addPrintCount(count);
    // The streamer never says a job ended: the notice goes after a quiet while.
    if (!printClearTimer_) {
        // The timer is made on the first print job and restarted by each later one, so the count
        // clears one timeout after the last job. With a 10000 ms timeout, jobs at 0 s and 3 s
        // clear at 13 s.
        printClearTimer_ = new QTimer(this);
        printClearTimer_->setSingleShot(true);
        printClearTimer_->setInterval(printNoticeTimeoutMs_);
        connect(printClearTimer_, &QTimer::timeout, this, [this] {
            // Subtracting the whole count brings it to zero through addPrintCount, which also
            // refreshes the title.
            if (printCount_ != 0) addPrintCount(-printCount_);
        });
    }
    printClearTimer_->start();
}

void veskStreamWindow::updateRemoteComputerName(const QString& name) {
    if (conn_handler_) setStreamTitle(name);
}

// ---- Clipboard -------------------------------------------------------------------------------

int veskStreamWindow::clipboardChangeCount() {
    // The count and its connection are shared by every window in the process. The static
    // initializer makes the connection once, on the first call.
    static int count = 0;
    static const bool counting = [] {
        // The lambda can use count without capturing it because count is static.
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, qApp, [] { ++count; });
        return true;
    }();
    (void)counting;
    return count;
}

void veskStreamWindow::getDataFromPasteboard() {
    // Nothing is sent for a failed or hidden window, or when the session's features turn the
    // clipboard off.
    if (!conn_handler_ || failed_ || !isVisible() || conn_handler_->features().enableClipboard == 0) return;
    // clipboard_ decides from the change count and the current text whether anything goes out.
    // Text is sent only when it returns a value.
    const auto text = clipboard_.textToSend(clipboardChangeCount(), QGuiApplication::clipboard()->text());
    if (text) conn_handler_->sendClipboardString(*text);
}

void veskStreamWindow::setDataToPasteboard(const QString& text) {
    if (!conn_handler_) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Makes sure the dataChanged connection exists before clear and setText, either of which can
    // raise the count.
    clipboardChangeCount();  // counting from before our own change
    clipboard->clear();
    clipboard->setText(text);
    // Hands clipboard_ the count as it stands after these writes.
    clipboard_.receivedFromRemote(clipboardChangeCount());
}

// ---- Access notices, printing ----------------------------------------------------------

void veskStreamWindow::updateUACStatus(int status) {
    QString first, second;
    // Statuses 0, 2 and 4 each show a two-line notice. Any other status clears and hides it.
    switch (status) {
    case 0:
        first = QStringLiteral("Remote screen is paused because system privilege is requested.");
        second = QStringLiteral("Please wait for the remote user to grant access.");
        break;
    case 2:
        first = QStringLiteral("This terminal session is inactive.");
        second = QStringLiteral("The session is probably disconnected or the session window is minimized.");
        break;
    case 4:
        first = QStringLiteral("You have connected to the iPad/iPhone.");
        second = QStringLiteral(
            "You will see the screen of the iPad/iPhone after the remote user turns on Broadcast.");
        break;
    default:
        uacWarningText_->clear();
        uacWarningText_->hide();
        return;
    }
    uacWarningText_->setText(QStringLiteral("\n%1\n%2\n").arg(first, second));
    uacWarningText_->show();
    uacWarningText_->raise();
    // The label's height follows its text, so the overlays are placed again after each change.
    layoutOverlays();
    // The notice replaces the loading screen.
    showVideo();
}

// Returns an empty string while the notice is hidden.
QString veskStreamWindow::uacText() const { return uacWarningText_->isVisible() ? uacWarningText_->text() : QString(); }

void veskStreamWindow::updateVideoNotice(const media::VideoNotice& notice) {
    if (!conn_handler_) return;
    const qint64 width = notice.width;
    const qint64 height = notice.height;
    QString text;
    // Kind 1 includes the reported size, for example "at 8000 x 6000 pixels". Kinds other than 1,
    // 2 and 3 clear and hide the notice.
    switch (notice.kind) {
    case 1:
        text = QStringLiteral("The remote computer sends its screen at %1 x %2 pixels, a size that cannot be shown.\n"
                              "Waiting for a picture of a usable size.")
                   .arg(width)
                   .arg(height);
        break;
    case 2:
        text = QStringLiteral("The remote computer sends its screen in a picture format that cannot be shown.");
        break;
    case 3:
        text = QStringLiteral("The connection to the remote computer is interrupted.\nWaiting for it to come back.");
        break;
    default:
        videoNoticeText_->clear();
        videoNoticeText_->hide();
        return;
    }
    // Only the first line of the text goes to the log.
    platform::log(QStringLiteral("[StreamWindow][%1] video notice: %2").arg(conn_key_, text.section('\n', 0, 0)));
    videoNoticeText_->setText(QStringLiteral("\n%1\n").arg(text));
    videoNoticeText_->show();
    videoNoticeText_->raise();
    layoutOverlays();
    // The notice replaces the loading screen.
    showVideo();
}

QString veskStreamWindow::videoNoticeText() const {
    return videoNoticeText_->isVisible() ? videoNoticeText_->text() : QString();
}

// The count may be negative. The print timer uses this to bring the total back to zero.
void veskStreamWindow::addPrintCount(int count) {
    printCount_ += count;
    updateTitle();
}

// Places the overlays over the stack's area. Each notice is at most 640 wide and centred. With an
// area 1000 wide at x 0, a notice sits at x 180. The access notice is 20 px below the top and the
// video notice 20 px above the bottom.
void veskStreamWindow::layoutOverlays() {
    // Until the access label exists, nothing is placed.
    if (!uacWarningText_) return;
    const QRect area = stack_->geometry();
    const int width = std::min(area.width(), 640);
    uacWarningText_->setGeometry(area.x() + (area.width() - width) / 2, area.y() + 20, width,
                                 uacWarningText_->heightForWidth(width));
    if (videoNoticeText_) {
        const int h = videoNoticeText_->heightForWidth(width);
        videoNoticeText_->setGeometry(area.x() + (area.width() - width) / 2, area.y() + area.height() - h - 20, width, h);
    }
    // The show-toolbar button is centred at y 0, and the full-screen notice 40 px below the area's
    // top.
    if (showToolbarButton_) showToolbarButton_->move(area.x() + (area.width() - showToolbarButton_->width()) / 2, 0);
    if (fullScreenNotice_)
        fullScreenNotice_->move(area.x() + (area.width() - fullScreenNotice_->width()) / 2, area.y() + 40);
}

// ---- Reconnection -----------------------------------------------------------------------------

void veskStreamWindow::windowReInitForReConnect(int reason) {
    // Reason 28 gets the video reconfiguration text. Every other reason gets the lost-connection
    // text.
    reInitForReConnect(false, reason == 28 ? QStringLiteral("Reconfiguring video. Please wait.")
                                           : QStringLiteral("The connection was lost. Reconnecting..."));
}

void veskStreamWindow::windowSmoothInitForReConnect() {
    // Without a connection, the mode counts as 0 and the generic waiting text is used.
    const int mode = conn_handler_ ? conn_handler_->smoothConnMode.load() : 0;
    QString text;
    switch (mode) {
    case 3:
        text = QStringLiteral("%1\n\n%2").arg(QStringLiteral("Reconnecting..."),
                                               QStringLiteral("It may take several minutes for the computer to reboot."));
        break;
    case 2:
        text = QStringLiteral("%1\n\n%2").arg(QStringLiteral("Connecting with admin privilege..."),
                                               QStringLiteral("Ask user to accept the User Account Control pop-up."));
        break;
    case 1: text = QStringLiteral("Login in progress.\nThis might take up to a few minutes..."); break;
    default: text = QStringLiteral("Waiting for remote computer ready."); break;
    }
    reInitForReConnect(true, text);
}

void veskStreamWindow::reInitForReConnect(bool smooth, const QString& text) {
    if (isFullScreen()) toggleFullScreen();
    // Stops the idle check and closes any idle warning while the session reconnects.
    cancelSessionIdelCheck();
    terminalButtonAction_->setVisible(false);
    terminalSeparator_->setVisible(false);
    platform::log(smooth ? QStringLiteral("Stream window: Window starting smooth login\n")
                         : QStringLiteral("Stream window: Window should reinit for reconnect\n"));
    if (smooth) toolbar_->hide();
    // Held keys are restored and pointer buttons released before keyboard handling is switched off
    // and the view stops.
    keyboard_.restoreKeydownAndClearHistory();
    pointer_.releaseAllButtons();
    keyboard_.setRunning(false);
    if (view_) view_->stop();
    // With videoStarted_ false, waitForPermission can show its message again, and
    // applyToolbarVisibility skips applyDisplayMode until video is back.
    videoStarted_ = false;
    showMessage(text);
    smoothLogin_ = smooth;
    displayListUpdated_ = false;
}

// ---- Toolbar visibility ----------------------------------------------------------------------

void veskStreamWindow::hideToolbar() {
    isControlVisible_ = false;
    applyToolbarVisibility();
}

void veskStreamWindow::showToolbar() {
    isControlVisible_ = true;
    applyToolbarVisibility();
}

// isControlVisible_ decides both widgets: the floating button shows exactly when the toolbar is
// hidden. When state_ exists, the choice is saved as ShowToolbar 1 or 0.
void veskStreamWindow::applyToolbarVisibility() {
    toolbar_->setVisible(isControlVisible_);
    if (showToolbarButton_) {
        showToolbarButton_->setVisible(!isControlVisible_);
        showToolbarButton_->raise();
    }
    if (state_) state_->setValue(QStringLiteral("ShowToolbar"), isControlVisible_ ? 1 : 0);
    layoutOverlays();
    // The display mode is applied again only while video runs, because the toolbar's visibility
    // changes the room left for the picture.
    if (videoStarted_) applyDisplayMode();
}

// ---- Idle disconnect ------------------------------------------------------------------------------

void veskStreamWindow::setSessionIdleLimitProvider(IdleLimitProvider provider) {
    idle_.setLimitProvider(std::move(provider));
}

void veskStreamWindow::closeIdleWarning() {
    if (!idleWarning_) return;
    // Cleared first: closing the box may come back here.
    QMessageBox* box = idleWarning_;
    idleWarning_ = nullptr;
    // Because idleWarn sets WA_DeleteOnClose, closing the box also deletes it.
    box->close();
}

void veskStreamWindow::resetSessionIdelTimer() {
    closeIdleWarning();
    idle_.resetSessionIdelTimer();
}

void veskStreamWindow::cancelSessionIdelCheck() {
    idle_.cancelSessionIdelCheck();
    closeIdleWarning();
}

// Only one warning exists at a time. A warning that arrives while one is open is dropped.
void veskStreamWindow::idleWarn(int minutes) {
    if (idleWarning_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                QStringLiteral("You have been idle for %1 minutes, your session is going to disconnect.")
                                    .arg(minutes),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("idleWarning"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened with open(), so it blocks only this window and returns at once.
    box->setWindowModality(Qt::WindowModal);
    QPushButton* keep = box->addButton(QStringLiteral("Keep me alive"), QMessageBox::AcceptRole);
    keep->setObjectName(QStringLiteral("keepMeAlive"));
    // Keep me alive resets the idle timer through resetSessionIdelTimer, which also closes the box
    // by way of closeIdleWarning.
    connect(keep, &QPushButton::clicked, this, [this] {
        platform::log(QStringLiteral("Stream window: the user keeps the idle session"));
        resetSessionIdelTimer();
    });
    idleWarning_ = box;
    box->open();
}

void veskStreamWindow::idleExpired() {
    // The warning is closed before the window closes, and the notification is posted after the
    // close.
    closeIdleWarning();
    platform::log(QStringLiteral("[StreamWindow][%1] no input for the session's idle limit, disconnecting").arg(conn_key_));
    closeWindowButtonAction();
    platform::NotificationCenter::shared().post(notify::StreamerwindowClosedBySessionIdel);
}

} // namespace sessionwindow
