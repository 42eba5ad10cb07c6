// The video view in a real window (X display, Mesa's software OpenGL): known
// colour blocks drawn and read back from the framebuffer in fit and original
// size, turned, after size changes, with the streamer's cursor, and a shader
// that does not build shown to the user; pictures on the screen and in grabs
// of the view, and input on the window the view draws into reaching the view.
#include "I420Pattern.h"
#include "ViewFixture.h"

#include "media/render/shaderLoader.h"
#include "media/render/veskVideoGenView.h"
#include "platform/NotificationCenter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QWheelEvent>

#include <vector>

using namespace media;
using namespace rendertest;

namespace {

class VideoView : public ViewFixture {};

TEST_F(VideoView, FitModeDrawsThePictureWithBlackBars) {
    EXPECT_TRUE(veskVideoGenView::isOpenGLAvailable());
    show(QSize(640, 400));
    const I420Pattern p(320, 240, 40);
    view->setVideoFrame(p.picture());
    const QImage img = view->grabFramebuffer();
    ASSERT_EQ(img.size(), QSize(640, 400));
    // 320 x 240 fitted into 640 x 400: 533.3 x 400, bars of 53.3 on each side.
    EXPECT_NEAR(view->currentRect().x(), 53.333, 0.01);
    EXPECT_TRUE(closeTo(sampleAt(img, {20, 200}), Qt::black));
    EXPECT_TRUE(closeTo(sampleAt(img, {620, 200}), Qt::black));
    // First picture after the start is in colour: the top-left block is red,
    // the top-right one dark grey, the bottom-left one (3 * 5) % 8 = 7 too.
    EXPECT_TRUE(closeTo(sampleAt(img, {70, 15}), expectedRgb(kPalette[0])));
    EXPECT_TRUE(closeTo(sampleAt(img, {570, 15}), expectedRgb(kPalette[7])));
    EXPECT_TRUE(closeTo(sampleAt(img, {100, 385}), expectedRgb(kPalette[7])));
    EXPECT_TRUE(closeTo(sampleAt(img, {150, 385}), expectedRgb(kPalette[0])));
    EXPECT_GT(expectDrawn(p, img), 300);
}

TEST_F(VideoView, OriginalSizeCentresOrScrollsOnePixelPerPoint) {
    show(QSize(640, 480));
    view->setScaled(false);
    const I420Pattern small(320, 240, 40, 1);
    view->setVideoFrame(small.picture());
    QImage img = view->grabFramebuffer();
    EXPECT_EQ(view->videoOffset(), QPointF(160, 120));
    EXPECT_TRUE(closeTo(sampleAt(img, {150, 240}), Qt::black));
    EXPECT_TRUE(closeTo(sampleAt(img, {320, 110}), Qt::black));
    // One pixel per point: two pixels either side of a block edge carry the
    // two blocks' colours (chroma is blended across the edge itself).
    EXPECT_TRUE(closeTo(sampleAt(img, {160 + 38, 130}), expectedRgb(small.colourAt({38, 10}))));
    EXPECT_TRUE(closeTo(sampleAt(img, {160 + 42, 130}), expectedRgb(small.colourAt({42, 10}))));
    EXPECT_GT(expectDrawn(small, img), 300);

    // Larger than the view: scrolled to (100, 50), the view's corner shows
    // remote (100, 50); scrolling beyond the picture stops at its edge.
    const I420Pattern big(800, 600, 40, 2);
    view->setVideoFrame(big.picture());
    view->setScrollOffset(QPointF(100, 50));
    img = view->grabFramebuffer();
    EXPECT_EQ(view->getRealPoint({0, 0}), QPointF(100, 50));
    EXPECT_TRUE(closeTo(sampleAt(img, {25, 25}), expectedRgb(big.colourAt({125, 75}))));
    EXPECT_GT(expectDrawn(big, img), 1000);
    view->setScrollOffset(QPointF(10000, 10000));
    EXPECT_EQ(view->scrollOffset(), QPointF(160, 120));
    img = view->grabFramebuffer();
    EXPECT_TRUE(closeTo(sampleAt(img, {630, 470}), expectedRgb(big.colourAt({790, 590}))));
    EXPECT_GT(expectDrawn(big, img), 1000);
}

TEST_F(VideoView, QuarterTurnsInBothModes) {
    show(QSize(640, 480));
    const I420Pattern p(320, 240, 40, 3);
    for (bool scaled : {true, false}) {
        for (int rotation : {90, 180, 270, 0}) {
            SCOPED_TRACE(testing::Message() << (scaled ? "fit " : "original ") << rotation);
            view->setScaled(scaled);
            view->setRotation(rotation);
            view->setVideoFrame(p.picture());
            const QImage img = view->grabFramebuffer();
            EXPECT_GT(expectDrawn(p, img), scaled ? 300 : 100);
        }
    }
    // Pinned without the mapping functions: turned a quarter counter-clockwise
    // and fitted (360 x 480 at x = 140), the picture's top-left block sits at
    // the bottom-left, its top-right block at the top-left.
    view->setScaled(true);
    view->setRotation(90);
    view->setVideoFrame(p.picture());
    const QImage img = view->grabFramebuffer();
    EXPECT_EQ(view->currentRect(), QRectF(140, 0, 360, 480));
    EXPECT_TRUE(closeTo(sampleAt(img, {160, 460}), expectedRgb(p.colourAt({5, 5}))));
    EXPECT_TRUE(closeTo(sampleAt(img, {160, 20}), expectedRgb(p.colourAt({315, 5}))));
    EXPECT_TRUE(closeTo(sampleAt(img, {480, 20}), expectedRgb(p.colourAt({315, 235}))));
    EXPECT_TRUE(closeTo(sampleAt(img, {100, 240}), Qt::black));
}

// A grey checkerboard of single pixels: the finest detail a picture has.
struct Checkerboard {
    static constexpr Yuv kDark{60, 128, 128};
    static constexpr Yuv kLight{200, 128, 128};
    Checkerboard(int w, int h) : w(w), h(h), y(size_t(w) * size_t(h)), uv(size_t(w / 2) * size_t(h / 2), 128) {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[size_t(r) * size_t(w) + size_t(c)] = ((r + c) % 2 ? kLight : kDark).y;
    }
    media::VideoPicture picture() const {
        media::VideoPicture p;
        p.planes[0] = y.data();
        p.planes[1] = p.planes[2] = uv.data();
        p.strides[0] = w;
        p.strides[1] = p.strides[2] = w / 2;
        p.width = w;
        p.height = h;
        return p;
    }
    int w, h;
    std::vector<uint8_t> y, uv;
};

// Shown pixel for pixel (in either mode, at any quarter turn), every device
// pixel carries exactly its own picture pixel; scaled, neighbouring pixels
// are interpolated, also after the view was pixel for pixel before.
TEST_F(VideoView, PixelForPixelIsExactAndScaledIsSmooth) {
    const Checkerboard board(320, 240);
    const QColor dark = expectedRgb(Checkerboard::kDark);
    const QColor light = expectedRgb(Checkerboard::kLight);
    show(QSize(320, 240));
    auto expectExact = [&](const char* what) {
        SCOPED_TRACE(what);
        QCoreApplication::processEvents();
        view->setVideoFrame(board.picture());
        const QImage img = view->grabFramebuffer();
        ASSERT_EQ(img.size(), view->size());
        int failed = 0;
        for (int iy = 0; iy < img.height(); ++iy)
            for (int ix = 0; ix < img.width(); ++ix) {
                const QPointF remote = view->getRealPoint(QPointF(ix + 0.5, iy + 0.5));
                const int parity = (int(std::floor(remote.x())) + int(std::floor(remote.y()))) % 2;
                const QColor want = parity ? light : dark;
                if (!closeTo(img.pixelColor(ix, iy), want, 3) && ++failed <= 5)
                    ADD_FAILURE() << "at (" << ix << ", " << iy << "): got "
                                  << img.pixelColor(ix, iy).name().toStdString() << ", want "
                                  << want.name().toStdString();
            }
        EXPECT_EQ(failed, 0);
    };
    auto expectSmooth = [&](const char* what) {
        SCOPED_TRACE(what);
        QCoreApplication::processEvents();
        view->setVideoFrame(board.picture());
        const QImage img = view->grabFramebuffer();
        // Magnified two times, a pixel mixes five parts of one neighbour
        // colour with three of the other: neither pure colour anywhere inside.
        const QRect inside = view->currentRect().toRect().adjusted(4, 4, -4, -4);
        int pure = 0;
        for (int iy = inside.top(); iy <= inside.bottom(); iy += 3)
            for (int ix = inside.left(); ix <= inside.right(); ix += 3) {
                const QColor got = img.pixelColor(ix, iy);
                if (closeTo(got, dark, 20) || closeTo(got, light, 20)) ++pure;
            }
        EXPECT_EQ(pure, 0);
    };

    expectExact("fit, same size");
    view->setScaled(false);
    expectExact("original size");
    view->setRotation(180);
    expectExact("original size, half turn");
    view->setScaled(true);
    view->resize(640, 480);
    expectSmooth("fit, magnified");
    view->resize(240, 320);
    view->setRotation(90);
    expectExact("fit, quarter turn, same size");
    view->resize(480, 640);
    expectSmooth("fit, quarter turn, magnified");
}

// Each picture is converted with its own range and matrix: a uniform picture
// of each case drawn and read back. Studio-range luma 226 is a light grey
// above full-range 226; the same YUV triple is another colour under BT.601
// than under BT.709.
TEST_F(VideoView, EachPictureIsDrawnWithItsOwnRangeAndMatrix) {
    struct Case {
        const char* name;
        Yuv yuv;
        bool fullRange;
        media::YuvMatrix matrix;
        QColor want;
    };
    const Case cases[] = {
        {"studio grey", {226, 128, 128}, false, media::YuvMatrix::Bt601, QColor(245, 245, 245)},
        {"full-range grey", {226, 128, 128}, true, media::YuvMatrix::Bt601, QColor(226, 226, 226)},
        {"full-range white", {255, 128, 128}, true, media::YuvMatrix::Bt709, QColor(255, 255, 255)},
        {"full-range BT.601 red", {76, 85, 255}, true, media::YuvMatrix::Bt601, QColor(255, 0, 0)},
        {"studio BT.709 green", {173, 42, 26}, false, media::YuvMatrix::Bt709, QColor(0, 255, 0)},
        {"the same triple as BT.601", {173, 42, 26}, false, media::YuvMatrix::Bt601, QColor(20, 255, 9)},
        {"studio grey again", {226, 128, 128}, false, media::YuvMatrix::Bt601, QColor(245, 245, 245)},
    };
    show(QSize(320, 240));
    const int w = 64, h = 48;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> y(size_t(w * h), c.yuv.y), u(size_t(w * h / 4), c.yuv.u),
            v(size_t(w * h / 4), c.yuv.v);
        media::VideoPicture p;
        p.planes[0] = y.data();
        p.planes[1] = u.data();
        p.planes[2] = v.data();
        p.strides[0] = w;
        p.strides[1] = p.strides[2] = w / 2;
        p.width = w;
        p.height = h;
        p.fullRange = c.fullRange;
        p.matrix = c.matrix;
        view->setVideoFrame(p);
        const QImage img = view->grabFramebuffer();
        const QColor got = sampleAt(img, {160, 120});
        EXPECT_TRUE(closeTo(got, c.want, 3)) << "got " << got.name().toStdString() << ", want "
                                             << c.want.name().toStdString();
    }
}

TEST_F(VideoView, SizeChangesRespecifyTexturesAndStillDraw) {
    show(QSize(640, 480));
    const I420Pattern first(320, 240, 40, 0);
    const I420Pattern second(480, 272, 32, 4, 24);   // rows wider than the picture
    const I420Pattern odd(321, 241, 40, 5, 15);      // odd sides, odd strides
    QSignalSpy sizes(view.get(), &veskVideoGenView::pictureSizeChanged);

    view->setVideoFrame(first.picture());
    const int specified = view->textureAllocations();
    for (int i = 0; i < 3; ++i) view->setVideoFrame(first.picture());
    EXPECT_EQ(view->textureAllocations(), specified) << "same size: contents replaced only";
    EXPECT_GT(expectDrawn(first, view->grabFramebuffer()), 300);

    for (const I420Pattern* p : {&second, &odd, &first}) {
        SCOPED_TRACE(testing::Message() << p->width() << " x " << p->height());
        const int before = view->textureAllocations();
        view->setVideoFrame(p->picture());
        view->setVideoFrame(p->picture());
        EXPECT_EQ(view->textureAllocations(), before + 1);
        EXPECT_EQ(view->textureWidth(), p->width());
        EXPECT_EQ(view->textureHeight(), p->height());
        EXPECT_GT(expectDrawn(*p, view->grabFramebuffer()), 300);
    }
    ASSERT_EQ(sizes.count(), 4);
    EXPECT_EQ(sizes.at(1).at(0).toSize(), QSize(480, 272));
}

TEST_F(VideoView, PausedOrStoppedViewsDropPictures) {
    show(QSize(320, 240));
    const I420Pattern a(320, 240, 40, 0);
    const I420Pattern b(320, 240, 40, 1);
    view->setVideoFrame(a.picture());
    view->setPause(true);
    view->setVideoFrame(b.picture());
    EXPECT_GT(expectDrawn(a, view->grabFramebuffer()), 300);
    view->setPause(false);
    view->setVideoFrame(b.picture());
    EXPECT_GT(expectDrawn(b, view->grabFramebuffer()), 300);

    view->stop();
    EXPECT_FALSE(view->isRunning());
    view->setVideoFrame(a.picture());
    EXPECT_TRUE(closeTo(sampleAt(view->grabFramebuffer(), {160, 120}), Qt::black));
    view->start();
    EXPECT_TRUE(closeTo(sampleAt(view->grabFramebuffer(), {160, 120}), Qt::black)) << "no stale picture";
    view->setVideoFrame(a.picture());
    EXPECT_GT(expectDrawn(a, view->grabFramebuffer()), 300);
}

TEST_F(VideoView, PicturesItCannotShowAreRefusedAndTheLastOneStays) {
    show(QSize(320, 240));
    const I420Pattern good(320, 240, 40, 6);
    view->setVideoFrame(good.picture());

    std::vector<media::VideoPicture> bad;
    media::VideoPicture p = good.picture();
    p.planes[2] = nullptr;
    bad.push_back(p);
    p = good.picture();
    p.width = p.height = 1;
    bad.push_back(p);
    p = good.picture();
    p.strides[0] = 100;  // shorter than a row
    bad.push_back(p);
    p = good.picture();
    p.strides[1] = 100;
    bad.push_back(p);
    p = good.picture();
    p.width = 100000;
    bad.push_back(p);
    for (const auto& b : bad) view->setVideoFrame(b);
    EXPECT_EQ(view->textureWidth(), 320);
    EXPECT_GT(expectDrawn(good, view->grabFramebuffer()), 300);
}

TEST_F(VideoView, PictureShownCarriesItsTimeStamp) {
    show(QSize(320, 240));
    QSignalSpy shown(view.get(), &veskVideoGenView::pictureShown);
    const I420Pattern p(320, 240, 40);
    media::VideoPicture pic = p.picture();
    pic.ts = 123456;
    pic.receivedAt = 42.5;
    view->setVideoFrame(pic);
    ASSERT_TRUE(testsupport::waitUntil([&] { return shown.count() > 0; }, 5000));
    EXPECT_EQ(shown.at(0).at(0).toUInt(), 123456u);
    EXPECT_EQ(shown.at(0).at(1).toDouble(), 42.5);
    // A repaint without a new picture announces nothing.
    view->grabFramebuffer();
    EXPECT_EQ(shown.count(), 1);
}

// A 16 x 16 cursor: the left half opaque white, the right half black at half
// coverage (premultiplied), so blending shows as the block colour halved.
QImage testCursor() {
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.fillRect(0, 0, 8, 16, QColor(255, 255, 255, 255));
    painter.fillRect(8, 0, 8, 16, QColor(0, 0, 0, 128));
    return img;
}

TEST_F(VideoView, ServerCursorIsBlendedOverThePictureAtItsHotSpot) {
    show(QSize(640, 480));
    view->setScaled(false);
    const I420Pattern p(320, 240, 40);
    view->setVideoFrame(p.picture());
    view->setServerCursor(testCursor(), QPoint(4, 4));
    view->setCursorPosition(QPointF(100, 100));   // block (2, 2)
    view->setRemoteCursorShown(true);
    EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor) << "the drawn cursor replaces the local one";
    ASSERT_NE(drawingWindow(), nullptr);
    EXPECT_EQ(drawingWindow()->cursor().shape(), Qt::BlankCursor) << "the pointer over the picture is on this window";

    const QPointF at = view->viewPointForRemote(QPointF(100, 100));
    const QColor block = expectedRgb(p.colourAt({100, 100}));
    const QColor half(block.red() * 127 / 255, block.green() * 127 / 255, block.blue() * 127 / 255);
    QImage img = view->grabFramebuffer();
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(-2, 2)), Qt::white));
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(-3.5, -3.5)), Qt::white)) << "hot spot";
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(8, 2)), half));
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(14, 2)), block)) << "beyond the image";
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(0, -6)), block)) << "above the image";

    // A Windows streamer's cursors are shown at 32 x 32 points.
    view->setServerType(veskVideoGenView::kWindowsServerType);
    view->setServerCursor(testCursor(), QPoint(4, 4));
    img = view->grabFramebuffer();
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(6, 6)), Qt::white));
    EXPECT_TRUE(closeTo(sampleAt(img, at + QPointF(12, 6)), half));

    // Hidden when the pointer leaves the picture; the local cursor returns.
    view->setRemoteCursorShown(false);
    EXPECT_NE(view->cursor().shape(), Qt::BlankCursor);
    EXPECT_NE(drawingWindow()->cursor().shape(), Qt::BlankCursor);
    EXPECT_TRUE(closeTo(sampleAt(view->grabFramebuffer(), at + QPointF(-2, 2)), block));
}

// The view presents each picture in its own window: what that window swapped
// is on the screen, and a grab of the view (as a window grabs its widgets)
// shows the picture too, not the empty widget under that window.
TEST_F(VideoView, PicturesReachTheScreenAndGrabsOfTheView) {
    show(QSize(640, 400));
    const I420Pattern p(320, 240, 40);
    QSignalSpy swapped(view.get(), &veskVideoGenView::frameSwapped);
    view->setVideoFrame(p.picture());
    ASSERT_TRUE(swapped.wait(10000)) << "the picture was never presented";
    const QPoint at = view->mapToGlobal(QPoint(0, 0));
    const QImage screen = view->screen()->grabWindow(0, at.x(), at.y(), 640, 400).toImage();
    EXPECT_GT(expectDrawn(p, screen), 300) << "on the screen";
    EXPECT_GT(expectDrawn(p, view->grab().toImage()), 300) << "in a grab of the view";
}

// Pointer, wheel, enter and leave and key events that land on the window the
// view draws into reach the view (and the event filters on it, where the
// session window's input handling sits) at the same position; that window
// never takes the keyboard focus from the view.
TEST_F(VideoView, InputOnItsDrawingWindowReachesTheView) {
    show(QSize(320, 240));
    QWindow* surface = drawingWindow();
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(surface->flags() & Qt::WindowDoesNotAcceptFocus);

    struct Seen {
        QEvent::Type type;
        QPointF position;
    };
    struct Recorder : QObject {
        std::vector<Seen> seen;
        bool eventFilter(QObject*, QEvent* e) override {
            if (auto* m = dynamic_cast<QSinglePointEvent*>(e)) seen.push_back({e->type(), m->position()});
            else if (e->type() == QEvent::Leave || e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease)
                seen.push_back({e->type(), {}});
            return false;
        }
    } recorder;
    view->installEventFilter(&recorder);

    const QPointF at(30, 40);
    const QPointF global = surface->mapToGlobal(at.toPoint());
    std::vector<std::unique_ptr<QEvent>> events;
    events.emplace_back(new QEnterEvent(at, at, global));
    events.emplace_back(new QMouseEvent(QEvent::MouseMove, at, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick})
        events.emplace_back(new QMouseEvent(t, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    events.emplace_back(new QWheelEvent(at, global, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                        Qt::NoScrollPhase, false));
    events.emplace_back(new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    events.emplace_back(new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    events.emplace_back(new QEvent(QEvent::Leave));
    for (const auto& e : events) {
        SCOPED_TRACE(int(e->type()));
        recorder.seen.clear();
        QCoreApplication::sendEvent(surface, e.get());
        ASSERT_EQ(recorder.seen.size(), 1u) << "the view did not get it";
        EXPECT_EQ(recorder.seen[0].type, e->type());
        if (dynamic_cast<QSinglePointEvent*>(e.get())) {
            EXPECT_EQ(recorder.seen[0].position, at);
        }
    }
    view->removeEventFilter(&recorder);
}

QByteArray png(const QImage& img) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

TEST_F(VideoView, CursorImagesArriveOnlyFromTheirOwnConnection) {
    show(QSize(320, 240));
    int mine = 0, other = 0;
    view->setIC(&mine, "K1");
    const QVariantMap info{{"cursorData", png(testCursor())}, {"cursorXHotspot", 3}, {"cursorYHotspot", 2}};
    auto& nc = platform::NotificationCenter::shared();

    nc.post("CHANGECURSORIMAGE", &other, info);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->hasServerCursor());

    nc.post("CHANGECURSORIMAGE", &mine, QVariantMap{{"cursorXHotspot", 3}});
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->hasServerCursor()) << "no image data: nothing happens";

    nc.post("CHANGECURSORIMAGE", &mine, info);
    ASSERT_TRUE(testsupport::waitUntil([&] { return view->hasServerCursor(); }, 5000));

    // Unreadable or oversized images leave the cursor as it is.
    view->reloadServerCursor({{"cursorData", QByteArray("not an image at all")}});
    view->reloadServerCursor({{"cursorData", png(QImage(1000, 20, QImage::Format_ARGB32))}});
    EXPECT_TRUE(view->hasServerCursor());

    // A view that is stopped drops the cursor.
    view->stop();
    EXPECT_FALSE(view->hasServerCursor());
    view->setIC(nullptr, QString());
}

// Shader sources in a folder of the test's own: the real vertex shader and a
// fragment shader that fails in the way the case names.
class ShaderFailure : public ViewFixture {
protected:
    void TearDown() override {
        shaderLoader::sharedShaderLoader().setSourceFolder(QString());
        ViewFixture::TearDown();
    }
    QString folderWith(const QByteArray* fragment) {
        const QString dir = testsupport::freshDir("shaders");
        QFile vsh(shaderLoader::defaultSourceFolder() + "/vesk.vsh");
        EXPECT_TRUE(vsh.open(QIODevice::ReadOnly));
        EXPECT_TRUE(testsupport::writeFile(dir + "/vesk.vsh", vsh.readAll()));
        if (fragment) {
            EXPECT_TRUE(testsupport::writeFile(dir + "/yuv420p.fsh", *fragment));
        }
        return dir;
    }
};

TEST_F(ShaderFailure, IsShownInTheViewAndSignalledNeverASilentBlackWindow) {
    const QByteArray notGlsl = "void main() { this is not a shader }\n";
    // Compiles (declarations only) but there is nothing to link to.
    const QByteArray noMain = "uniform sampler2D s_texture;\nfloat f(float v) { return v; }\n";
    struct Case {
        const char* name;
        const QByteArray* fragment;
        const char* reason;
    } cases[] = {
        {"missing source", nullptr, "cannot be read"},
        {"does not compile", &notGlsl, "fragment shader did not compile"},
        {"does not link", &noMain, "did not link"},
    };
    const I420Pattern p(320, 240, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shaderLoader::sharedShaderLoader().setSourceFolder(folderWith(c.fragment));
        view = std::make_unique<veskVideoGenView>();
        QSignalSpy errors(view.get(), &veskVideoGenView::renderError);
        show(QSize(320, 240));
        ASSERT_EQ(errors.count(), 1);
        EXPECT_TRUE(errors.at(0).at(0).toString().contains(c.reason)) << errors.at(0).at(0).toString().toStdString();
        EXPECT_EQ(view->errorText(), errors.at(0).at(0).toString());
        auto* label = view->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), view->errorText());
        EXPECT_EQ(label->geometry(), view->rect());

        // Pictures are still taken; nothing but black is drawn under the text.
        view->setVideoFrame(p.picture());
        EXPECT_EQ(view->textureWidth(), 320);
        EXPECT_TRUE(closeTo(sampleAt(view->grabFramebuffer(), {160, 120}), Qt::black));
        // The window as the user sees it carries the message.
        const QImage seen = view->grab().toImage();
        EXPECT_FALSE(closeTo(seen.pixelColor(seen.width() / 2, seen.height() / 2), Qt::black, 10));
    }

    // Sources put right: the next start builds the program and the text goes.
    shaderLoader::sharedShaderLoader().setSourceFolder(QString());
    view->stop();
    view->start();
    EXPECT_TRUE(view->errorText().isEmpty());
    EXPECT_FALSE(view->findChild<QLabel*>()->isVisible());
    view->setVideoFrame(p.picture());
    EXPECT_GT(expectDrawn(p, view->grabFramebuffer()), 300);
}

} // namespace
