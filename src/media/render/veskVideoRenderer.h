#pragma once
// Textures, shader program and geometry of one video view. Every call needs
// the view's OpenGL context current; the view sees to that.
//
// A picture's three planes go into three single-channel textures (GL_R8 /
// GL_RED, or GL_LUMINANCE on an OpenGL ES 2 context without texture_rg). The
// textures are specified once per picture size; later pictures of that size
// replace their contents with glTexSubImage2D, strides honoured through
// GL_UNPACK_ROW_LENGTH. One draw is one textured quad; luma is sampled
// nearest while the picture is shown pixel for pixel (the same result for
// less work), bilinear otherwise. The YUV -> RGB conversion follows each
// picture's colour range and matrix.

#include "media/VideoConnection.h"
#include "media/render/YuvColour.h"

#include <QOpenGLFunctions>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <vector>

class QOpenGLShaderProgram;

namespace media {

class veskVideoRenderer : protected QOpenGLFunctions {
public:
    veskVideoRenderer();
    ~veskVideoRenderer();
    veskVideoRenderer(const veskVideoRenderer&) = delete;
    veskVideoRenderer& operator=(const veskVideoRenderer&) = delete;

    // Sets the renderer up in the current context: the program, the quad,
    // transforms back to rest. False without a context. A program that fails
    // to build leaves the renderer open without one (programError() says
    // why): pictures are still taken, nothing is drawn.
    bool open(const QSize& framebuffer);
    bool loadShaders();
    // Frees everything made in the context (still current); open() again after.
    void close();
    // Forgets the GL names of a context that is already gone.
    void abandon();
    bool isOpen() const { return open_; }

    bool hasProgram() const { return program_ != nullptr; }
    const QString& programError() const { return programError_; }

    // Uploads the planes (read during the call only). False, with the reason
    // in *error, for a picture that cannot be shown; the last one stays.
    bool setTexture(const VideoPicture& picture, QString* error = nullptr);
    bool hasPicture() const { return textureWidth_ > 0; }
    int textureWidth() const { return textureWidth_; }
    int textureHeight() const { return textureHeight_; }
    // Incremented each time the textures are specified anew (size changes).
    int textureAllocations() const { return allocations_; }
    // The conversion the last picture is drawn with.
    const YuvToRgb& colour() const { return colour_; }

    // Where the turned picture goes, in device pixels (GL orientation), and
    // the framebuffer it lies in.
    void setViewport(const QRect& viewport, const QSize& framebuffer);
    const QRect& viewport() const { return viewport_; }
    // The picture's turn, counter-clockwise degrees.
    void setRotation(int degrees) { a_ = float(degrees); }

    // Draws the picture when there is one, black around it (and everywhere
    // when there is none).
    void render();

    // The two playful animations: a full turn, and a zoom out to 3x and back.
    void doBarrel();
    void doZoomit();
    bool isAnimating() const { return barrel_ || zoomit_; }

    float backingScale() const { return backingScale_; }
    void setBackingScale(float scale) { backingScale_ = scale > 0 ? scale : 1.0f; }

private:
    GLuint createTexture(int unit);
    void specifyTextures(int width, int height);
    void uploadPlane(int unit, const uint8_t* data, int width, int height, int stride);
    void stepAnimations();
    bool pixelForPixel() const;

    bool open_ = false;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    bool tookProgram_ = false;
    QString programError_;
    int samplerLoc_ = -1, samplerLoc1_ = -1, samplerLoc2_ = -1;
    int colourMatrixLoc_ = -1, colourOffsetLoc_ = -1;
    YuvToRgb colour_ = yuvToRgbCoefficients(YuvMatrix::Bt601, false);

    GLuint textures_[3] = {0, 0, 0};
    GLuint quadBuffer_ = 0;
    GLint internalFormat_ = 0;
    GLenum pixelFormat_ = 0;
    bool rowLength_ = true;          // GL_UNPACK_ROW_LENGTH is available
    GLint maxTextureSize_ = 0;
    std::vector<uint8_t> packed_;    // only without GL_UNPACK_ROW_LENGTH
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    int allocations_ = 0;
    bool lumaNearest_ = false;       // the Y texture's filter is GL_NEAREST

    QRect viewport_;
    QSize framebuffer_;
    float x_ = 0, y_ = 0, a_ = 0, s_ = 1;
    float dx_ = 0, dy_ = 0, da_ = 0, ds_ = 0;
    bool barrel_ = false;
    bool zoomit_ = false;
    float backingScale_ = 1.0f;
};

} // namespace media
