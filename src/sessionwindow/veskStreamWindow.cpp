/*
 * The session window shows the remote screen and sends local input to it. A stacked widget
 * switches between a message label (loading or error) and a scroll area holding the OpenGL picture
 * view. The view's key and pointer events reach eventFilter and go to the keyboard and pointer
 * translators. setIC attaches a connection and starts the control writer, startRemoteVideoView
 * starts the picture and input, connectionError and reInitWindow handle failures, and closeEvent
 * or closeByOwner run beginClosing, then stopWindow. The flags videoStarted_, failed_,
 * reconnecting_ and closing_ gate most handlers, and size, place, scaling and toolbar state are
 * remembered through StreamWindowState.
 */
#include "sessionwindow/veskStreamWindow.h"

#include "media/render/veskVideoGenView.h"
#include "platform/MainThread.h"
#include "platform/PlatformLog.h"
#include "platform/Preferences.h"
#include "session/SessionNotifications.h"
#include "session/veskConnection.h"
#include "sessionwindow/SessionWindowNotifications.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cmath>

namespace sessionwindow {

namespace {

const QString kProductName = QStringLiteral("Field Desk by Quenlo");
const QString kLoadingText = QStringLiteral("Loading the remote screen...");

// A padlock: closed and green end to end, closed and amber when only the way
// to the relay is encrypted, open and red in the clear.
QIcon lockIcon(bool encrypted, bool endToEnd) {
    const int s = 32;
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // End to end takes precedence: the amber colour is used only when the link is encrypted but
    // not end to end.
    const QColor colour = endToEnd ? QColor(0x2e, 0x7d, 0x32) : encrypted ? QColor(0xef, 0x8f, 0x00)
                                                                          : QColor(0xc6, 0x28, 0x28);
    QPen pen(colour, 3.5);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The shackle: over the body when closed, swung up and aside when open.
    const QRectF shackle = encrypted ? QRectF(9, 3, 14, 18) : QRectF(15, 1, 14, 18);
    // Angles are in sixteenths of a degree: 0 to 180 * 16 draws the upper half of the ellipse.
    p.drawArc(shackle, 0, 180 * 16);
    p.drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), 15));
    // The open shackle's right leg stops at 11, short of the body's top at 14, which leaves the
    // visible gap.
    p.drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), encrypted ? 15 : 11));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(5, 14, 22, 16), 3, 3);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(16, 21), 2.5, 2.5);
    p.end();
    return QIcon(pixmap);
}

// The picture fitted into the available size, aspect kept: each side
// truncated and one added, unless that passes the picture's own size.
QSize regularSize(const QSizeF& picture, const QSize& available) {
    // A picture that already fits is returned at its own size, never enlarged.
    if (picture.width() <= available.width() && picture.height() <= available.height())
        return picture.toSize();
    const double scale = std::min(available.width() / picture.width(), available.height() / picture.height());
    // A 3800x1920 picture in 1900x960 gives scale 0.5 and 1901x961; the caller's boundedTo trims
    // the extra pixel where the window has no room for it.
    const QSize fitted(int(picture.width() * scale) + 1, int(picture.height() * scale) + 1);
    // Near scale 1 the added pixel could pass the picture's own size; the picture size is returned
    // instead.
    if (fitted.width() > picture.width() || fitted.height() > picture.height()) return picture.toSize();
    return fitted;
}

// Every session window that has been placed on the screen, oldest first.
QList<QPointer<veskStreamWindow>>& placedWindows() {
    // A destroyed window leaves a null QPointer in the list; placeNewWindow removes those entries.
    static QList<QPointer<veskStreamWindow>> windows;
    return windows;
}

// The window manager's frame around a shown window (the title bar on top);
// before the window is shown, the usual title bar.
QMargins frameMarginsOf(const QWidget* window) {
    // Before the first show the frame is unknown, so a 22-pixel title bar is assumed.
    if (!window->isVisible()) return QMargins(0, 22, 0, 0);
    const QRect frame = window->frameGeometry(), inner = window->geometry();
    return QMargins(std::max(0, inner.left() - frame.left()), std::max(0, inner.top() - frame.top()),
                    std::max(0, frame.right() - inner.right()), std::max(0, frame.bottom() - inner.bottom()));
}

// The top-left corner that keeps a frame of this size inside the area.
QPoint insideArea(QPoint topLeft, const QSize& frame, const QRect& area) {
    // For area 0,0 1920x1080, frame 800x600 and corner (1500, -10), the result is (1120, 0). A
    // frame larger than the area is pinned to the area's top-left corner.
    return QPoint(std::max(area.left(), std::min(topLeft.x(), area.left() + area.width() - frame.width())),
                  std::max(area.top(), std::min(topLeft.y(), area.top() + area.height() - frame.height())));
}

} // namespace

veskStreamWindow::veskStreamWindow(QWidget* parent)
    : QMainWindow(parent), keyboard_(*this), pointer_(keyboard_) {
    // Closing alone does not delete the window; closeByOwner schedules its deletion.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    stack_ = new QStackedWidget(this);
    message_ = new QLabel(kLoadingText, stack_);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setObjectName(QStringLiteral("streamWindowMessage"));
    stack_->addWidget(message_);

    scrollArea_ = new QScrollArea(stack_);
    scrollArea_->setAlignment(Qt::AlignCenter);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    scrollArea_->verticalScrollBar()->setSingleStep(10);
    scrollArea_->horizontalScrollBar()->setSingleStep(10);
    stack_->addWidget(scrollArea_);
    setCentralWidget(stack_);

    QString reason;
    // The view exists only with OpenGL. Without it view_ stays null, and the code below checks
    // view_ before using it.
    if (media::veskVideoGenView::isOpenGLAvailable(&reason)) {
        view_ = new media::veskVideoGenView();
        view_->setFocusPolicy(Qt::StrongFocus);
        view_->setMouseTracking(true);
        view_->setAttribute(Qt::WA_InputMethodEnabled, true);
        // The filter sends the view's key, pointer and focus events to eventFilter first.
        view_->installEventFilter(this);
        scrollArea_->setWidget(view_);
        connect(view_, &media::veskVideoGenView::renderError, this,
                [this](const QString& message) { showMessage(message); });
        // Pictures from the frame sink reach the view without this window.
        connect(view_, &media::veskVideoGenView::pictureSizeChanged, this, [this](const QSize& size) {
            // Sizes reported before video starts or after it stops are ignored.
            if (videoStarted_) remotePictureSize(size);
        });
    } else {
        platform::log(QStringLiteral("[StreamWindow] no OpenGL: %1").arg(reason));
        // failed_ keeps showVideo from replacing this message with the empty scroll area.
        failed_ = true;
        message_->setText(QStringLiteral("The remote screen cannot be shown: OpenGL is not available (%1).").arg(reason));
    }

    uacWarningText_ = new QLabel(this);
    uacWarningText_->setObjectName(QStringLiteral("uacWarningText"));
    uacWarningText_->setAlignment(Qt::AlignCenter);
    uacWarningText_->setWordWrap(true);
    // Overlays let clicks through to the picture underneath.
    uacWarningText_->setAttribute(Qt::WA_TransparentForMouseEvents);
    uacWarningText_->setStyleSheet(QStringLiteral("QLabel { background: rgba(0, 0, 0, 180); color: white; }"));
    uacWarningText_->hide();

    videoNoticeText_ = new QLabel(this);
    videoNoticeText_->setObjectName(QStringLiteral("videoNoticeText"));
    videoNoticeText_->setAlignment(Qt::AlignCenter);
    videoNoticeText_->setWordWrap(true);
    videoNoticeText_->setAttribute(Qt::WA_TransparentForMouseEvents);
    videoNoticeText_->setStyleSheet(QStringLiteral("QLabel { background: rgba(0, 0, 0, 180); color: white; }"));
    videoNoticeText_->hide();

    fullScreenNotice_ = new QLabel(this);
    fullScreenNotice_->setObjectName(QStringLiteral("fullScreenNotice"));
    fullScreenNotice_->setAlignment(Qt::AlignCenter);
    fullScreenNotice_->setAttribute(Qt::WA_TransparentForMouseEvents);
    fullScreenNotice_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(0, 0, 0, 200); color: white; padding: 10px 18px; border-radius: 6px; }"));
    fullScreenNotice_->hide();
    fullScreenNoticeTimer_ = new QTimer(this);
    fullScreenNoticeTimer_->setSingleShot(true);
    fullScreenNoticeTimer_->setInterval(kFullScreenNoticeMs);
    // The notice hides itself kFullScreenNoticeMs after showFullScreenNotice starts the timer.
    connect(fullScreenNoticeTimer_, &QTimer::timeout, fullScreenNotice_, &QLabel::hide);

    connect(&idle_, &SessionIdleTimer::warn, this, [this](int minutes) { idleWarn(minutes); });
    connect(&idle_, &SessionIdleTimer::expired, this, [this] { idleExpired(); });
    installActivityFilter();
    // Any window of the application becoming active brings the local
    // clipboard over.
    clipboardChangeCount();
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        // focused is null when the application loses focus; only gaining focus pulls the
        // clipboard.
        if (focused) getDataFromPasteboard();
    });

    waitScrollTimer_ = new QTimer(this);
    waitScrollTimer_->setSingleShot(true);
    waitScrollTimer_->setInterval(kAutoScrollWaitMs);
    autoScrollTimer_ = new QTimer(this);
    autoScrollTimer_->setInterval(kAutoScrollStepMs);
    connect(waitScrollTimer_, &QTimer::timeout, this, [this] {
        // The wait delays the repeating scroll; a scroll already running is not restarted.
        if (!autoScrollTimer_->isActive()) autoScrollTimer_->start();
    });
    connect(autoScrollTimer_, &QTimer::timeout, this, [this] { autoScrollTimerFired(); });

    resizeTimer_ = new QTimer(this);
    resizeTimer_->setSingleShot(true);
    resizeTimer_->setInterval(100);
    // Every resize and move restarts this 100 ms timer, so the work below runs once, after the
    // window stops changing.
    connect(resizeTimer_, &QTimer::timeout, this, [this] {
        if (videoStarted_) applyDisplayMode();
        layoutOverlays();
        noteSettledSize();
        saveWindowSize();
    });

    buildToolbar();
    updateTitle();
}

veskStreamWindow::~veskStreamWindow() {
    // It refers to the idle count, which goes before the window's children.
    delete activityFilter_;
    stopWindow();
    // After stopWindow the view's events no longer reach this window.
    if (view_) view_->removeEventFilter(this);
}

void veskStreamWindow::buildToolbar() {
    toolbar_ = new QToolBar(QStringLiteral("Session"), this);
    toolbar_->setObjectName(QStringLiteral("streamWindowToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFocusPolicy(Qt::NoFocus);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    // How the session travels, like a browser's padlock, first so that a
    // narrow window never folds it away; filled once the session runs.
    securityButton_ = new QToolButton(toolbar_);
    securityButton_->setObjectName(QStringLiteral("linkSecurityButton"));
    securityButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    securityButton_->setAutoRaise(true);
    // A click does nothing until the link is known.
    connect(securityButton_, &QToolButton::clicked, this, [this] {
        if (link_.known()) showAlert(QStringLiteral("Connection security"), link_.description());
    });
    securityAction_ = toolbar_->addWidget(securityButton_);
    // Hidden until updateLinkSecurity learns how the session travels.
    securityAction_->setVisible(false);

    QAction* disconnect = toolbar_->addAction(QStringLiteral("Disconnect"));
    disconnect->setObjectName(QStringLiteral("actionDisconnect"));
    disconnect->setToolTip(QStringLiteral("End the session"));
    connect(disconnect, &QAction::triggered, this, [this] { closeWindowButtonAction(); });
    toolbar_->addSeparator();

    // Shown once the streamer lists terminal sessions.
    terminalMenu_ = new QMenu(QStringLiteral("Terminal Session"), this);
    terminalMenu_->setObjectName(QStringLiteral("terminalSessionMenu"));
    terminalButton_ = new QToolButton(toolbar_);
    terminalButton_->setObjectName(QStringLiteral("terminalSessionButton"));
    terminalButton_->setText(QStringLiteral("Terminal Session"));
    terminalButton_->setMenu(terminalMenu_);
    terminalButton_->setPopupMode(QToolButton::InstantPopup);
    terminalButtonAction_ = toolbar_->addWidget(terminalButton_);
    terminalButtonAction_->setVisible(false);
    terminalSeparator_ = toolbar_->addSeparator();
    terminalSeparator_->setVisible(false);

    // The next remote screen, or the monitor menu once the streamer lists them.
    displayMenu_ = new QMenu(QStringLiteral("Switch Monitor"), this);
    displayMenu_->setObjectName(QStringLiteral("displayMenu"));
    switchMonitorButton_ = new QToolButton(toolbar_);
    switchMonitorButton_->setObjectName(QStringLiteral("switchMonitorButton"));
    switchMonitorButton_->setText(QStringLiteral("Switch Monitor"));
    connect(switchMonitorButton_, &QToolButton::clicked, this, [this] {
        // The click switches the screen directly only while no monitor menu is attached to the
        // button.
        if (!switchMonitorButton_->menu()) switchScreenButtonAction();
    });
    toolbar_->addWidget(switchMonitorButton_);

    buildViewOptionsMenu();
    auto* viewOptions = new QToolButton(toolbar_);
    viewOptions->setObjectName(QStringLiteral("viewOptionsButton"));
    viewOptions->setText(QStringLiteral("View Options"));
    viewOptions->setMenu(viewOptionsMenu_);
    viewOptions->setPopupMode(QToolButton::InstantPopup);
    toolbar_->addWidget(viewOptions);

    scaledAction_ = toolbar_->addAction(QStringLiteral("Fit"));
    scaledAction_->setObjectName(QStringLiteral("actionScaled"));
    scaledAction_->setCheckable(true);
    // Starts as checked; setIC sets the remembered choice once a connection arrives.
    scaledAction_->setChecked(true);
    scaledAction_->setToolTip(QStringLiteral("Scale the remote screen to the window (off: original size)"));
    connect(scaledAction_, &QAction::triggered, this, [this](bool on) { setScaled(on); });

    QAction* left = toolbar_->addAction(QStringLiteral("Rotate Left"));
    left->setObjectName(QStringLiteral("actionRotateLeft"));
    connect(left, &QAction::triggered, this, [this] { rotateLeft(); });
    QAction* right = toolbar_->addAction(QStringLiteral("Rotate Right"));
    right->setObjectName(QStringLiteral("actionRotateRight"));
    connect(right, &QAction::triggered, this, [this] { rotateRight(); });

    fullScreenAction_ = toolbar_->addAction(QStringLiteral("Full Screen"));
    fullScreenAction_->setObjectName(QStringLiteral("actionFullScreen"));
    fullScreenAction_->setCheckable(true);
    connect(fullScreenAction_, &QAction::triggered, this, [this] { toggleFullScreen(); });
    toolbar_->addSeparator();

    QAction* cad = toolbar_->addAction(QStringLiteral("Ctrl-Alt-Del"));
    cad->setObjectName(QStringLiteral("actionCtrlAltDel"));
    connect(cad, &QAction::triggered, this, [this] { sendCtrlAltDel(); });
    QAction* keyFrame = toolbar_->addAction(QStringLiteral("Refresh"));
    keyFrame->setObjectName(QStringLiteral("actionKeyFrame"));
    keyFrame->setToolTip(QStringLiteral("Ask the remote computer for a whole new picture"));
    connect(keyFrame, &QAction::triggered, this, [this] { requestKeyFrame(); });
    setUpFileSending();

    buildActionsMenu();
    auto* actions = new QToolButton(toolbar_);
    actions->setObjectName(QStringLiteral("actionsButton"));
    actions->setText(QStringLiteral("Actions"));
    actions->setMenu(actionsMenu_);
    actions->setPopupMode(QToolButton::InstantPopup);
    toolbar_->addWidget(actions);
    audioControl_ = new AudioControl(toolbar_);
    toolbar_->addWidget(audioControl_);
    toolbar_->addSeparator();

    hideToolbarAction_ = toolbar_->addAction(QStringLiteral("Hide Toolbar"));
    hideToolbarAction_->setObjectName(QStringLiteral("actionHideToolbar"));
    connect(hideToolbarAction_, &QAction::triggered, this, [this] { hideToolbar(); });

    // Brings a hidden toolbar back.
    showToolbarButton_ = new QToolButton(this);
    showToolbarButton_->setObjectName(QStringLiteral("showToolbarButton"));
    showToolbarButton_->setText(QStringLiteral("Show Toolbar"));
    showToolbarButton_->setFocusPolicy(Qt::NoFocus);
    showToolbarButton_->adjustSize();
    showToolbarButton_->hide();
    connect(showToolbarButton_, &QToolButton::clicked, this, [this] { showToolbar(); });

    // Toolbar buttons must not take the keyboard from the view.
    for (QAction* a : toolbar_->actions())
        if (QWidget* w = toolbar_->widgetForAction(a)) w->setFocusPolicy(Qt::NoFocus);
}

void veskStreamWindow::updateLinkSecurity() {
    // Without a connection the default LinkSecurity is used; the check below then hides the
    // padlock if that value is not known.
    link_ = conn_handler_ ? conn_handler_->linkSecurity() : session::LinkSecurity{};
    if (!securityButton_) return;
    if (!link_.known()) {
        securityAction_->setVisible(false);
        return;
    }
    securityButton_->setIcon(lockIcon(link_.encrypted(), link_.endToEnd()));
    securityButton_->setText(link_.shortText());
    securityButton_->setToolTip(link_.description());
    securityAction_->setVisible(true);
    platform::log(QStringLiteral("Stream window: %1").arg(link_.shortText()), 2);
}

void veskStreamWindow::setStreamTitle(const QString& title) {
    streamTitle_ = title;
    updateTitle();
}

void veskStreamWindow::updateTitle() {
    // A blank or whitespace-only title falls back to the product name.
    QString title = streamTitle_.trimmed().isEmpty() ? kProductName : streamTitle_;
    // Any nonzero printCount_ adds the printing note.
    if (printCount_ != 0) title = QStringLiteral("%1 (Printing now...)").arg(title.trimmed());
    if (title != windowTitle()) platform::log(QStringLiteral("Update window title: %1").arg(title), 2);
    setWindowTitle(title);
}

void veskStreamWindow::openWindow() {
    int width = kDefaultWidth, height = kDefaultHeight;
    // InitWindowSize 1 marks a connection whose size and place were saved before;
    // startRemoteVideoView sets it.
    const bool remembered = state_ && state_->value(QStringLiteral("InitWindowSize"), 0) == 1;
    if (remembered) {
        // A remembered side below 400 pixels is raised to 400.
        width = std::max(400, state_->value(QStringLiteral("WindowWidth"), kDefaultWidth));
        height = std::max(400, state_->value(QStringLiteral("WindowHeight"), kDefaultHeight));
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        // Clamped to the primary screen's available area, so a size saved on a larger screen still
        // fits.
        width = std::min(width, visible.width());
        height = std::min(height, visible.height());
    }
    resize(width, height);
    // autoSizePending_ makes noteSettledSize adopt whatever size the window manager actually
    // grants, instead of treating it as a user resize.
    autoSize_ = QSize(width, height).expandedTo(minimumSize());
    autoSizePending_ = true;
    placeNewWindow();
    show();
    platform::NotificationCenter::shared().post(notify::MenuItemStreamOnState);
}

void veskStreamWindow::placeNewWindow() {
    QList<QPointer<veskStreamWindow>>& placed = placedWindows();
    // A window is placed only once; later calls leave it where it is.
    if (placed.contains(this)) return;
    placed.removeAll(nullptr);
    placed.append(this);
    std::vector<veskStreamWindow*> others;
    for (const QPointer<veskStreamWindow>& w : placed)
        if (w && w != this && w->isVisible() && !w->isMinimized()) others.push_back(w.data());
    auto taken = [&](const QPoint& p) {
        return std::any_of(others.begin(), others.end(), [&](veskStreamWindow* w) { return w->pos() == p; });
    };
    // A remembered place is kept, unless another window of this session (a
    // monitor window, which shares it) is already there.
    QPoint from;
    if (state_ && state_->value(QStringLiteral("InitWindowSize"), 0) == 1) {
        // A missing saved position reads as (0, 0).
        from = QPoint(state_->value(QStringLiteral("WindowX"), 0), state_->value(QStringLiteral("WindowY"), 0));
        if (!taken(from)) {
            move(from);
            return;
        }
    } else if (!others.empty()) {
        // Without a remembered place the cascade starts from the newest visible window's position.
        from = others.back()->pos();
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The first window is centred; each further one a title bar's height
    // right and down from the newest, back at the top-left corner when it
    // would leave the screen, and never exactly over another.
    const QSize frame = size().grownBy(others.empty() ? frameMarginsOf(this) : frameMarginsOf(others.back()));
    if (others.empty()) {
        QRect r(QPoint(0, 0), frame);
        r.moveCenter(area.center());
        move(insideArea(r.topLeft(), frame, area));
        return;
    }
    const int titleBar = frameMarginsOf(others.back()).top();
    // A frame with no top margin falls back to kCascadeStep.
    const int step = titleBar > 0 ? titleBar : kCascadeStep;
    QPoint at = from;
    // At most 100 steps. With step 22 and the newest window at (100, 100), the first try is (122,
    // 122); past the screen edge it restarts at the area's top-left. If every try is taken, the
    // window goes to the last one tried.
    for (int tries = 0; tries < 100; ++tries) {
        at += QPoint(step, step);
        if (at.x() + frame.width() > area.left() + area.width() || at.y() + frame.height() > area.top() + area.height())
            at = area.topLeft();
        if (!taken(at)) break;
    }
    move(at);
}

void veskStreamWindow::fitWindowToPicture(const QSizeF& picture) {
    // Once the user has sized the window, it no longer follows the remote picture.
    if (picture.isEmpty() || closing_ || userSized_) return;
    if (windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) {
        // Full-screen, maximised or minimised windows defer the fit; changeEvent runs it when the
        // window returns to normal.
        fitPending_ = true;
        return;
    }
    fitPending_ = false;
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    const QMargins frame = frameMarginsOf(this);
    const QSize inner(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    // What the window shows besides the picture: the toolbar.
    const int chrome = isVisible() ? height() - stack_->height()
                                   : (isControlVisible_ ? toolbar_->sizeHint().height() : 0);
    const QSize room(inner.width(), inner.height() - chrome);
    if (room.width() <= 0 || room.height() <= 0) return;
    // Scaled fits the picture into the room with its aspect kept; original size is clipped to the
    // room, and scroll bars show the rest.
    const QSize content = isScaled_ ? regularSize(picture, room) : picture.toSize().boundedTo(room);
    // Never so narrow that toolbar buttons fold away.
    const int toolbarWidth = isControlVisible_ ? toolbar_->sizeHint().width() : 0;
    // Inner 1900x1000 with 40 pixels of toolbar and a 3800x1920 picture: 1901x961 plus the toolbar
    // gives 1901x1001, bounded to 1900x1000.
    const QSize target = QSize(std::max(content.width(), toolbarWidth), content.height() + chrome)
                             .boundedTo(inner)
                             .expandedTo(minimumSize());
    platform::log(QStringLiteral("[StreamWindow][%1] window follows the remote screen: %2x%3 for %4x%5")
                      .arg(conn_key_)
                      .arg(target.width())
                      .arg(target.height())
                      .arg(picture.width())
                      .arg(picture.height()), 2);
    autoSize_ = target;
    // Pending only when the size will change, so noteSettledSize adopts the size actually granted.
    if (target != size()) autoSizePending_ = true;
    if (!isVisible()) {
        // A hidden window is only resized; placeNewWindow decides where it goes.
        resize(target);
        return;
    }
    // The same centre, inside the screen.
    QRect placed(QPoint(0, 0), target.grownBy(frame));
    // The new frame keeps the current frame's centre, then is clamped into the screen area.
    placed.moveCenter(frameGeometry().center());
    resize(target);
    move(insideArea(placed.topLeft(), placed.size(), area));
}

void veskStreamWindow::noteSettledSize() {
    // autoSize_ is invalid until openWindow or a fit sets it, so no size can be judged before
    // then.
    if (userSized_ || closing_ || !isVisible() || !autoSize_.isValid()) return;
    if (windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) return;
    // The window manager may trim a size the window asked for (to fit its
    // frame on the screen); what the window got is still its own size.
    if (autoSizePending_) {
        // The first settled size after a requested fit becomes the expected size, even if it was
        // trimmed.
        autoSizePending_ = false;
        autoSize_ = size();
        return;
    }
    if (size() == autoSize_) return;
    // Any later settled size that differs from the expected one can only come from the user, and
    // from then on fitWindowToPicture does nothing.
    userSized_ = true;
    platform::log(QStringLiteral("[StreamWindow][%1] sized by the user to %2x%3; it keeps that size")
                      .arg(conn_key_)
                      .arg(width())
                      .arg(height()), 2);
}

// ---- From the connection ------------------------------------------------------------

void veskStreamWindow::setIC(session::veskConnection* connection) {
    // The same connection again is a new attempt after a failure (a retry,
    // a reconnection): everything the failure stopped starts afresh.
    if (connection == conn_handler_ && !(connection && (failed_ || reconnecting_))) return;
    // The old connection's writer, view and observers stop before the new one is attached.
    if (conn_handler_) stopWindow();
    if (audioControl_) audioControl_->detach();
    conn_handler_ = connection;
    if (!connection) return;
    conn_key_ = connection->connKey();
    state_ = std::make_unique<StreamWindowState>(conn_key_);
    // ViewSizeOption defaults to 1, so a new connection starts scaled.
    isScaled_ = state_->value(QStringLiteral("ViewSizeOption"), 1) != 0;
    if (scaledAction_) scaledAction_->setChecked(isScaled_);
    if (audioControl_)
        audioControl_->attach(*state_, [connection](int volume, bool muted) {
            connection->setAudioVolume(volume / 100.0);
            connection->setAudioMute(muted);
        });
    // A retry clears the failure, except when there is no view to show anything.
    failed_ = view_ == nullptr;
    // While reconnecting the window keeps saying so.
    if (view_ && !reconnecting_) showMessage(kLoadingText);

    // Control packets go out through this connection; stopWindow and connectionError stop the
    // writer.
    writer_.start([connection](const void* bytes, int size) { return connection->sendControlData(bytes, size); });
    // Whoever sends it (the account signing out): the window closes.
    QPointer<veskStreamWindow> self(this);
    // Assigning the guard drops the observer of any earlier connection.
    forceLogoffObserver_ = platform::ObserverGuard(platform::NotificationCenter::shared().addObserver(
        notify::ForceLogoff, nullptr, [self](const platform::Notification&) {
            // The close is queued to the application object and runs later; the QPointer skips it
            // if the window is gone by then.
            QMetaObject::invokeMethod(qApp, [self] {
                if (self) self->close();
            }, Qt::QueuedConnection);
        }));
}

void veskStreamWindow::reInitWindow(int reason) {
    // The writer stops first, so no control packet goes out while the connection is set up again.
    writer_.stop();
    windowReInitForReConnect(reason);
    // reconnecting_ lets the next setIC with the same connection start afresh and keeps the
    // message on screen.
    reconnecting_ = true;
    updateLinkSecurity();
}

void veskStreamWindow::updateSessionState(int state) {
    // State 0 while video runs stops forwarding keys; it has no other effect here.
    if (state == 0 && videoStarted_) keyboard_.setRunning(false);
}

void veskStreamWindow::startRemoteSessionWindowWithSize(bool andStart, int width, int height) {
    // Sizes that are zero or negative are ignored.
    if (width <= 0 || height <= 0) return;
    if (andStart) origSize_ = QSizeF(width, height);
    const bool sized = state_ && state_->value(QStringLiteral("InitWindowSize"), 0) == 1;
    // A window with a remembered size keeps it instead of following the picture.
    if (!sized) fitWindowToPicture(QSizeF(width, height));
    if (!isVisible()) {
        placeNewWindow();
        show();
    }
}

void veskStreamWindow::startRemoteVideoView() {
    if (!conn_handler_ || !view_) return;
    const auto& features = conn_handler_->features();
    // The connection's image size is used only when no size is known yet.
    if (origSize_.isEmpty() && features.imageWidth > 0 && features.imageHeight > 0)
        origSize_ = QSizeF(features.imageWidth, features.imageHeight);

    view_->setIC(conn_handler_, conn_key_);
    view_->setServerType(features.serverType);
    keyboard_.setServerType(features.serverType);
    keyboard_.setEnableUnicodeKey(features.enableUnicodeKey != 0);
    keyboard_.setRunning(true);
    if (!origSize_.isEmpty()) {
        view_->setOrigSize(origSize_);
        pointer_.setOrigSize(int(origSize_.width()), int(origSize_.height()));
    }
    // A window that opened at its remembered size keeps it; one sized here
    // is sized again below, once the toolbar shows what this streamer offers.
    const bool rememberedSize = state_ && state_->value(QStringLiteral("InitWindowSize"), 0) == 1;
    // The first start marks the connection, so the next openWindow uses its saved size and place.
    if (state_ && !rememberedSize) state_->setValue(QStringLiteral("InitWindowSize"), 1);

    reconnecting_ = false;
    updateLinkSecurity();
    view_->open();
    platform::log(QStringLiteral("Stream window: Start video."));
    // Once per video start: how long the user waited for the remote screen.
    firstPictureLogged_ = false;
    // Dropping the previous connection means a restarted video logs its first picture once.
    disconnect(firstPictureConnection_);
    firstPictureConnection_ = connect(view_, &media::veskVideoGenView::pictureShown, this, [this](quint32, double) {
        if (firstPictureLogged_) return;
        firstPictureLogged_ = true;
        disconnect(firstPictureConnection_);
        platform::log(QStringLiteral("Stream window: First picture shown."));
    });
    view_->start();
    videoStarted_ = true;
    showVideo();
    applyDisplayMode();
    pointer_.mouseEntered();
    view_->setFocus(Qt::OtherFocusReason);
    updatePause();
    resetSessionIdelTimer();

    // The toolbar for this streamer: no monitors, special keys or actions
    // for a phone or tablet; the Mac's own "force quit" combination.
    const bool mobile = features.serverType <= 2;
    switchMonitorButton_->setVisible(!mobile);
    if (QAction* cad = toolbar_->findChild<QAction*>(QStringLiteral("actionCtrlAltDel"))) {
        cad->setVisible(!mobile);
        cad->setText(features.serverType == 3 ? QStringLiteral("Command-Option-Esc") : QStringLiteral("Ctrl-Alt-Del"));
    }
    if (QWidget* actions = toolbar_->findChild<QWidget*>(QStringLiteral("actionsButton"))) actions->setVisible(!mobile);
    // Fitting after the toolbar changes lets the toolbar's width enter the window's size.
    if (!rememberedSize) fitWindowToPicture(origSize_);
    originalSizeItem_->setChecked(!isScaled_);
    scaledSizeItem_->setChecked(isScaled_);
    isHideServerCursor_ = false;
    showCursorItem_->setChecked(true);
    // The cursor blending request is sent only when the command channel is enabled.
    if (conn_handler_->enableCommandChannel()) conn_handler_->sendCursorBlendingCapReq();
    QPointer<veskStreamWindow> self(this);
    // The saved frame rate is applied a second later, and only if this window still exists and its
    // video still runs.
    QTimer::singleShot(1000, this, [self] {
        if (self && self->videoStarted_) self->applySavedFps();
    });
    if (state_) {
        isControlVisible_ = state_->value(QStringLiteral("ShowToolbar"), 1) != 0;
        applyToolbarVisibility();
    }
    // A session last left in full screen opens in full screen again.
    if (state_ && state_->value(QStringLiteral("FullScreenState"), 0) == 1 && !isFullScreen()) toggleFullScreen();
}

void veskStreamWindow::setRemoteCursorBlendingCap(bool capable) {
    cursorBlendingCap_ = capable;
    // Before video starts the capability is only stored.
    if (videoStarted_) initHideCursorButtonEnabled(capable);
}

void veskStreamWindow::setVideoFrame(const media::VideoPicture& picture) {
    // Pictures that are empty or have no first plane are dropped.
    if (!view_ || !videoStarted_ || picture.width <= 0 || picture.height <= 0 || !picture.planes[0]) return;
    remotePictureSize(QSize(picture.width, picture.height));
    view_->setVideoFrame(picture);
}

std::shared_ptr<media::FrameSink> veskStreamWindow::frameSink() {
    // Pictures that go straight to the view come back here through its
    // pictureSizeChanged when their size changes.
    return view_ && videoStarted_ ? view_->frameSink() : nullptr;
}

void veskStreamWindow::remotePictureSize(const QSize& picture) {
    const QSizeF size(picture);
    // An unchanged size returns at once, so calling this for every frame costs little.
    if (size.isEmpty() || size == origSize_) return;
    origSize_ = size;
    platform::log(QStringLiteral("[StreamWindow][%1] frame size changed, resize video: %2x%3")
                      .arg(conn_key_)
                      .arg(picture.width())
                      .arg(picture.height()));
    // A new picture size resets the rotation to 0.
    currentRotateAngle_ = 0;
    view_->setRotation(0);
    view_->setOrigSize(size);
    pointer_.setOrigSize(picture.width(), picture.height());
    applyDisplayMode();
    fitWindowToPicture(size);
}

void veskStreamWindow::connectionError(int code) {
    // Errors are ignored while closing or after the connection has been detached.
    if (closing_ || !conn_handler_) return;
    failed_ = true;
    keyboard_.setRunning(false);
    writer_.stop();
    cancelSessionIdelCheck();
    if (reconnecting_) {
        // The connection manager tries again: the window keeps saying so.
        platform::log(QStringLiteral("[StreamWindow][%1] session failed, error %2; reconnecting").arg(conn_key_).arg(code));
        return;
    }
    // errorText_ turns the code into text; a missing provider or blank text falls back to the
    // generic message with the code.
    QString text = errorText_ ? errorText_(code) : QString();
    if (text.trimmed().isEmpty())
        text = QStringLiteral("The session with the remote computer ended unexpectedly (error %1).").arg(code);
    platform::log(QStringLiteral("[StreamWindow][%1] session failed, error %2").arg(conn_key_).arg(code));
    showMessage(text);
    emit sessionFailed(text);
}

// ---- Control packets ------------------------------------------------------------------

void veskStreamWindow::sendControlData(const std::uint8_t* bytes, int withSize) {
    // After a failure, control packets are dropped.
    if (!conn_handler_ || failed_) return;
    // A refused packet is logged only while the writer itself has not failed, which means the
    // channel is backed up.
    if (!writer_.enqueue(bytes, withSize) && !writer_.failed())
        platform::log(QStringLiteral("[StreamWindow][%1] control packet dropped: the channel is not draining")
                          .arg(conn_key_), 2);
}

// ---- Commands ---------------------------------------------------------------------------

void veskStreamWindow::setScaled(bool scaled) {
    isScaled_ = scaled;
    if (scaledAction_) scaledAction_->setChecked(scaled);
    if (originalSizeItem_) originalSizeItem_->setChecked(!scaled);
    if (scaledSizeItem_) scaledSizeItem_->setChecked(scaled);
    if (scaled) cancelAutoScroll();
    // The choice is remembered per connection right away.
    if (state_) state_->setValue(QStringLiteral("ViewSizeOption"), scaled ? 1 : 0);
    applyDisplayMode();
}

void veskStreamWindow::rotateLeft() {
    // Left adds 90 and right adds 270, which is -90 modulo 360: from 0, right gives 270, then 180.
    currentRotateAngle_ = (currentRotateAngle_ + 90) % 360;
    if (view_) view_->setRotation(currentRotateAngle_);
    applyDisplayMode();
}

void veskStreamWindow::rotateRight() {
    currentRotateAngle_ = (currentRotateAngle_ + 270) % 360;
    if (view_) view_->setRotation(currentRotateAngle_);
    applyDisplayMode();
}

void veskStreamWindow::toggleFullScreen() {
    const bool enter = !isFullScreen();
    platform::log(QStringLiteral("Stream window: Enter fullscreen mode:%1").arg(enter ? 1 : 0));
    if (enter)
        showFullScreen();
    else
        showNormal();
    if (fullScreenAction_) fullScreenAction_->setChecked(enter);
    // Leaving full screen is not saved while closing, so a session closed in full screen reopens
    // in full screen.
    if (state_ && (enter || !closing_)) state_->setValue(QStringLiteral("FullScreenState"), enter ? 1 : 0);
    if (enter) {
        showFullScreenNotice();
    } else {
        fullScreenNoticeTimer_->stop();
        fullScreenNotice_->hide();
    }
    updateKeyboardGrab();
}

void veskStreamWindow::showFullScreenNotice() {
    fullScreenNotice_->setText(QStringLiteral("Press %1 to leave full screen").arg(QLatin1String(input::kFullScreenChordText)));
    fullScreenNotice_->adjustSize();
    fullScreenNotice_->show();
    fullScreenNotice_->raise();
    layoutOverlays();
    fullScreenNoticeTimer_->start();
}

QString veskStreamWindow::fullScreenNoticeText() const {
    return fullScreenNotice_->isVisible() ? fullScreenNotice_->text() : QString();
}

// A full-screen session takes every key while it is the active window, the
// local desktop's own combinations (window switching, the Super key)
// included; leaving full screen, another window becoming active, hiding and
// closing give the keyboard back. The grab belongs to the picture, which
// handles the keys; menus opened meanwhile hand it back when they close.
void veskStreamWindow::updateKeyboardGrab() {
    // The keyboard is held only while all four conditions are true; closing always gives it back.
    const bool hold = isFullScreen() && isActiveWindow() && isVisible() && !closing_;
    // Repeated calls with an unchanged condition do nothing, so the grab is never taken or
    // released twice.
    if (hold == keyboardGrabbed_) return;
    // The view takes the grab when there is one, since it handles the keys.
    QWidget* grabber = view_ ? static_cast<QWidget*>(view_) : this;
    if (hold) {
        QWindow* handle = windowHandle();
        // Without a native window nothing is grabbed and keyboardGrabbed_ stays false, so a later
        // call tries again.
        if (!handle) return;
        grabber->grabKeyboard();
        // Asked again of the window for the answer: the grab fails while
        // another program holds the keyboard.
        keyboardGrabbed_ = handle->setKeyboardGrabEnabled(true);
        if (!keyboardGrabbed_) grabber->releaseKeyboard();
        platform::log(keyboardGrabbed_
                          ? QStringLiteral("Stream window: full screen holds the keyboard")
                          : QStringLiteral("Stream window: full screen could not hold the keyboard; "
                                           "the local desktop keeps its own key combinations"));
    } else {
        grabber->releaseKeyboard();
        if (QWindow* handle = windowHandle()) handle->setKeyboardGrabEnabled(false);
        keyboardGrabbed_ = false;
        platform::log(QStringLiteral("Stream window: the keyboard is given back"));
    }
}

void veskStreamWindow::requestKeyFrame() {
    if (conn_handler_ && videoStarted_) conn_handler_->requestForIFrame();
}

void veskStreamWindow::sendCtrlAltDel() {
    if (videoStarted_) keyboard_.sendSpecialKey(1, 0);
}

void veskStreamWindow::closeWindowButtonAction() {
    // The flag reaches the close notification as kUserClosed.
    isCloseStreamWindowBtnClicked_ = true;
    close();
}

// ---- Layout ---------------------------------------------------------------------------------

void veskStreamWindow::showMessage(const QString& text) {
    message_->setText(text);
    stack_->setCurrentWidget(message_);
}

void veskStreamWindow::showVideo() {
    // After a failure the message stays in front.
    if (view_ && !failed_) stack_->setCurrentWidget(scrollArea_);
}

QString veskStreamWindow::messageText() const { return message_->text(); }
bool veskStreamWindow::isShowingMessage() const { return stack_->currentWidget() == message_; }

void veskStreamWindow::applyDisplayMode() {
    if (!view_) return;
    view_->setScaled(isScaled_);
    if (isScaled_) {
        scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Scaled: the view fills the viewport, with no scroll bars.
        scrollArea_->setWidgetResizable(true);
    } else {
        scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scrollArea_->setWidgetResizable(false);
        const QSizeF content = view_->contentSize();
        // Original size: the view is sized to its content rounded up, at least 1x1, and the scroll
        // area scrolls it.
        if (!content.isEmpty()) view_->resize(std::max(1, int(std::ceil(content.width()))),
                                              std::max(1, int(std::ceil(content.height()))));
    }
}

void veskStreamWindow::saveWindowSize() {
    // Full-screen and minimised sizes are not saved, so the normal size survives.
    if (!state_ || isFullScreen() || isMinimized()) return;
    state_->setValue(QStringLiteral("WindowWidth"), width());
    state_->setValue(QStringLiteral("WindowHeight"), height());
    // The position is stored only for a visible window.
    if (!isVisible()) return;
    state_->setValue(QStringLiteral("WindowX"), x());
    state_->setValue(QStringLiteral("WindowY"), y());
}

// ---- Events --------------------------------------------------------------------------------

void veskStreamWindow::updatePause() {
    // A streamer serving several sessions keeps sending to a minimised one.
    const bool multiSession = conn_handler_ && conn_handler_->streamerMultiSessionMode.load();
    // Hidden windows always pause; minimised ones pause unless the streamer serves several
    // sessions.
    const bool pause = (isMinimized() && !multiSession) || !isVisible();
    if (pause == paused_) return;
    paused_ = pause;
    platform::log(QStringLiteral("[StreamWindow][%1] %2 the stream").arg(conn_key_, pause ? "pausing" : "resuming"));
    // The streamer is told 1 to pause and 0 to resume, only while video runs without failure; the
    // view pauses either way.
    if (conn_handler_ && videoStarted_ && !failed_) conn_handler_->switchRunMode(pause ? 1 : 0);
    if (view_) view_->setPause(pause);
}

void veskStreamWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        updatePause();
        if (fullScreenAction_) fullScreenAction_->setChecked(isFullScreen());
        updateKeyboardGrab();
        if (!isFullScreen()) {
            fullScreenNoticeTimer_->stop();
            fullScreenNotice_->hide();
        }
        // Runs the fit deferred while the window was full screen, maximised or minimised.
        if (fitPending_ && !(windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)))
            fitWindowToPicture(origSize_);
    } else if (event->type() == QEvent::ActivationChange) {
        if (!isActiveWindow()) {
            // Losing activation lets go of held keys and buttons on the remote side.
            keyboard_.restoreKeydownAndClearHistory();
            pointer_.releaseAllButtons();
        }
        updateKeyboardGrab();
    }
}

void veskStreamWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    updatePause();
}

void veskStreamWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    updatePause();
    updateKeyboardGrab();
}

void veskStreamWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Each resize restarts the settle timer rather than saving at once.
    resizeTimer_->start();
}

void veskStreamWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // A drag moves the window many times a second; the place is stored once
    // it settles, with the size.
    if (!closing_) resizeTimer_->start();
}

void veskStreamWindow::closeEvent(QCloseEvent* event) {
    // A second close, such as one after closeByOwner, is accepted without repeating the shutdown.
    if (closing_) {
        event->accept();
        return;
    }
    beginClosing();
    // Copied first: stopWindow clears conn_handler_, and the key is needed for the closing signal.
    session::veskConnection* connection = conn_handler_;
    const QString key = conn_key_;
    platform::NotificationCenter::shared().post(session::notify::StreamWindowClose, connection,
                                                {{session::notify::kKey, key},
                                                 {session::notify::kExitCode, 0},
                                                 {session::notify::kUserClosed, isCloseStreamWindowBtnClicked_}});
    // Stopping the connection first wakes a control write that waits on a
    // streamer which stopped reading, so the writer ends without delay.
    if (connection && stopsConnectionOnClose_) connection->stop(0);
    // stopWindow runs after the notification, so observers still see the connection pointer.
    stopWindow();
    event->accept();
    emit windowClosed(key);
}

// Remembers the window's state and lets go of every key and button on the
// remote side before the window goes, however it is closed.
void veskStreamWindow::beginClosing() {
    // closing_ is set first, so the keyboard grab check gives the keyboard back.
    closing_ = true;
    updateKeyboardGrab();
    cancelSessionIdelCheck();
    saveWindowSize();
    // The scaling choice is saved again on every close.
    if (state_) state_->setValue(QStringLiteral("ViewSizeOption"), isScaled_ ? 1 : 0);
    keyboard_.restoreKeydownAndClearHistory();
    pointer_.releaseAllButtons();
    keyboard_.setRunning(false);
}

void veskStreamWindow::closeByOwner() {
    // beginClosing runs once even if a close event came first.
    if (!closing_) beginClosing();
    stopWindow();
    hide();
    deleteLater();
}

void veskStreamWindow::stopWindow() {
    // The observer goes first, so a sign-out after this point no longer reaches the window.
    forceLogoffObserver_.reset();
    cancelAutoScroll();
    cancelSessionIdelCheck();
    writer_.stop();
    keyboard_.setRunning(false);
    if (view_) {
        view_->stop();
        // The view is detached from the connection, but keeps the connection key.
        view_->setIC(nullptr, conn_key_);
    }
    videoStarted_ = false;
    conn_handler_ = nullptr;
}

// ---- Auto-scroll ------------------------------------------------------------------------

int veskStreamWindow::scrollZoneAt(const QPoint& p) const {
    // Scaled view never scrolls, so there are no zones.
    if (isScaled_ || !scrollArea_) return NoZone;
    const QScrollBar* h = scrollArea_->horizontalScrollBar();
    const QScrollBar* v = scrollArea_->verticalScrollBar();
    const bool hShown = h->isVisible() && h->maximum() > 0;
    const bool vShown = v->isVisible() && v->maximum() > 0;
    // The zones are measured inside the scroll bars.
    const int width = scrollArea_->width() - (vShown ? v->width() : 0);
    const int height = scrollArea_->height() - (hShown ? h->height() : 0);
    if (p.x() < 0 || p.y() < 0 || p.x() >= width || p.y() >= height) return NoZone;
    int zone = NoZone;
    // Width 800 puts the left zone at x ≤ 80 and the right one at x ≥ 720. A corner sets two bits,
    // and only an axis with a scroll bar has zones.
    if (hShown && p.x() <= width / 10) zone |= LeftZone;
    if (hShown && p.x() >= width - width / 10) zone |= RightZone;
    if (vShown && p.y() <= height / 10) zone |= TopZone;
    if (vShown && p.y() >= height - height / 10) zone |= BottomZone;
    return zone;
}

bool veskStreamWindow::isAutoScrolling() const {
    return waitScrollTimer_->isActive() || autoScrollTimer_->isActive();
}

void veskStreamWindow::autoScrollCheck(const QPoint& globalPos) {
    if (scrollZoneAt(scrollArea_->mapFromGlobal(globalPos)) == NoZone) {
        cancelAutoScroll();
        return;
    }
    // The wait starts only when nothing is running, so moving within a zone does not postpone the
    // scroll.
    if (!waitScrollTimer_->isActive() && !autoScrollTimer_->isActive()) waitScrollTimer_->start();
}

void veskStreamWindow::cancelAutoScroll() {
    waitScrollTimer_->stop();
    autoScrollTimer_->stop();
}

void veskStreamWindow::autoScrollTimerFired() {
    // The live cursor position is used, so moving out of a zone stops the stepping.
    const int zone = scrollZoneAt(scrollArea_->mapFromGlobal(QCursor::pos()));
    if (zone == NoZone) return;
    // Each step moves 18 pixels per edge touched.
    constexpr int kStep = 18;
    QScrollBar* h = scrollArea_->horizontalScrollBar();
    QScrollBar* v = scrollArea_->verticalScrollBar();
    const QPoint before(h->value(), v->value());
    if (zone & LeftZone) h->setValue(h->value() - kStep);
    if (zone & RightZone) h->setValue(h->value() + kStep);
    if (zone & TopZone) v->setValue(v->value() - kStep);
    if (zone & BottomZone) v->setValue(v->value() + kStep);
    // The edge is reached.
    if (QPoint(h->value(), v->value()) == before) autoScrollTimer_->stop();
}

input::RemotePoint veskStreamWindow::remotePoint(const QPointF& viewPoint) const {
    // The view maps its own coordinates to the remote screen's, taking scaling and rotation into
    // account.
    const QPointF p = view_->getRealPoint(viewPoint);
    return {p.x(), p.y()};
}

bool veskStreamWindow::handleKey(QEvent* event) {
    if (!videoStarted_) {
        // Full screen holds the keyboard even before (or after) the picture
        // runs; its way out works all the same.
        if (event->type() != QEvent::KeyPress || !isFullScreen()) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const auto hotKey = input::localHotKey(key->nativeScanCode(), key->modifiers());
        if (!hotKey || hotKey->action != input::LocalHotKey::Action::ToggleFullScreen) return false;
        // An auto-repeated toggle key is swallowed without toggling again.
        if (!key->isAutoRepeat()) toggleFullScreen();
        return true;
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // The remote computer gets every key, shortcuts included.
        event->accept();
        return true;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // A local hot key is handled here and never reaches the remote computer.
        if (const auto hotKey = input::localHotKey(key->nativeScanCode(), key->modifiers())) {
            if (!key->isAutoRepeat()) {
                if (hotKey->action == input::LocalHotKey::Action::ToggleFullScreen)
                    toggleFullScreen();
                else
                    displayHotKey(*hotKey);
            }
            return true;
        }
        keyboard_.keyDown(*key);
        return true;
    }
    case QEvent::KeyRelease:
        keyboard_.keyUp(*static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::InputMethod:
        keyboard_.inputMethodEvent(*static_cast<QInputMethodEvent*>(event));
        return true;
    default:
        return false;
    }
}

bool veskStreamWindow::handlePointer(QEvent* event) {
    if (!videoStarted_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(event);
        // A click gives the view the keyboard.
        view_->setFocus(Qt::MouseFocusReason);
        pointer_.mouseDown(m->button(), remotePoint(m->position()), m->modifiers());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(event);
        pointer_.mouseUp(m->button(), remotePoint(m->position()), m->modifiers());
        return true;
    }
    case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(event);
        if (m->buttons() != Qt::NoButton)
            pointer_.mouseDragged(remotePoint(m->position()), view_->rect().contains(m->position().toPoint()));
        else
            pointer_.mouseMoved(remotePoint(m->position()), m->modifiers());
        // Auto-scroll follows only a plain move in the active window.
        if (m->buttons() == Qt::NoButton && isActiveWindow()) autoScrollCheck(m->globalPosition().toPoint());
        return false;  // the view follows the pointer with the remote cursor
    }
    case QEvent::Wheel:
        pointer_.wheelEvent(*static_cast<QWheelEvent*>(event));
        return true;
    case QEvent::Enter:
        pointer_.mouseEntered();
        return false;
    case QEvent::Leave:
        pointer_.mouseExited();
        // Leaving the view stops any auto-scroll.
        cancelAutoScroll();
        return false;
    default:
        return false;
    }
}

bool veskStreamWindow::eventFilter(QObject* watched, QEvent* event) {
    // Events for other objects go to the base class.
    if (watched != view_) return QMainWindow::eventFilter(watched, event);
    if (event->type() == QEvent::FocusOut) {
        // Losing focus lets go of held keys and buttons; the event still goes on to the view.
        keyboard_.restoreKeydownAndClearHistory();
        pointer_.releaseAllButtons();
        return false;
    }
    // Keys are tried first, then the pointer; anything neither handles goes to the base class.
    if (handleKey(event)) return true;
    if (handlePointer(event)) return true;
    return QMainWindow::eventFilter(watched, event);
}

} // namespace sessionwindow
