#pragma once
// The view that shows one remote display: decoded I420 pictures drawn with
// OpenGL, at original size or scaled to fit with black bars, turned in
// quarter turns, with the streamer's cursor image drawn over it. This is the
// drawing half; keyboard and pointer input build on it.
//
// The view is a widget so that windows lay it out like any other, but it
// draws into a window of its own (an OpenGL window in a window container
// that fills the view): a picture is drawn straight into that window's back
// buffer and swapped, without waiting for, or going through, the composition
// of the widgets around it. Input that lands on that window (pointer,
// wheel, enter and leave, keys) is handed to the view as if it had come to
// the view itself, so event filters on the view see all of it; the inner
// window never takes the keyboard focus, the view does.
//
// Pictures arrive on the main thread (setVideoFrame, or from the frame sink
// when the main thread gets to them); the planes are uploaded during the
// call and the view keeps no copy. The draw follows at the window's next
// update; one picture, one draw.
//
// Scrolling: the view is as large as the visible area and draws the part of
// the picture at scrollOffset(). A window puts it in a QAbstractScrollArea as
// its viewport and drives the offset from the scroll bars (contentSize() is
// the scrolled extent); a view sized to the whole picture with offset 0 works
// too.
//
// Failures the user must see (no OpenGL context, a shader that does not
// compile or link) show a message over the view and emit renderError();
// the view never stays silently black.

#include "media/VideoConnection.h"
#include "media/render/FrameMailbox.h"
#include "media/render/VideoGeometry.h"

#include <QImage>
#include <QPointF>
#include <QSurfaceFormat>
#include <QWidget>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <memory>

class QLabel;
class QOpenGLContext;

namespace platform {
class ObserverGuard;
}

namespace media {

class veskVideoRenderer;
class CursorOverlay;
class VideoSurface;

class veskVideoGenView : public QWidget {
    Q_OBJECT
public:
    // The streamer type whose cursor images are shown at 32 x 32 points.
    static constexpr int kWindowsServerType = 5;
    // Cursor images beyond this side are refused (they come from the network).
    static constexpr int kMaxCursorSide = 256;

    explicit veskVideoGenView(QWidget* parent = nullptr);
    ~veskVideoGenView() override;

    // Whether an OpenGL context can be made at all; false with the reason.
    // A window asks before it shows a view: where the platform has no OpenGL
    // (or cannot show OpenGL windows), the message has to go in the view's
    // place.
    static bool isOpenGLAvailable(QString* reason = nullptr);

    // Creates the renderer (once). start() opens it in the view's context,
    // at once when the view is already shown, else on its first show.
    void open();
    void start();
    void stop();
    bool isRunning() const { return running_; }
    // While paused, pictures are dropped.
    void setPause(bool pause) { pause_ = pause; }
    bool pause() const { return pause_; }

    // The connection whose "CHANGECURSORIMAGE" notifications this view
    // follows (compared by address, as posted), and its key for log lines.
    void setIC(const void* connection, const QString& forKey);
    void setServerType(int serverType) { serverType_ = serverType; }

    // Hand-off of a decoded picture on the main thread; the planes are read
    // during the call.
    void setVideoFrame(const VideoPicture& picture);
    // Where decoder threads put this view's pictures without waiting for the
    // main thread; the newest one is uploaded when the main thread gets to
    // it. Refuses pictures while the view is stopped.
    std::shared_ptr<FrameSink> frameSink() const;
    const FrameMailbox& mailbox() const { return *mailbox_; }

    // Layout. origSize is the remote picture size (the picture's own size
    // when never set). Rotation is counter-clockwise, in quarter turns.
    void setOrigSize(const QSizeF& size);
    QSizeF origSize() const;
    void setScaled(bool scaled);
    bool isScaled() const { return scaled_; }
    void setRotation(int degrees);
    int rotation() const { return rotation_; }
    void setScrollOffset(const QPointF& offset);
    QPointF scrollOffset() const { return currentLayout().scroll; }
    QSizeF contentSize() const { return rotatedSize(origSize(), rotation_); }
    QSizeF maximumScroll() const { return maxScroll(QSizeF(size()), contentSize()); }

    ViewLayout currentLayout() const;
    // The picture's rectangle in the view: where pointer events count.
    QRectF currentRect() const { return currentLayout().pictureRect; }
    QPointF videoOffset() const { return currentLayout().videoOffset; }
    // A view point to the remote pixel under it, and back.
    QPointF getRealPoint(const QPointF& viewPoint) const;
    QPointF viewPointForRemote(const QPointF& remotePoint) const;

    // The streamer's cursor, from a "CHANGECURSORIMAGE" userInfo: "cursorData"
    // (image bytes), "cursorXHotspot", "cursorYHotspot". Without image data
    // nothing changes; unreadable or oversized images are refused.
    void reloadServerCursor(const QVariantMap& userInfo);
    void setServerCursor(const QImage& image, const QPoint& hotSpot);
    void clearServerCursor();
    bool hasServerCursor() const { return !cursorImage_.isNull(); }
    // Where the cursor is drawn (remote pixels), and whether it is: the view
    // follows the local pointer over the picture by itself; input code may
    // set both too.
    void setCursorPosition(const QPointF& remotePoint);
    QPointF cursorPosition() const { return cursorPosition_; }
    void setRemoteCursorShown(bool shown);
    bool isRemoteCursorShown() const { return cursorShown_; }

    QString errorText() const { return errorText_; }

    // The drawing window's OpenGL state: whether its context exists (the
    // view was shown once), its format, and what it shows, drawn anew into
    // an image of the framebuffer's size (device pixels).
    bool isValid() const;
    QSurfaceFormat format() const;
    QImage grabFramebuffer();
    // Draws and presents at once instead of at the next update (benchmarks).
    void presentNow();

    int textureWidth() const;
    int textureHeight() const;
    // How often the textures were specified anew (size changes).
    int textureAllocations() const;

    void doBarrel();
    void doZoomit();

signals:
    // A failure the user sees: no context, or a program that did not build.
    void renderError(const QString& message);
    // A picture reached the screen (its stream time stamp and receive time).
    void pictureShown(quint32 ts, double receivedAt);
    // The decoded pictures changed size.
    void pictureSizeChanged(const QSize& size);
    // The picture's rectangle may have moved (resize, mode, turn, scroll).
    void layoutChanged();
    // The drawing window swapped its buffers (a draw reached the screen).
    void frameSwapped();

protected:
    // Called by the drawing window with its context current.
    void initializeGL();
    void paintGL();
    void makeCurrent();
    void doneCurrent();
    QOpenGLContext* context() const;

    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    friend class VideoSurface;
    void requestDraw();
    bool ensureContext();
    void surfaceExposed();
    void openRenderer();
    void releaseGL();
    void checkContext();
    void showError(const QString& message);
    void clearError();
    void updateLocalCursor();
    QRect cursorPixels(const ViewLayout& layout) const;
    void relayout();

    VideoSurface* surface_ = nullptr;   // owned by container_
    QWidget* container_ = nullptr;
    std::unique_ptr<veskVideoRenderer> renderer_;
    std::unique_ptr<CursorOverlay> cursor_;
    std::unique_ptr<platform::ObserverGuard> cursorObserver_;
    QLabel* errorLabel_ = nullptr;
    QString errorText_;

    bool running_ = false;
    bool pause_ = false;
    const void* conn_handler_ = nullptr;
    QString conn_key_ = QStringLiteral("unknown");
    int serverType_ = 0;

    QSizeF origSize_;
    QSize pictureSize_;
    bool scaled_ = true;
    int rotation_ = 0;
    QPointF scroll_;

    QImage cursorImage_;
    QPoint cursorHotSpot_;
    QSizeF cursorSize_;          // points
    QPointF cursorPosition_;
    bool cursorShown_ = false;

    bool newPicture_ = false;
    quint32 pictureTs_ = 0;
    double pictureReceivedAt_ = 0;
    QString lastRefusal_;
    std::shared_ptr<FrameMailbox> mailbox_;
};

} // namespace media
