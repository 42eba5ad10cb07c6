#pragma once
// The window of one remote-control session: the video view in a scrolling
// area, a toolbar with the session's commands, a page for the loading text
// and for failures, and the routing of keyboard and pointer events to the
// connection's control channel.
//
// Control packets never block the window: they are queued to a writer thread
// that does the channel's (possibly waiting) write. The window pauses the
// stream while it is minimised or hidden and resumes it when shown again.
// Closing it posts "StreamWindowCloseNotification" and stops the connection.
// Display mode, window size and place, full screen, toolbar, frame rate and
// cursor choice are remembered per connection.
//
// Until the user sizes it, the window follows the remote screen's size within
// the screen's available area (aspect kept, toolbar whole); a new window
// without a remembered place opens a title bar's height right and down from
// the last one opened. In full screen the window holds the keyboard while it
// is active, so that the local desktop's own combinations reach the remote
// computer; Ctrl+Alt+Shift+F leaves full screen.
//
// Menus send the streamer its session commands (monitor and terminal-session
// switching, blank screen, input lock, frame rate, cursor). The monitor and
// session lists and the streamer's settings arrive from the session's data
// channel, as notifications or through the update* calls. Command records go
// out on a writer thread of their own, like control packets.
//
// Without user input for the session's idle limit the window warns and ten
// seconds later ends the session ("StreamerwindowClosedBySessionIdelNotification").
//
// The texts of session errors belong to the application; the window asks a
// provider for them (setErrorTextProvider) and has a plain fallback.
//
// Main thread only.

#include "input/ControlSink.h"
#include "input/ControlWriter.h"
#include "input/KeyboardInput.h"
#include "input/LocalHotKeys.h"
#include "input/PointerInput.h"
#include "platform/NotificationCenter.h"
#include "session/LinkSecurity.h"
#include "session/SessionWindowDelegate.h"
#include "sessionwindow/ClipboardSync.h"
#include "sessionwindow/RemoteDisplayList.h"
#include "sessionwindow/SessionIdleTimer.h"
#include "sessionwindow/AudioControl.h"
#include "sessionwindow/StreamWindowState.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace media {
class veskVideoGenView;
}

namespace sessionwindow {

class veskStreamWindow : public QMainWindow, public session::SessionWindowDelegate, public input::ControlSink {
    Q_OBJECT
public:
    using ErrorTextProvider = std::function<QString(int errorCode)>;
    using IdleLimitProvider = std::function<int()>;

    static constexpr int kDefaultWidth = 1024;
    static constexpr int kDefaultHeight = 768;
    static constexpr int kMinimumWidth = 480;
    static constexpr int kMinimumHeight = 360;
    // How far a new window sits from the last one when the title bar's
    // height is not known.
    static constexpr int kCascadeStep = 32;
    // How long the way out of full screen shows over the picture.
    static constexpr int kFullScreenNoticeMs = 4000;

    explicit veskStreamWindow(QWidget* parent = nullptr);
    ~veskStreamWindow() override;

    void setErrorTextProvider(ErrorTextProvider provider) { errorText_ = std::move(provider); }
    // The base of the title (the remote computer's name); empty: the product name.
    void setStreamTitle(const QString& title);
    // Whether closing stops the connection itself (default) or leaves that to
    // whoever observes session::notify::StreamWindowClose.
    void setStopsConnectionOnClose(bool stops) { stopsConnectionOnClose_ = stops; }
    // The idle disconnect's limit in seconds (the application's session
    // idle setting), asked at every tick; none, 0 or less: never.
    void setSessionIdleLimitProvider(IdleLimitProvider provider);

    // Sizes the window from the remembered state (or 1024 x 768) and shows it.
    void openWindow();

    // SessionWindowDelegate
    void setIC(session::veskConnection* connection) override;
    void updateSessionState(int state) override;
    void reInitWindow(int reason) override;
    // A reconnection is under way (from reInitWindow until its video starts).
    bool isReconnecting() const { return reconnecting_; }
    void startRemoteSessionWindowWithSize(bool andStart, int width, int height) override;
    void startRemoteVideoView() override;
    void setRemoteCursorBlendingCap(bool capable) override;
    void setVideoFrame(const media::VideoPicture& picture) override;
    std::shared_ptr<media::FrameSink> frameSink() override;

    // ControlSink: queued to the writer thread.
    void sendControlData(const std::uint8_t* bytes, int withSize) override;

    // Toolbar commands.
    void setScaled(bool scaled);
    bool isScaled() const { return isScaled_; }
    void rotateLeft();
    void rotateRight();
    int rotation() const { return currentRotateAngle_; }
    void toggleFullScreen();
    // Whether the window holds the keyboard (full screen and active).
    bool isKeyboardGrabbed() const { return keyboardGrabbed_; }
    // The notice shown as full screen starts; empty when hidden.
    QString fullScreenNoticeText() const;
    // Whether the user has sized the window (it no longer follows the
    // remote screen's size).
    bool isSizedByUser() const { return userSized_; }
    void requestKeyFrame();
    void sendCtrlAltDel();
    void closeWindowButtonAction();
    void hideToolbar();
    void showToolbar();
    bool isControlVisible() const { return isControlVisible_; }

    // Menus of the session's commands.
    // The switch-monitor button before the streamer lists its monitors: the
    // next remote screen.
    void switchScreenButtonAction();
    void switchMonitor(std::uint32_t displayID, bool showError = true);
    void switchTerminalSession(std::int32_t sessionID);
    // Frame-rate item by tag (30, 15, 8); other tags count as High.
    void setFpsMenuAction(int tag);
    int getCurrentFpsLevel() const;
    bool getCurrentIsShowRemoteCursor() const { return !isHideServerCursor_; }
    void toggleShowRemoteCursor();
    void blankScreenAction();
    void lockInputAction();
    // The local clipboard's text as Unicode key events (at most kPasteLimit).
    void pasteClipboardAsKeystrokes();
    static constexpr int kPasteLimit = 80;

    // SessionWindowDelegate: the session's events. Each is taken only while
    // the window shows a connection. From the data channel: monitors
    // ({"name", "id", "active"}), terminal sessions ({"name", "id",
    // "checked"}), the streamer's settings ("BlankScreen",
    // "CanEnableBlankScreen", "LockInput", "Fps", "ShowCursor") and print
    // jobs started (+) or ended (-); from the command channel the access
    // notice status; from the connection why the remote screen shows no new
    // picture (a refused size or format, an interrupted link; None: over).
    void connectionError(int code) override;
    void updateDisplayList(const QVariantList& displays) override;
    void updateTerminalSessions(const QVariantList& sessions) override;
    void updateStreamerSettings(const QVariantMap& settings) override;
    void updateUACStatus(int status) override;
    void updateVideoNotice(const media::VideoNotice& notice) override;
    void remotePrint(int count) override;
    void setDataToPasteboard(const QString& text) override;
    void updateRemoteComputerName(const QString& name) override;
    void forceDisconnect() override;
    void waitForPermission() override;
    void streamerClientCountChanged() override;
    void streamerNoControl() override;
    // From the data channel: the remote pointer's image (set as this
    // window's cursor), and the files the streamer pushes, shown in a bar
    // at the bottom with their progress, a cancel button and, once a file
    // is in place, a button that opens its folder.
    void updateCursorImage(const QByteArray& image, uint32_t hotX, uint32_t hotY) override;
    void downloadProgress(uint32_t transferId, const QString& name, quint64 received, quint64 size) override;
    void downloadFinished(uint32_t transferId, const QString& name, const QString& path) override;
    void downloadFailed(uint32_t transferId, const QString& name, const QString& reason) override;
    // Files the user sends: dropped onto the window or picked with the
    // toolbar's "Send File..."; the same bar shows their progress.
    void uploadProgress(uint32_t transferId, const QString& name, quint64 sent, quint64 size) override;
    void uploadFinished(uint32_t transferId, const QString& name, bool done) override;
    // Sends a local file to the remote side (false: it could not be started).
    bool sendFile(const QString& path);

    // The session is being re-established: the loading screen with the
    // reason (28: the video is reconfigured) until the video starts again.
    void windowReInitForReConnect(int reason);
    // The same for a smooth reconnection; the text follows the connection's
    // smooth mode (3: the remote computer reboots).
    void windowSmoothInitForReConnect();
    bool smoothLogin() const { return smoothLogin_; }

    // Original size: the pointer resting near an edge of the visible part
    // scrolls the picture (after kAutoScrollWaitMs, a step every
    // kAutoScrollStepMs) until the edge is reached or the pointer leaves the
    // zone. Point in the scroll area's coordinates.
    enum ScrollZone { NoZone = 0, LeftZone = 1, RightZone = 2, TopZone = 4, BottomZone = 8 };
    int scrollZoneAt(const QPoint& inScrollArea) const;
    bool isAutoScrolling() const;
    static constexpr int kAutoScrollWaitMs = 300;
    static constexpr int kAutoScrollStepMs = 20;

    // Clipboard: the local text goes to the remote side when the application
    // becomes active (if it changed); the remote side's text is put on the
    // local clipboard.
    void getDataFromPasteboard();
    // How many times the application's clipboard changed.
    static int clipboardChangeCount();

    // Idle disconnect.
    void resetSessionIdelTimer();
    void cancelSessionIdelCheck();
    void stopSessionIdleTimeOutControlsTimer() { cancelSessionIdelCheck(); }
    SessionIdleTimer& idleTimer() { return idle_; }
    // The idle warning while it is shown.
    QMessageBox* idleWarning() const { return idleWarning_.data(); }

    // Detaches from the connection: stops the writer and the view.
    void stopWindow();
    // The owner (the connection manager) is done with the window: it closes
    // without posting "StreamWindowCloseNotification" again and is deleted
    // once control returns to the event loop, so it may be called from
    // inside the window's own close handling.
    void closeByOwner();

    media::veskVideoGenView* videoView() const { return view_; }
    QToolBar* toolbar() const { return toolbar_; }
    AudioControl* audioControl() const { return audioControl_; }
    QScrollArea* scrollArea() const { return scrollArea_; }
    QString messageText() const;
    bool isShowingMessage() const;
    bool isPaused() const { return paused_; }
    bool isVideoRunning() const { return videoStarted_; }
    bool isCloseStreamWindowBtnClicked() const { return isCloseStreamWindowBtnClicked_; }
    QSizeF origSize() const { return origSize_; }
    QString connKey() const { return conn_key_; }
    const input::ControlWriter& controlWriter() const { return writer_; }
    QMenu* displayMenu() const { return displayMenu_; }
    QMenu* terminalSessionMenu() const { return terminalMenu_; }
    QMenu* viewOptionsMenu() const { return viewOptionsMenu_; }
    QMenu* actionsMenu() const { return actionsMenu_; }
    QToolButton* terminalSessionButton() const { return terminalButton_; }
    QToolButton* switchMonitorButton() const { return switchMonitorButton_; }
    QString switchMonitorImageName() const { return switchMonitorImage_; }
    // The access notice over the picture; empty when hidden.
    QString uacText() const;
    // How the running session travels, as the toolbar shows it.
    const session::LinkSecurity& linkSecurity() const { return link_; }
    QToolButton* linkSecurityButton() const { return securityButton_; }
    // The video notice over the picture; empty when hidden.
    QString videoNoticeText() const;
    int printCount() const { return printCount_; }
    // Nothing on the wire ends a print notice: it goes when no other has
    // come for this long.
    static constexpr int kPrintNoticeTimeoutMs = 10000;
    void setPrintNoticeTimeoutMs(int ms);
    // The download bar's text; empty when it is hidden.
    QString downloadText() const;
    QPushButton* downloadCancelButton() const { return downloadCancel_; }
    QPushButton* downloadOpenButton() const { return downloadOpen_; }

signals:
    // The session failed; the message is on the window.
    void sessionFailed(const QString& message);
    // The window has closed and the connection was told.
    void windowClosed(const QString& connKey);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void beginClosing();
    void buildToolbar();
    void buildViewOptionsMenu();
    void buildActionsMenu();
    void installActivityFilter();
    // The connection that takes the menus' commands (none once the session
    // failed); its named senders queue them for the session's command sender.
    session::veskConnection* commandConnection() const;
    void initHideCursorButtonEnabled(bool capable);
    void applySavedFps();
    void showAlert(const QString& title, const QString& text);
    void idleWarn(int minutes);
    void closeIdleWarning();
    void autoScrollCheck(const QPoint& globalPos);
    void autoScrollTimerFired();
    void cancelAutoScroll();
    void reInitForReConnect(bool smooth, const QString& text);
    void idleExpired();
    void layoutOverlays();
    void applyToolbarVisibility();
    void displayHotKey(const input::LocalHotKey& hotKey);
    void showMessage(const QString& text);
    void showVideo();
    void applyDisplayMode();
    void updatePause();
    void updateKeyboardGrab();
    void showFullScreenNotice();
    void placeNewWindow();
    void fitWindowToPicture(const QSizeF& picture);
    void noteSettledSize();
    void updateTitle();
    void updateLinkSecurity();
    void remotePictureSize(const QSize& size);
    void saveWindowSize();
    void addPrintCount(int count);
    bool handleKey(QEvent* event);
    bool handlePointer(QEvent* event);
    input::RemotePoint remotePoint(const QPointF& viewPoint) const;

    session::veskConnection* conn_handler_ = nullptr;
    QString conn_key_ = QStringLiteral("unknown");
    QString streamTitle_;
    std::unique_ptr<StreamWindowState> state_;

    input::ControlWriter writer_;
    input::KeyboardInput keyboard_;
    input::PointerInput pointer_;

    QStackedWidget* stack_ = nullptr;
    QLabel* message_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
    media::veskVideoGenView* view_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    AudioControl* audioControl_ = nullptr;  // volume and mute
    QAction* scaledAction_ = nullptr;
    QAction* fullScreenAction_ = nullptr;
    QTimer* resizeTimer_ = nullptr;
    QAction* hideToolbarAction_ = nullptr;
    QToolButton* showToolbarButton_ = nullptr;
    QToolButton* terminalButton_ = nullptr;
    QAction* terminalSeparator_ = nullptr;
    QAction* terminalButtonAction_ = nullptr;
    QToolButton* switchMonitorButton_ = nullptr;
    QMenu* displayMenu_ = nullptr;
    QMenu* terminalMenu_ = nullptr;
    QMenu* viewOptionsMenu_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    QAction* originalSizeItem_ = nullptr;
    QAction* scaledSizeItem_ = nullptr;
    QList<QAction*> fpsMenuItems_;
    QAction* showCursorItem_ = nullptr;
    QAction* blankScreenItem_ = nullptr;
    QAction* lockInputItem_ = nullptr;
    QLabel* uacWarningText_ = nullptr;
    QToolButton* securityButton_ = nullptr;
    QAction* securityAction_ = nullptr;
    session::LinkSecurity link_;
    bool reconnecting_ = false;
    QLabel* videoNoticeText_ = nullptr;
    QLabel* fullScreenNotice_ = nullptr;
    QTimer* fullScreenNoticeTimer_ = nullptr;
    bool keyboardGrabbed_ = false;
    // The size the window last gave itself; another settled size in the
    // normal state is the user's.
    QSize autoSize_;
    bool autoSizePending_ = false;  // asked for, not yet settled
    bool userSized_ = false;
    // The remote size changed while the window could not follow it.
    bool fitPending_ = false;
    QPointer<QMessageBox> idleWarning_;  // deleted on close
    QString switchMonitorImage_ = QStringLiteral("switch_monitor");
    std::vector<RemoteDisplay> displays_;
    bool displayListUpdated_ = false;
    bool smoothLogin_ = false;
    bool isHideServerCursor_ = false;
    bool isControlVisible_ = true;
    int printCount_ = 0;
    QTimer* printClearTimer_ = nullptr;
    int printNoticeTimeoutMs_ = kPrintNoticeTimeoutMs;
    void ensureDownloadBar();
    void setUpFileSending();
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool barIsUpload_ = false;
    QAction* sendFileAction_ = nullptr;
    QWidget* downloadBar_ = nullptr;
    QLabel* downloadLabel_ = nullptr;
    QProgressBar* downloadProgress_ = nullptr;
    QPushButton* downloadCancel_ = nullptr;
    QPushButton* downloadOpen_ = nullptr;
    uint32_t downloadId_ = 0;
    QString downloadFolder_;
    SessionIdleTimer idle_;
    QObject* activityFilter_ = nullptr;  // sees the application's events for this window
    ClipboardSync clipboard_;
    QTimer* waitScrollTimer_ = nullptr;
    QTimer* autoScrollTimer_ = nullptr;
    // "ForceLogoffNotification" closes the window whatever it shows.
    platform::ObserverGuard forceLogoffObserver_;

    QSizeF origSize_;
    bool isScaled_ = true;
    int currentRotateAngle_ = 0;
    bool videoStarted_ = false;
    bool firstPictureLogged_ = false;
    QMetaObject::Connection firstPictureConnection_;
    bool paused_ = false;
    bool closing_ = false;
    bool failed_ = false;
    bool isCloseStreamWindowBtnClicked_ = false;
    bool stopsConnectionOnClose_ = true;
    bool cursorBlendingCap_ = false;

    ErrorTextProvider errorText_;
};

} // namespace sessionwindow
