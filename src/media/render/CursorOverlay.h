#pragma once
// The remote cursor drawn over the picture: the streamer's cursor image as a
// textured quad, alpha-blended (premultiplied) onto the framebuffer. Every
// call needs the view's OpenGL context current.

#include <QImage>
#include <QOpenGLFunctions>
#include <QRect>
#include <QSize>

#include <memory>

class QOpenGLShaderProgram;

namespace media {

class CursorOverlay : protected QOpenGLFunctions {
public:
    CursorOverlay();
    ~CursorOverlay();
    CursorOverlay(const CursorOverlay&) = delete;
    CursorOverlay& operator=(const CursorOverlay&) = delete;

    // In the current context; false when its small program does not build
    // (the picture is still drawn, only the cursor is missing).
    bool open();
    void close();
    // Forgets the GL names of a context that is already gone.
    void abandon();

    // The image to draw; a null image draws nothing. Kept across close/open,
    // uploaded again in the next context.
    void setImage(const QImage& image);
    bool hasImage() const { return !image_.isNull(); }

    // Draws the image into the pixel rectangle (GL orientation: y from the
    // framebuffer's bottom) of a framebuffer of the given size.
    void draw(const QRect& pixels, const QSize& framebuffer);

private:
    bool open_ = false;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    GLuint texture_ = 0;
    GLuint buffer_ = 0;
    bool uploaded_ = false;
    QImage image_;   // RGBA8888, premultiplied
};

} // namespace media
