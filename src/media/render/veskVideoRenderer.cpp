/*
 * Uploads three-plane pictures into three single-channel textures on units 0, 1 and 2 and draws
 * them as one quad through a program from the shared shaderLoader, which turns the planes into
 * colour with the picture's coefficients. The call order is open() with a context current, then
 * setTexture() for each picture, and setViewport() and render() for each draw. close() frees the
 * names while the context is current; abandon() only forgets them once it is gone. The texture
 * size, the luma filter state and the program together with its taken flag are shared by these
 * steps.
 */
#include "media/render/veskVideoRenderer.h"

#include "media/render/shaderLoader.h"
#include "platform/PlatformLog.h"

#include <QGenericMatrix>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QVector3D>

#include <cstring>

#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_LUMINANCE
#define GL_LUMINANCE 0x1909
#endif

namespace media {

namespace {

// Triangle strip: clip-space corner, then its texture coordinate.
constexpr GLfloat kQuad[16] = {
    -1, -1, 0, 0,
     1, -1, 1, 0,
    -1,  1, 0, 1,
     1,  1, 1, 1,
};

// Callers may pass null when they do not want the reason.
void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

} // namespace

veskVideoRenderer::veskVideoRenderer() = default;

// Each getProgramShader call is matched by one destroyProgram call, even one that returned no
// program, hence the second branch.
veskVideoRenderer::~veskVideoRenderer() {
    // GL names die with their context; only the program object needs its
    // context current, and close() has normally run by now.
    if (program_) shaderLoader::sharedShaderLoader().destroyProgram(std::move(program_));
    else if (tookProgram_) shaderLoader::sharedShaderLoader().destroyProgram(nullptr);
}

// The context must be current, or nothing changes and false is returned. Opening again first
// closes, so the previous names are deleted in this context.
bool veskVideoRenderer::open(const QSize& framebuffer) {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx) return false;
    if (open_) close();
    initializeOpenGLFunctions();

    const QSurfaceFormat fmt = ctx->format();
    // ES 2 with GL_EXT_texture_rg gets GL_RED/GL_RED; desktop below 3 without GL_ARB_texture_rg
    // gets luminance; desktop 3.3 gets GL_R8/GL_RED.
    const bool es2 = ctx->isOpenGLES() && fmt.majorVersion() < 3;
    const bool oldDesktop = !ctx->isOpenGLES() && fmt.majorVersion() < 3;
    if ((es2 && !ctx->hasExtension("GL_EXT_texture_rg")) ||
        (oldDesktop && !ctx->hasExtension("GL_ARB_texture_rg"))) {
        internalFormat_ = GL_LUMINANCE;
        pixelFormat_ = GL_LUMINANCE;
    } else {
        // Unsized GL_RED is what OpenGL ES 2's texture_rg accepts.
        internalFormat_ = es2 ? GL_RED : GL_R8;
        pixelFormat_ = GL_RED;
    }
    // Without a row length the uploads repack rows by hand (see uploadPlane).
    rowLength_ = !es2 || ctx->hasExtension("GL_EXT_unpack_subimage");
    // This bounds picture sizes in setTexture; a value of 0 or less disables that check.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);

    // The result is not checked here: with no program, render() clears without drawing and the
    // view reads programError().
    loadShaders();
    glGenBuffers(1, &quadBuffer_);
    glBindBuffer(GL_ARRAY_BUFFER, quadBuffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    // A texture size of zero makes the next setTexture specify the storage anew.
    x_ = y_ = 0;
    s_ = 1;
    dx_ = dy_ = da_ = ds_ = 0;
    barrel_ = zoomit_ = false;
    textureWidth_ = textureHeight_ = 0;
    framebuffer_ = framebuffer;
    viewport_ = QRect(QPoint(0, 0), framebuffer);
    platform::log(QStringLiteral("Render width:%1,height:%2 [%3] %4x%5")
                      .arg(framebuffer.width())
                      .arg(framebuffer.height())
                      .arg(double(backingScale_), 0, 'f', 0)
                      .arg(framebuffer.width())
                      .arg(framebuffer.height()),
                  3);
    // Black until the first picture, instead of whatever the buffer held.
    glViewport(0, 0, framebuffer.width(), framebuffer.height());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    open_ = true;
    return true;
}

bool veskVideoRenderer::loadShaders() {
    shaderLoader& loader = shaderLoader::sharedShaderLoader();
    // An earlier program is returned before another is taken, so a reload never holds two.
    if (program_ || tookProgram_) loader.destroyProgram(std::move(program_));
    programError_.clear();
    program_ = loader.getProgramShader(&programError_);
    // The flag is set even when no program came back, so close() and the destructor still return
    // the failed take.
    tookProgram_ = true;
    if (!program_) return false;
    program_->bind();
    samplerLoc_ = program_->uniformLocation("s_texture");
    samplerLoc1_ = program_->uniformLocation("s_texture1");
    samplerLoc2_ = program_->uniformLocation("s_texture2");
    colourMatrixLoc_ = program_->uniformLocation("u_yuvToRgb");
    colourOffsetLoc_ = program_->uniformLocation("u_yuvOffset");
    // The units never change; the program keeps them.
    program_->setUniformValue(samplerLoc_, 0);
    program_->setUniformValue(samplerLoc1_, 1);
    program_->setUniformValue(samplerLoc2_, 2);
    program_->release();
    return true;
}

// Needs the context current. Zeroing the texture names and size makes the next open start from new
// storage.
void veskVideoRenderer::close() {
    if (!open_) return;
    glDeleteTextures(3, textures_);
    for (GLuint& t : textures_) t = 0;
    if (quadBuffer_) glDeleteBuffers(1, &quadBuffer_);
    quadBuffer_ = 0;
    if (tookProgram_) shaderLoader::sharedShaderLoader().destroyProgram(std::move(program_));
    tookProgram_ = false;
    textureWidth_ = textureHeight_ = 0;
    lumaNearest_ = false;
    packed_.clear();
    packed_.shrink_to_fit();
    open_ = false;
}

// The context is already gone, so no GL call is made; the names are dropped, but the program is
// still handed back to the loader.
void veskVideoRenderer::abandon() {
    for (GLuint& t : textures_) t = 0;
    quadBuffer_ = 0;
    if (tookProgram_) shaderLoader::sharedShaderLoader().destroyProgram(std::move(program_));
    tookProgram_ = false;
    textureWidth_ = textureHeight_ = 0;
    lumaNearest_ = false;
    open_ = false;
}

// Linear by default; render() switches only the luma texture to nearest when it fits.
GLuint veskVideoRenderer::createTexture(int unit) {
    GLuint name = 0;
    glActiveTexture(GL_TEXTURE0 + unit);
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Non-power-of-two textures on OpenGL ES 2 need edge clamping.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return name;
}

// Chroma sizes truncate: 1920 x 1080 gives 960 x 540, and 1281 x 721 gives 640 x 360. The storage
// is allocated empty, and each call counts as one allocation.
void veskVideoRenderer::specifyTextures(int width, int height) {
    const int w[3] = {width, width / 2, width / 2};
    const int h[3] = {height, height / 2, height / 2};
    for (int unit = 0; unit < 3; ++unit) {
        if (!textures_[unit]) textures_[unit] = createTexture(unit);
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, textures_[unit]);
        glTexImage2D(GL_TEXTURE_2D, 0, internalFormat_, w[unit], h[unit], 0, pixelFormat_,
                     GL_UNSIGNED_BYTE, nullptr);
    }
    textureWidth_ = width;
    textureHeight_ = height;
    ++allocations_;
}

void veskVideoRenderer::uploadPlane(int unit, const uint8_t* data, int width, int height, int stride) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, textures_[unit]);
    // A single row, or rows with no padding, go up as they are.
    if (stride == width || height == 1) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, pixelFormat_, GL_UNSIGNED_BYTE, data);
    } else if (rowLength_) {
        // For example width 1280 and stride 1344 skips 64 bytes per row. The length is reset to 0
        // so later uploads are not read with this stride.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, pixelFormat_, GL_UNSIGNED_BYTE, data);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
        // The buffer keeps its capacity between frames, so same-sized pictures do not allocate
        // again.
        packed_.resize(size_t(width) * size_t(height));
        for (int row = 0; row < height; ++row)
            std::memcpy(packed_.data() + size_t(row) * size_t(width), data + size_t(row) * size_t(stride),
                        size_t(width));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, pixelFormat_, GL_UNSIGNED_BYTE,
                        packed_.data());
    }
}

bool veskVideoRenderer::setTexture(const VideoPicture& p, QString* error) {
    if (!open_) {
        setError(error, QStringLiteral("the renderer is not open"));
        return false;
    }
    const int w = p.width;
    const int h = p.height;
    if (!p.planes[0] || !p.planes[1] || !p.planes[2]) {
        setError(error, QStringLiteral("a picture without planes"));
        return false;
    }
    // Chroma planes are W/2 x H/2 (the decoder's layout truncates); smaller
    // than 2 x 2 there would be no colour to show.
    if (w < 2 || h < 2 || (maxTextureSize_ > 0 && (w > maxTextureSize_ || h > maxTextureSize_))) {
        setError(error, QStringLiteral("a picture of %1 x %2 cannot be shown").arg(w).arg(h));
        return false;
    }
    // Strides are checked against the widths actually uploaded: w for luma and w / 2 for chroma.
    if (p.strides[0] < w || p.strides[1] < w / 2 || p.strides[2] < w / 2) {
        setError(error, QStringLiteral("a picture whose rows are shorter than its width"));
        return false;
    }
    // Same size reuses the storage and only replaces its contents.
    if (w != textureWidth_ || h != textureHeight_) specifyTextures(w, h);
    // Rows such as a 641-byte chroma row are not multiples of 4, so alignment must be 1.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    uploadPlane(0, p.planes[0], w, h, p.strides[0]);
    uploadPlane(1, p.planes[1], w / 2, h / 2, p.strides[1]);
    uploadPlane(2, p.planes[2], w / 2, h / 2, p.strides[2]);
    glActiveTexture(GL_TEXTURE0);
    // Kept until render(), which passes it to the program as uniforms.
    colour_ = yuvToRgbCoefficients(p.matrix, p.fullRange);
    return true;
}

void veskVideoRenderer::setViewport(const QRect& viewport, const QSize& framebuffer) {
    viewport_ = viewport;
    framebuffer_ = framebuffer;
}

void veskVideoRenderer::doBarrel() { barrel_ = true; }
void veskVideoRenderer::doZoomit() { zoomit_ = true; }

// Runs once per render(). A barrel adds 5 degrees per draw, so 72 draws complete the turn; a zoom
// adds 0.1 per draw until it reaches 3, about 30 draws.
void veskVideoRenderer::stepAnimations() {
    if (barrel_) {
        da_ += 5;
        if (da_ >= 360) {
            da_ = 0;
            barrel_ = false;
        }
    }
    if (zoomit_) {
        ds_ += 0.1f;
        if (ds_ >= 3) {
            ds_ = 0;
            zoomit_ = false;
        }
    }
}

// True only with no transform, a total angle that is a whole multiple of 90, and a viewport of the
// texture's size in that orientation: 1920 x 1080 at 90 degrees needs a 1080 x 1920 viewport.
bool veskVideoRenderer::pixelForPixel() const {
    const bool untransformed = !barrel_ && !zoomit_ && x_ + dx_ == 0 && y_ + dy_ == 0 && s_ == 1 && ds_ == 0;
    const int degrees = int(a_ + da_);
    if (!untransformed || float(degrees) != a_ + da_ || degrees % 90 != 0) return false;
    const bool sideways = degrees % 180 != 0;
    return viewport_.width() == (sideways ? textureHeight_ : textureWidth_) &&
           viewport_.height() == (sideways ? textureWidth_ : textureHeight_);
}

void veskVideoRenderer::render() {
    if (!open_) return;
    const bool drawing = program_ && hasPicture() && viewport_.width() > 0 && viewport_.height() > 0;
    // A picture that covers the framebuffer leaves no bars to clear; with a
    // software rasteriser the clear is a noticeable share of a draw.
    const bool untransformed = !barrel_ && !zoomit_ && x_ + dx_ == 0 && y_ + dy_ == 0 && s_ == 1;
    // The clear is skipped only when this draw will cover every framebuffer pixel.
    if (!drawing || !untransformed || !viewport_.contains(QRect(QPoint(0, 0), framebuffer_))) {
        glViewport(0, 0, framebuffer_.width(), framebuffer_.height());
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (!drawing) return;

    glViewport(viewport_.x(), viewport_.y(), viewport_.width(), viewport_.height());
    program_->bind();
    glBindBuffer(GL_ARRAY_BUFFER, quadBuffer_);
    glEnableVertexAttribArray(shaderLoader::kPosition);
    glEnableVertexAttribArray(shaderLoader::kTexCoord);
    // One buffer holds both attributes: stride is 4 floats, and texture coordinates start 2 floats
    // in.
    glVertexAttribPointer(shaderLoader::kPosition, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
    glVertexAttribPointer(shaderLoader::kTexCoord, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                          reinterpret_cast<const void*>(2 * sizeof(GLfloat)));

    // Stepped before the values are sent, so this draw already shows the new step.
    stepAnimations();
    // These locations have no enabled array, so each constant value applies to all four vertices.
    glVertexAttrib1f(shaderLoader::kViewWidth, GLfloat(viewport_.width()));
    glVertexAttrib1f(shaderLoader::kViewHeight, GLfloat(viewport_.height()));
    glVertexAttrib1f(shaderLoader::kX, x_ + dx_);
    glVertexAttrib1f(shaderLoader::kY, y_ + dy_);
    glVertexAttrib1f(shaderLoader::kAngle, a_ + da_);
    glVertexAttrib1f(shaderLoader::kScale, (ds_ + 1) * s_);
    program_->setUniformValue(colourMatrixLoc_, QMatrix3x3(colour_.matrix));
    program_->setUniformValue(colourOffsetLoc_, QVector3D(colour_.offset[0], colour_.offset[1], colour_.offset[2]));
    for (int unit = 0; unit < 3; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, textures_[unit]);
    }
    // Shown pixel for pixel, every luma sample falls on a texel centre, where
    // bilinear filtering returns that texel alone: nearest gives the same
    // picture for a fifth less of the draw in a software rasteriser. Chroma is
    // magnified two times and keeps its interpolation.
    const bool nearest = pixelForPixel();
    // The filter is changed only on a switch. lumaNearest_ mirrors the texture's state, and
    // close() and abandon() reset it to false to match createTexture.
    if (nearest != lumaNearest_) {
        glActiveTexture(GL_TEXTURE0);
        const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        lumaNearest_ = nearest;
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // Leave the context as Qt's own painting in it expects to find it.
    glDisableVertexAttribArray(shaderLoader::kPosition);
    glDisableVertexAttribArray(shaderLoader::kTexCoord);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    program_->release();
    // Restored to the whole framebuffer for any drawing that follows in this context.
    glViewport(0, 0, framebuffer_.width(), framebuffer_.height());
}

} // namespace media
