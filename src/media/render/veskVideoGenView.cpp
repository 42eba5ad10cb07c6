#include "media/render/veskVideoGenView.h"

#include "media/render/CursorOverlay.h"
#include "media/render/veskVideoRenderer.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformLog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace media {

namespace {

const QString kChangeCursorImage = QStringLiteral("CHANGECURSORIMAGE");

} // namespace

// The window the view draws into. Each draw goes straight into its back
// buffer, which is then swapped: nothing is composed with the widgets around
// it. It never takes the keyboard focus (the view keeps it), and the input it
// gets goes to the view: the window fills the view, so positions are the
// view's too.
class VideoSurface : public QOpenGLWindow {
public:
    explicit VideoSurface(veskVideoGenView* view) : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), view_(view) {
        setFlag(Qt::WindowDoesNotAcceptFocus);
    }

protected:
    void initializeGL() override { view_->initializeGL(); }
    void paintGL() override { view_->paintGL(); }
    void exposeEvent(QExposeEvent* event) override {
        QOpenGLWindow::exposeEvent(event);
        view_->surfaceExposed();
    }
    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
            QCoreApplication::sendEvent(view_, event);
            return true;
        default:
            return QOpenGLWindow::event(event);
        }
    }

private:
    veskVideoGenView* view_;
};

veskVideoGenView::veskVideoGenView(QWidget* parent)
    : QWidget(parent), mailbox_(std::make_shared<FrameMailbox>()) {
    // Pictures from decoder threads: the newest one is uploaded when the main
    // thread gets to it (the mailbox calls on the main thread).
    mailbox_->setConsumer([this] {
        mailbox_->takeLatest([this](const VideoPicture& picture) { setVideoFrame(picture); });
    });
    mailbox_->close();
    // Every paint covers the whole window (the picture, or black where it is
    // not): nothing is preserved between draws.
    surface_ = new VideoSurface(this);
    container_ = QWidget::createWindowContainer(surface_, this);
    container_->setFocusPolicy(Qt::NoFocus);
    connect(surface_, &QOpenGLWindow::frameSwapped, this, &veskVideoGenView::frameSwapped);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    errorLabel_ = new QLabel(this);
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    errorLabel_->setAutoFillBackground(true);
    errorLabel_->setStyleSheet(QStringLiteral("QLabel { background: #202020; color: #f0f0f0; padding: 24px; }"));
    errorLabel_->hide();
    cursor_ = std::make_unique<CursorOverlay>();
}

veskVideoGenView::~veskVideoGenView() {
    mailbox_->close();
    mailbox_->setConsumer(nullptr);
    cursorObserver_.reset();
    // The drawing window and its context outlive this destructor's body;
    // free what was made in it while it can still be made current.
    if (QOpenGLContext* ctx = context()) disconnect(ctx, nullptr, this, nullptr);
    releaseGL();
}

bool veskVideoGenView::isValid() const { return surface_ && surface_->isValid(); }

QSurfaceFormat veskVideoGenView::format() const { return surface_->format(); }

QOpenGLContext* veskVideoGenView::context() const { return surface_->context(); }

void veskVideoGenView::makeCurrent() { surface_->makeCurrent(); }

void veskVideoGenView::doneCurrent() { surface_->doneCurrent(); }

bool veskVideoGenView::ensureContext() {
    if (isValid()) return true;
    if (!isVisible() || size().isEmpty()) return false;
    // The drawing window makes its context at its first draw, which would
    // otherwise wait for the window system to expose it.
    container_->setGeometry(rect());
    surface_->create();
    if (!surface_->handle()) return false;
    surface_->update();
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(surface_, &request);
    return isValid();
}

void veskVideoGenView::requestDraw() {
    if (surface_) surface_->update();
}

void veskVideoGenView::presentNow() {
    if (!surface_->isExposed()) return;
    surface_->update();
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(surface_, &request);
}

QImage veskVideoGenView::grabFramebuffer() {
    if (!isValid()) return {};
    makeCurrent();
    const QSize pixels = currentLayout().framebuffer;
    QImage image;
    if (!pixels.isEmpty()) {
        QOpenGLFramebufferObject target(pixels);
        target.bind();
        paintGL();
        image = target.toImage();
        target.release();
    }
    doneCurrent();
    image.setDevicePixelRatio(devicePixelRatioF());
    return image;
}

bool veskVideoGenView::isOpenGLAvailable(QString* reason) {
    // These platforms can make a context (the offscreen one through GLX when
    // a display is set) but cannot show an OpenGL window among widgets: Qt
    // only warns and the first flush of the window crashes.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        if (reason) *reason = tr("the \"%1\" window system cannot show OpenGL views").arg(platform);
        return false;
    }
    QOpenGLContext ctx;
    if (!ctx.create()) {
        if (reason) *reason = tr("no OpenGL context can be created");
        return false;
    }
    QOffscreenSurface surface;
    surface.setFormat(ctx.format());
    surface.create();
    if (!surface.isValid() || !ctx.makeCurrent(&surface)) {
        if (reason) *reason = tr("the OpenGL context cannot be used");
        return false;
    }
    ctx.doneCurrent();
    return true;
}

void veskVideoGenView::open() {
    if (!renderer_) renderer_ = std::make_unique<veskVideoRenderer>();
    renderer_->setBackingScale(float(devicePixelRatioF()));
}

void veskVideoGenView::start() {
    if (running_) return;
    open();
    running_ = true;
    pause_ = false;
    mailbox_->open();
    if (isValid()) {
        makeCurrent();
        openRenderer();
        doneCurrent();
    } else {
        ensureContext();  // its first draw opens the renderer
    }
    requestDraw();
}

void veskVideoGenView::stop() {
    if (!running_) return;
    platform::log(QStringLiteral("VideoView: Stop video."), 3);
    running_ = false;
    pause_ = false;
    mailbox_->close();
    clearServerCursor();
    releaseGL();
    pictureSize_ = QSize();
    newPicture_ = false;
    requestDraw();
}

void veskVideoGenView::openRenderer() {
    // Called with the context current.
    renderer_->setBackingScale(float(devicePixelRatioF()));
    renderer_->open(currentLayout().framebuffer);
    cursor_->open();
    if (!renderer_->hasProgram())
        showError(tr("The remote screen cannot be shown: %1.").arg(renderer_->programError()));
    else
        clearError();
}

void veskVideoGenView::releaseGL() {
    if (!renderer_ || !renderer_->isOpen()) return;
    if (!isValid()) {
        // The context went away without telling: its names went with it.
        renderer_->abandon();
        cursor_->abandon();
        return;
    }
    makeCurrent();
    renderer_->close();
    cursor_->close();
    doneCurrent();
}

void veskVideoGenView::setIC(const void* connection, const QString& forKey) {
    conn_handler_ = connection;
    conn_key_ = forKey.isEmpty() ? QStringLiteral("unknown") : forKey;
    cursorObserver_.reset();
    if (!connection) return;
    QPointer<veskVideoGenView> self(this);
    // Posted on the data channel's thread. The hop to the main thread does
    // not wait: removing this observer waits for a running callback, and the
    // main thread may be doing just that.
    const auto token = platform::NotificationCenter::shared().addObserver(
        kChangeCursorImage, connection, [self](const platform::Notification& n) {
            const QVariantMap info = n.userInfo;
            platform::runOnMain(
                [self, info] {
                    if (self) self->reloadServerCursor(info);
                },
                false);
        });
    cursorObserver_ = std::make_unique<platform::ObserverGuard>(token);
}

void veskVideoGenView::setVideoFrame(const VideoPicture& picture) {
    if (!running_ || pause_ || !renderer_) return;
    if (!isValid() && !ensureContext()) return;  // not shown yet: nothing to draw into
    if (!renderer_->isOpen()) return;
    makeCurrent();
    QString refusal;
    const bool ok = renderer_->setTexture(picture, &refusal);
    doneCurrent();
    if (!ok) {
        // One line per kind of refusal, not one per frame.
        if (refusal != lastRefusal_)
            platform::log(QStringLiteral("VideoView: picture refused (%1): %2").arg(conn_key_, refusal));
        lastRefusal_ = refusal;
        return;
    }
    lastRefusal_.clear();
    const QSize size(picture.width, picture.height);
    if (size != pictureSize_) {
        pictureSize_ = size;
        if (origSize_.isEmpty()) relayout();
        emit pictureSizeChanged(size);
    }
    newPicture_ = true;
    pictureTs_ = picture.ts;
    pictureReceivedAt_ = picture.receivedAt;
    requestDraw();
}

std::shared_ptr<FrameSink> veskVideoGenView::frameSink() const { return mailbox_; }

QSizeF veskVideoGenView::origSize() const {
    return origSize_.isEmpty() ? QSizeF(pictureSize_) : origSize_;
}

void veskVideoGenView::setOrigSize(const QSizeF& size) {
    if (size == origSize_) return;
    origSize_ = size;
    relayout();
}

void veskVideoGenView::setScaled(bool scaled) {
    if (scaled == scaled_) return;
    scaled_ = scaled;
    relayout();
}

void veskVideoGenView::setRotation(int degrees) {
    const int r = normalizeRotation(degrees);
    if (r == rotation_) return;
    rotation_ = r;
    relayout();
}

void veskVideoGenView::setScrollOffset(const QPointF& offset) {
    if (offset == scroll_) return;
    scroll_ = offset;
    relayout();
}

void veskVideoGenView::relayout() {
    emit layoutChanged();
    requestDraw();
}

ViewLayout veskVideoGenView::currentLayout() const {
    ViewLayoutInput in;
    in.viewSize = QSizeF(size());
    in.origSize = origSize();
    in.rotation = rotation_;
    in.scaled = scaled_;
    in.scroll = scroll_;
    in.devicePixelRatio = devicePixelRatioF();
    return computeViewLayout(in);
}

QPointF veskVideoGenView::getRealPoint(const QPointF& viewPoint) const {
    return mapViewToRemote(currentRect(), origSize(), rotation_, viewPoint);
}

QPointF veskVideoGenView::viewPointForRemote(const QPointF& remotePoint) const {
    return mapRemoteToView(currentRect(), origSize(), rotation_, remotePoint);
}

int veskVideoGenView::textureWidth() const { return renderer_ ? renderer_->textureWidth() : 0; }
int veskVideoGenView::textureHeight() const { return renderer_ ? renderer_->textureHeight() : 0; }
int veskVideoGenView::textureAllocations() const {
    return renderer_ ? renderer_->textureAllocations() : 0;
}

void veskVideoGenView::doBarrel() {
    if (!renderer_) return;
    renderer_->doBarrel();
    requestDraw();
}

void veskVideoGenView::doZoomit() {
    if (!renderer_) return;
    renderer_->doZoomit();
    requestDraw();
}

// Cursor ---------------------------------------------------------------------

void veskVideoGenView::reloadServerCursor(const QVariantMap& userInfo) {
    const QByteArray data = userInfo.value(QStringLiteral("cursorData")).toByteArray();
    if (data.isEmpty()) return;
    const QPoint hotSpot(userInfo.value(QStringLiteral("cursorXHotspot")).toInt(),
                         userInfo.value(QStringLiteral("cursorYHotspot")).toInt());
    QImage image;
    if (!image.loadFromData(data)) {
        platform::log(QStringLiteral("VideoView: unreadable cursor image (%1 bytes)").arg(data.size()));
        return;
    }
    setServerCursor(image, hotSpot);
}

void veskVideoGenView::setServerCursor(const QImage& image, const QPoint& hotSpot) {
    if (image.isNull()) {
        clearServerCursor();
        return;
    }
    if (image.width() > kMaxCursorSide || image.height() > kMaxCursorSide) {
        platform::log(QStringLiteral("VideoView: cursor image of %1 x %2 refused").arg(image.width()).arg(image.height()));
        return;
    }
    cursorImage_ = image;
    // A hot spot off the image is the streamer's mistake; keep it on the image.
    cursorHotSpot_ = QPoint(std::clamp(hotSpot.x(), 0, image.width() - 1),
                            std::clamp(hotSpot.y(), 0, image.height() - 1));
    const qreal imageDpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    cursorSize_ = serverType_ == kWindowsServerType ? QSizeF(32, 32) : QSizeF(image.size()) / imageDpr;
    cursor_->setImage(image);
    updateLocalCursor();
    requestDraw();
}

void veskVideoGenView::clearServerCursor() {
    cursorImage_ = QImage();
    cursor_->setImage(QImage());
    updateLocalCursor();
    requestDraw();
}

void veskVideoGenView::setCursorPosition(const QPointF& remotePoint) {
    if (remotePoint == cursorPosition_) return;
    cursorPosition_ = remotePoint;
    if (cursorShown_ && hasServerCursor()) requestDraw();
}

void veskVideoGenView::setRemoteCursorShown(bool shown) {
    if (shown == cursorShown_) return;
    cursorShown_ = shown;
    updateLocalCursor();
    if (hasServerCursor()) requestDraw();
}

void veskVideoGenView::updateLocalCursor() {
    // The drawn cursor takes the local pointer's place over the picture.
    // Over the picture the pointer is on the drawing window, which has a
    // cursor of its own.
    if (running_ && cursorShown_ && hasServerCursor()) {
        setCursor(Qt::BlankCursor);
        surface_->setCursor(Qt::BlankCursor);
    } else {
        unsetCursor();
        surface_->unsetCursor();
    }
}

QRect veskVideoGenView::cursorPixels(const ViewLayout& layout) const {
    const QSizeF imageSize(cursorImage_.size());
    const QPointF hotSpotPoints(cursorHotSpot_.x() * cursorSize_.width() / imageSize.width(),
                                cursorHotSpot_.y() * cursorSize_.height() / imageSize.height());
    const QPointF at = mapRemoteToView(layout.pictureRect, origSize(), rotation_, cursorPosition_) - hotSpotPoints;
    const qreal dpr = devicePixelRatioF();
    const int left = int(std::floor(at.x() * dpr + 0.5));
    const int top = int(std::floor(at.y() * dpr + 0.5));
    const int width = std::max(1, int(std::floor(cursorSize_.width() * dpr + 0.5)));
    const int height = std::max(1, int(std::floor(cursorSize_.height() * dpr + 0.5)));
    return QRect(left, layout.framebuffer.height() - top - height, width, height);
}

void veskVideoGenView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    const bool inside = currentRect().contains(p);
    if (inside) setCursorPosition(getRealPoint(p));
    setRemoteCursorShown(inside);
    QWidget::mouseMoveEvent(event);
}

void veskVideoGenView::leaveEvent(QEvent* event) {
    setRemoteCursorShown(false);
    QWidget::leaveEvent(event);
}

// Painting and errors --------------------------------------------------------

void veskVideoGenView::initializeGL() {
    // A new context (first show, or the view moved to another window): what
    // the old one held is gone with it.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &veskVideoGenView::releaseGL,
            Qt::DirectConnection);
    clearError();
    if (running_) openRenderer();
}

void veskVideoGenView::paintGL() {
    const ViewLayout layout = currentLayout();
    if (!running_ || !renderer_ || !renderer_->isOpen()) {
        QOpenGLFunctions* gl = context()->functions();
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    renderer_->setBackingScale(float(devicePixelRatioF()));
    renderer_->setViewport(layout.viewport, layout.framebuffer);
    renderer_->setRotation(rotation_);
    renderer_->render();
    if (cursorShown_ && hasServerCursor()) cursor_->draw(cursorPixels(layout), layout.framebuffer);
    if (newPicture_ && renderer_->hasPicture() && renderer_->hasProgram()) {
        newPicture_ = false;
        emit pictureShown(pictureTs_, pictureReceivedAt_);
    }
    // The animations advance per draw; keep drawing while one runs even when
    // the remote screen is still.
    if (renderer_->isAnimating()) requestDraw();
}

void veskVideoGenView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    container_->setGeometry(rect());
    errorLabel_->setGeometry(rect());
    emit layoutChanged();
    requestDraw();
}

void veskVideoGenView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    container_->setGeometry(rect());
    // Look once the show has been handled.
    QTimer::singleShot(0, this, &veskVideoGenView::checkContext);
}

void veskVideoGenView::surfaceExposed() {
    // The context is made at the drawing window's first exposure.
    if (surface_->isExposed()) checkContext();
}

void veskVideoGenView::checkContext() {
    if (!isVisible() || size().isEmpty() || ensureContext()) return;
    showError(tr("OpenGL is not available: the remote screen cannot be shown."));
}

void veskVideoGenView::paintEvent(QPaintEvent*) {
    // On the screen the drawing window covers the view. Rendered into a
    // pixmap instead (QWidget::grab of the view or of its window), the view
    // paints what that window shows, drawn anew.
    QPoint offset;
    const QPaintDevice* target = redirected(&offset);
    if (!target || target->devType() != QInternal::Pixmap || errorLabel_->isVisible()) return;
    const QImage picture = grabFramebuffer();
    if (picture.isNull()) return;
    QPainter painter(this);
    painter.drawImage(rect(), picture);
}

void veskVideoGenView::showError(const QString& message) {
    if (message == errorText_) return;
    errorText_ = message;
    platform::log(QStringLiteral("VideoView: %1 (%2)").arg(message, conn_key_));
    errorLabel_->setText(message);
    errorLabel_->setGeometry(rect());
    // The drawing window would cover the text.
    container_->hide();
    errorLabel_->show();
    errorLabel_->raise();
    emit renderError(message);
}

void veskVideoGenView::clearError() {
    errorText_.clear();
    errorLabel_->hide();
    container_->show();
}

} // namespace media
