// The video view's upload-and-draw time per 1920x1080 picture against a
// minimal reference drawing the same pictures in the same run.
//
// Upload and draw (render_upload_draw_ms, render_reference_ms, render_ratio):
//  - client: a top-level veskVideoGenView of 1920x1080 in fit mode; per
//    picture setVideoFrame() (three sub-image uploads in the view's context)
//    and the view's paint into its window's back buffer, finished with
//    glFinish;
//  - reference: its own context, kept current, and a 1920x1080 framebuffer
//    object; per picture three glTexSubImage2D calls and one quad with the
//    same shader program (built from the same sources by the same loader),
//    sampled as the view samples a picture shown pixel for pixel (luma
//    nearest, chroma bilinear), glFinish. Nothing else.
//  Both get the same eight pictures (every plane changes from one to the
//  next) at the same size and strides. They take turns picture by picture,
//  and which of the two goes first alternates, so a busy machine and a warm
//  cache favour neither; each figure is the median over all pictures.
//
// Presented: the same pictures drawn and presented at once (presentNow(),
// render_presented_ms): the view's draw into its own window and that
// window's buffer swap, against
//  - the reference drawing straight into a window and swapping
//    (render_reference_presented_ms, render_presented_ratio), and
//  - for information, the reference doing, by hand, the work a widget's
//    OpenGL composition does (render_composed_reference_ms,
//    render_presented_vs_composed_ratio), which the view no longer goes
//    through:
//    the picture into a framebuffer object; the window's backing store made
//    transparent where the view lies and copied (Qt punches the hole and
//    detaches the image it uploads); that 1920x1080 RGBA image uploaded; the
//    window cleared, the framebuffer's texture copied in and the backing
//    store's texture blended over it (both nearest sampled); the swap.
//  One window is shown at a time (an overlapped one would be spared part of
//  its swap), so the three take turns in batches of ten.
//
// Needs an X display with a screen of at least 1920x1080; under Xvfb the
// OpenGL is Mesa's software renderer (llvmpipe), which is also forced on a
// real display so the figures compare. scripts/bench.sh starts an Xvfb when
// there is no display; by hand:
//   xvfb-run -a -s "-screen 0 1920x1200x24" build-bench/bench/render_bench [rounds]
// Output: "name: value unit" lines; rounds default to 3 (40 pictures per
// path each).
#include "media/VideoConnection.h"
#include "media/render/YuvColour.h"
#include "media/render/shaderLoader.h"
#include "media/render/veskVideoGenView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGenericMatrix>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QScreen>
#include <QTest>
#include <QVector3D>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 8;   // distinct pictures, fed in turn
constexpr int kPerRound = 40;  // pictures per path and round
constexpr int kBatch = 10;     // presented pictures per turn
constexpr int kWarmUp = 10;

// A moving gradient with blocks, so every picture differs in every plane.
struct Picture {
    std::vector<uint8_t> y, u, v;
    media::VideoPicture view() const {
        media::VideoPicture p;
        p.planes[0] = y.data();
        p.planes[1] = u.data();
        p.planes[2] = v.data();
        p.strides[0] = kWidth;
        p.strides[1] = p.strides[2] = kWidth / 2;
        p.width = kWidth;
        p.height = kHeight;
        return p;
    }
};

std::vector<Picture> makePictures() {
    std::vector<Picture> out(kPictures);
    for (int n = 0; n < kPictures; ++n) {
        Picture& p = out[size_t(n)];
        p.y.resize(size_t(kWidth) * kHeight);
        p.u.resize(size_t(kWidth / 2) * (kHeight / 2));
        p.v.resize(p.u.size());
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c)
                p.y[size_t(r) * kWidth + size_t(c)] = uint8_t(16 + ((c + r + n * 37) % 220));
        for (int r = 0; r < kHeight / 2; ++r)
            for (int c = 0; c < kWidth / 2; ++c) {
                const bool block = ((c / 32) + (r / 32) + n) % 2 == 0;
                p.u[size_t(r) * (kWidth / 2) + size_t(c)] = uint8_t(block ? 90 + n * 5 : 160);
                p.v[size_t(r) * (kWidth / 2) + size_t(c)] = uint8_t(block ? 200 - n * 5 : 100);
            }
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The client's draw without Qt's presentation around it: the view's own
// paint, finished, in its own context and framebuffer.
class BenchView : public media::veskVideoGenView {
public:
    void drawNow() {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
        doneCurrent();
    }
};

// The reference: the same work with nothing around it, into a 1920x1080
// framebuffer object (finished), into a window (swapped), or into a window
// through the composition a QOpenGLWidget gets (swapped).
class Reference {
public:
    enum class Target { Framebuffer, Window, ComposedWindow };

    bool setUp(QSurface* surface, Target target) {
        surface_ = surface;
        target_ = target;
        context_.setFormat(surface->format());
        if (!context_.create() || !context_.makeCurrent(surface)) return false;
        gl_ = context_.functions();
        if (target != Target::Window) fbo_ = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight);
        program_ = media::shaderLoader::sharedShaderLoader().getProgramShader(&error_);
        if (!program_) return false;
        const bool red = !context_.isOpenGLES() || context_.format().majorVersion() >= 3;
        internal_ = red ? 0x8229 /* GL_R8 */ : GL_LUMINANCE;
        format_ = red ? 0x1903 /* GL_RED */ : GL_LUMINANCE;
        gl_->glGenTextures(3, textures_);
        const int w[3] = {kWidth, kWidth / 2, kWidth / 2};
        const int h[3] = {kHeight, kHeight / 2, kHeight / 2};
        for (int i = 0; i < 3; ++i) {
            gl_->glActiveTexture(GL_TEXTURE0 + i);
            gl_->glBindTexture(GL_TEXTURE_2D, textures_[i]);
            // Sampled as the view samples a picture shown pixel for pixel:
            // luma nearest, chroma (magnified two times) bilinear.
            setFilter(i == 0 ? GL_NEAREST : GL_LINEAR);
            gl_->glTexImage2D(GL_TEXTURE_2D, 0, internal_, w[i], h[i], 0, format_, GL_UNSIGNED_BYTE, nullptr);
        }
        static const GLfloat quad[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
        gl_->glGenBuffers(1, &buffer_);
        gl_->glBindBuffer(GL_ARRAY_BUFFER, buffer_);
        gl_->glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        program_->bind();
        program_->setUniformValue("s_texture", 0);
        program_->setUniformValue("s_texture1", 1);
        program_->setUniformValue("s_texture2", 2);
        const media::YuvToRgb colour = media::yuvToRgbCoefficients(media::YuvMatrix::Bt601, false);
        program_->setUniformValue("u_yuvToRgb", QMatrix3x3(colour.matrix));
        program_->setUniformValue("u_yuvOffset", QVector3D(colour.offset[0], colour.offset[1], colour.offset[2]));
        gl_->glEnableVertexAttribArray(0);
        gl_->glEnableVertexAttribArray(1);
        gl_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
        gl_->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                                   reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
        gl_->glVertexAttrib1f(2, GLfloat(kWidth));
        gl_->glVertexAttrib1f(3, GLfloat(kHeight));
        gl_->glVertexAttrib1f(4, 0);
        gl_->glVertexAttrib1f(5, 0);
        gl_->glVertexAttrib1f(6, 0);
        gl_->glVertexAttrib1f(7, 1);
        gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl_->glViewport(0, 0, kWidth, kHeight);
        return target != Target::ComposedWindow || setUpComposition();
    }

    // Expects its context current (the caller's loop keeps it so).
    void draw(const media::VideoPicture& p) {
        const int w[3] = {kWidth, kWidth / 2, kWidth / 2};
        const int h[3] = {kHeight, kHeight / 2, kHeight / 2};
        for (int i = 0; i < 3; ++i) {
            gl_->glActiveTexture(GL_TEXTURE0 + i);
            gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w[i], h[i], format_, GL_UNSIGNED_BYTE, p.planes[i]);
        }
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        switch (target_) {
        case Target::Framebuffer:
            gl_->glFinish();
            break;
        case Target::Window:
            context_.swapBuffers(surface_);
            break;
        case Target::ComposedWindow:
            compose();
            context_.swapBuffers(surface_);
            fbo_->bind();
            program_->bind();
            break;
        }
    }

    void makeCurrent() {
        context_.makeCurrent(surface_);
        if (fbo_) fbo_->bind();
        if (program_) program_->bind();
    }
    QString renderer() {
        makeCurrent();
        return QString::fromLatin1(reinterpret_cast<const char*>(gl_->glGetString(GL_RENDERER)));
    }
    const QString& error() const { return error_; }

private:
    void setFilter(GLint filter) {
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }

    // Units 3 and 4 hold the picture's framebuffer and the backing store;
    // the picture's draw never samples them.
    bool setUpComposition() {
        store_ = QImage(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
        store_.fill(Qt::darkGray);
        gl_->glActiveTexture(GL_TEXTURE3);
        gl_->glBindTexture(GL_TEXTURE_2D, fbo_->texture());
        setFilter(GL_NEAREST);
        gl_->glGenTextures(1, &storeTexture_);
        gl_->glActiveTexture(GL_TEXTURE4);
        gl_->glBindTexture(GL_TEXTURE_2D, storeTexture_);
        setFilter(GL_NEAREST);
        gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl_->glActiveTexture(GL_TEXTURE0);
        compose_ = std::make_unique<QOpenGLShaderProgram>();
        compose_->addShaderFromSourceCode(QOpenGLShader::Vertex,
                                          "attribute vec2 p; attribute vec2 t; varying vec2 v;\n"
                                          "void main() { gl_Position = vec4(p, 0.0, 1.0); v = t; }\n");
        // The backing store is ARGB32 (BGRA in memory here): swizzled on the way.
        compose_->addShaderFromSourceCode(QOpenGLShader::Fragment,
                                          "#ifdef GL_ES\nprecision mediump float;\n#endif\n"
                                          "varying vec2 v; uniform sampler2D s; uniform bool swizzle;\n"
                                          "void main() { vec4 c = texture2D(s, v);\n"
                                          "  gl_FragColor = swizzle ? c.bgra : c; }\n");
        compose_->bindAttributeLocation("p", 0);
        compose_->bindAttributeLocation("t", 1);
        if (!compose_->link()) {
            error_ = compose_->log();
            return false;
        }
        program_->bind();
        fbo_->bind();
        return true;
    }

    void compose() {
        // The hole Qt's painting punches where the view lies, and the copy it
        // makes of the shared backing-store image before uploading it.
        store_.fill(Qt::transparent);
        QImage upload = store_;
        upload.detach();
        gl_->glActiveTexture(GL_TEXTURE4);
        gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                             upload.constBits());
        gl_->glActiveTexture(GL_TEXTURE0);
        QOpenGLFramebufferObject::bindDefault();
        gl_->glClearColor(0, 0, 0, 1);
        gl_->glClear(GL_COLOR_BUFFER_BIT);
        compose_->bind();
        compose_->setUniformValue("s", 3);
        compose_->setUniformValue("swizzle", false);
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_->glEnable(GL_BLEND);
        gl_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        compose_->setUniformValue("s", 4);
        compose_->setUniformValue("swizzle", true);
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_->glDisable(GL_BLEND);
    }

    QSurface* surface_ = nullptr;
    Target target_ = Target::Framebuffer;
    QOpenGLContext context_;
    QOpenGLFunctions* gl_ = nullptr;
    std::unique_ptr<QOpenGLFramebufferObject> fbo_;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    std::unique_ptr<QOpenGLShaderProgram> compose_;
    QImage store_;
    GLuint storeTexture_ = 0;
    QString error_;
    GLuint textures_[3] = {0, 0, 0};
    GLuint buffer_ = 0;
    GLint internal_ = 0;
    GLenum format_ = 0;
};

class ReferenceWindow : public QWindow {
public:
    ReferenceWindow() {
        setSurfaceType(QWindow::OpenGLSurface);
        setFlags(Qt::FramelessWindowHint);
        setGeometry(0, 0, kWidth, kHeight);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr,
                     "render_bench needs an X display; run it under Xvfb:\n"
                     "  xvfb-run -a -s \"-screen 0 1920x1200x24\" %s\n", argv[0]);
        return 2;
    }
    // Software OpenGL everywhere, so a run on a desktop with a GPU gives
    // figures comparable to Xvfb's.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QApplication app(argc, argv);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    if (screen.width() < kWidth || screen.height() < kHeight) {
        std::fprintf(stderr, "render_bench: the screen is %dx%d, smaller than %dx%d; start Xvfb with "
                             "-screen 0 1920x1200x24\n", screen.width(), screen.height(), kWidth, kHeight);
        return 2;
    }
    const std::vector<Picture> pictures = makePictures();

    BenchView view;
    view.setWindowFlags(Qt::FramelessWindowHint);
    view.setGeometry(0, 0, kWidth, kHeight);
    QString viewError;
    QObject::connect(&view, &media::veskVideoGenView::renderError, [&](const QString& m) { viewError = m; });
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
        std::fprintf(stderr, "render_bench: the view's window was not shown\n");
        return 1;
    }
    view.start();
    if (!viewError.isEmpty() || !view.isValid()) {
        std::fprintf(stderr, "render_bench: the view cannot draw: %s\n", qPrintable(viewError));
        return 1;
    }
    view.hide();

    QOffscreenSurface offscreenSurface;
    offscreenSurface.setFormat(view.format());
    offscreenSurface.create();
    Reference offscreen;
    ReferenceWindow window;
    window.setFormat(view.format());
    window.show();
    Reference onScreen;
    Reference composed;
    if (!QTest::qWaitForWindowExposed(&window) ||
        !offscreen.setUp(&offscreenSurface, Reference::Target::Framebuffer) ||
        !onScreen.setUp(&window, Reference::Target::Window) ||
        !composed.setUp(&window, Reference::Target::ComposedWindow)) {
        std::fprintf(stderr, "render_bench: the reference cannot draw: %s%s%s\n", qPrintable(offscreen.error()),
                     qPrintable(onScreen.error()), qPrintable(composed.error()));
        return 1;
    }
    std::printf("render_renderer: %s\n", qPrintable(onScreen.renderer()));
    window.hide();

    std::vector<double> client, clientUpload, ref, presented, refPresented, refComposed;
    int next = 0;
    auto picture = [&] { return pictures[size_t(next++ % kPictures)].view(); };
    QElapsedTimer t;
    auto ms = [&] { return double(t.nsecsElapsed()) / 1e6; };
    // Upload and draw: the view and the reference take turns picture by
    // picture, each going first every other time.
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return 1;
    for (int i = 0; i < kWarmUp + kPerRound * rounds; ++i) {
        const media::VideoPicture p = picture();
        const bool measured = i >= kWarmUp;
        auto runClient = [&] {
            t.start();
            view.setVideoFrame(p);
            const double upload = ms();
            view.drawNow();
            const double total = ms();
            if (measured) {
                client.push_back(total);
                clientUpload.push_back(upload);
            }
        };
        auto runReference = [&] {
            offscreen.makeCurrent();  // a program of its own would keep it current
            t.start();
            offscreen.draw(p);
            if (measured) ref.push_back(ms());
        };
        if (i % 2 == 0) {
            runClient();
            runReference();
        } else {
            runReference();
            runClient();
        }
    }

    // Presented: the view's draw into its own window and the swap, against
    // the reference drawing straight into a window, and composing as a
    // widget's OpenGL composition does. One window is shown at a time, so they take turns in short
    // batches; the first round of batches warms up.
    for (int batch = 0; batch < 1 + rounds * kPerRound / kBatch; ++batch) {
        view.show();
        if (!QTest::qWaitForWindowExposed(&view)) return 1;
        for (int i = 0; i < kBatch; ++i) {
            const media::VideoPicture p = picture();
            t.start();
            view.setVideoFrame(p);
            view.presentNow();
            if (batch > 0) presented.push_back(ms());
        }
        view.hide();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) return 1;
        for (Reference* reference : {&onScreen, &composed}) {
            std::vector<double>& out = reference == &onScreen ? refPresented : refComposed;
            reference->makeCurrent();
            for (int i = 0; i < kBatch; ++i) {
                const media::VideoPicture p = picture();
                t.start();
                reference->draw(p);
                if (batch > 0) out.push_back(ms());
            }
        }
        window.hide();
        QCoreApplication::processEvents();
    }

    const double c = median(client);
    const double r = median(ref);
    const double cp = median(presented);
    const double rp = median(refPresented);
    const double rc = median(refComposed);
    std::printf("render_pictures: %zu per path\n", client.size());
    std::printf("render_client_upload_ms: %.2f ms\n", median(clientUpload));
    std::printf("render_upload_draw_ms: %.2f ms\n", c);
    std::printf("render_reference_ms: %.2f ms\n", r);
    std::printf("render_ratio: %.3f x\n", r > 0 ? c / r : 0.0);
    std::printf("render_presented_ms: %.2f ms\n", cp);
    std::printf("render_reference_presented_ms: %.2f ms\n", rp);
    std::printf("render_presented_ratio: %.3f x\n", rp > 0 ? cp / rp : 0.0);
    std::printf("render_composed_reference_ms: %.2f ms\n", rc);
    std::printf("render_presented_vs_composed_ratio: %.3f x\n", rc > 0 ? cp / rc : 0.0);
    view.stop();
    return 0;
}
