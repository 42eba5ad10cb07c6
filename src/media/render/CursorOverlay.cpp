/*
 * Draws the remote cursor image as one textured quad over the picture, with a small shader pair
 * kept in this file. open() builds the program and creates a vertex buffer and a texture in the
 * current context. setImage() stores a premultiplied copy and marks it for upload, and draw()
 * uploads it lazily before blending the quad into the framebuffer. close() deletes the GL names in
 * a live context, while abandon() only forgets them.
 */
#include "media/render/CursorOverlay.h"

#include "platform/PlatformLog.h"

#include <QOpenGLShaderProgram>

namespace media {

namespace {

// Small and fixed, so kept here rather than beside the picture's shaders.
const char* const kVertexSource =
    "attribute vec2 a_position;\n"
    "attribute vec2 a_texCoord;\n"
    "varying vec2 v_texCoord;\n"
    "void main() {\n"
    "    gl_Position = vec4(a_position, 0.0, 1.0);\n"
    "    v_texCoord = a_texCoord;\n"
    "}\n";
const char* const kFragmentSource =
    "#ifdef GL_ES\n"
    "precision mediump float;\n"
    "#endif\n"
    "varying vec2 v_texCoord;\n"
    "uniform sampler2D s_cursor;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(s_cursor, v_texCoord);\n"
    "}\n";

} // namespace

CursorOverlay::CursorOverlay() = default;
CursorOverlay::~CursorOverlay() = default;

bool CursorOverlay::open() {
    // Reopening first frees the names of the earlier open, so that they do not leak.
    if (open_) close();
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->bindAttributeLocation("a_position", 0);
    program_->bindAttributeLocation("a_texCoord", 1);
    if (!program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexSource) ||
        !program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentSource) || !program_->link()) {
        platform::log(QStringLiteral("VideoView: the cursor program did not build: %1").arg(program_->log()));
        // A failed build still creates the texture and buffer and marks the overlay open, so
        // close() stays balanced; draw() then returns early because the program is missing.
        program_.reset();
    }
    glGenBuffers(1, &buffer_);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The new texture is empty, so the kept image must be uploaded again on the next draw.
    uploaded_ = false;
    open_ = true;
    return program_ != nullptr;
}

void CursorOverlay::close() {
    if (!open_) return;
    program_.reset();
    glDeleteTextures(1, &texture_);
    glDeleteBuffers(1, &buffer_);
    texture_ = buffer_ = 0;
    uploaded_ = false;
    open_ = false;
}

void CursorOverlay::abandon() {
    program_.reset();  // its shared-resource guard knows the context is gone
    // No GL call here: the names belong to a context that no longer exists, so they are zeroed
    // rather than deleted.
    texture_ = buffer_ = 0;
    uploaded_ = false;
    open_ = false;
}

void CursorOverlay::setImage(const QImage& image) {
    // Premultiplied RGBA matches the blend in draw() and the GL_RGBA byte order of the upload.
    image_ = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    uploaded_ = false;
}

void CursorOverlay::draw(const QRect& pixels, const QSize& framebuffer) {
    if (!open_ || !program_ || image_.isNull() || pixels.isEmpty() || framebuffer.isEmpty()) return;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    if (!uploaded_) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA rows are whole words
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image_.width(), image_.height(), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image_.constBits());
        uploaded_ = true;
    }
    // Pixel edges map to normalised device coordinates: x 100 with width 32 in an 800-wide
    // framebuffer gives l = 2*100/800 - 1 = -0.75 and r = 2*132/800 - 1 = -0.67.
    const float l = 2.0f * float(pixels.x()) / float(framebuffer.width()) - 1;
    const float r = 2.0f * float(pixels.x() + pixels.width()) / float(framebuffer.width()) - 1;
    const float b = 2.0f * float(pixels.y()) / float(framebuffer.height()) - 1;
    const float t = 2.0f * float(pixels.y() + pixels.height()) / float(framebuffer.height()) - 1;
    // Image row 0 is the cursor's top line.
    const GLfloat quad[16] = {l, b, 0, 1, r, b, 1, 1, l, t, 0, 0, r, t, 1, 0};

    glViewport(0, 0, framebuffer.width(), framebuffer.height());
    glEnable(GL_BLEND);
    // This is the blend for premultiplied colour: a fully transparent cursor pixel leaves the
    // picture unchanged.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    program_->bind();
    program_->setUniformValue("s_cursor", 0);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STREAM_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // Each vertex is four floats, position then texture coordinate, so both attributes use a
    // 16-byte stride and the coordinate starts two floats in. The strip runs bottom-left,
    // bottom-right, top-left, top-right.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                          reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Attributes, buffer, program, blending and texture are reset, so that the overlay leaves none
    // of its state bound in the context.
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    program_->release();
    glDisable(GL_BLEND);
    glBindTexture(GL_TEXTURE_2D, 0);
}

} // namespace media
