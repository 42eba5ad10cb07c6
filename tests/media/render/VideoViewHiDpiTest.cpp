// The video view on a screen with two device pixels per point: the
// framebuffer, the picture's viewport and the cursor in device pixels, the
// layout and the pointer mapping in points.
#include "I420Pattern.h"
#include "ViewFixture.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstdlib>

using namespace media;
using namespace rendertest;

namespace {

// Before main() creates the application, which reads it once.
const bool kScaled = [] {
    setenv("QT_SCALE_FACTOR", "2", 1);
    return true;
}();

class VideoViewHiDpi : public ViewFixture {};

TEST_F(VideoViewHiDpi, FitAndTurnedPicturesFillTheirDevicePixels) {
    ASSERT_TRUE(kScaled);
    show(QSize(400, 250));
    ASSERT_EQ(view->devicePixelRatioF(), 2.0);
    const I420Pattern p(320, 240, 40, 2);
    for (int rotation : {0, 270}) {
        SCOPED_TRACE(rotation);
        view->setRotation(rotation);
        view->setVideoFrame(p.picture());
        const QImage img = view->grabFramebuffer();
        ASSERT_EQ(img.size(), QSize(800, 500));
        EXPECT_EQ(view->currentLayout().framebuffer, QSize(800, 500));
        EXPECT_GT(expectDrawn(p, img), 1000);
    }
    // Unturned, 320 x 240 fitted into 400 x 250: 333.3 points wide, bars of
    // 33.3 points = 66.7 device pixels on each side.
    view->setRotation(0);
    view->setVideoFrame(p.picture());
    const QImage img = view->grabFramebuffer();
    EXPECT_EQ(view->currentLayout().viewport, QRect(67, 0, 666, 500));
    EXPECT_TRUE(closeTo(img.pixelColor(65, 200), Qt::black));
    EXPECT_TRUE(closeTo(img.pixelColor(72, 200), expectedRgb(p.colourAt({2, 96}))));
}

TEST_F(VideoViewHiDpi, OriginalSizeIsOneRemotePixelPerPoint) {
    show(QSize(400, 300));
    view->setScaled(false);
    const I420Pattern p(200, 160, 20, 4);
    view->setVideoFrame(p.picture());
    const QImage img = view->grabFramebuffer();
    EXPECT_EQ(view->videoOffset(), QPointF(100, 70));
    EXPECT_EQ(view->currentLayout().viewport, QRect(200, 140, 400, 320));
    EXPECT_EQ(view->getRealPoint({110, 80}), QPointF(10, 10));
    EXPECT_GT(expectDrawn(p, img), 1000);

    // The cursor is sized in points: a 16 x 16 image covers 32 x 32 pixels.
    QImage cursor(16, 16, QImage::Format_ARGB32_Premultiplied);
    cursor.fill(Qt::white);
    view->setServerCursor(cursor, QPoint(0, 0));
    view->setCursorPosition(QPointF(50, 50));
    view->setRemoteCursorShown(true);
    const QImage withCursor = view->grabFramebuffer();
    const QPoint at = ((view->viewPointForRemote({50, 50})) * 2).toPoint();
    EXPECT_TRUE(closeTo(withCursor.pixelColor(at + QPoint(1, 1)), Qt::white));
    EXPECT_TRUE(closeTo(withCursor.pixelColor(at + QPoint(30, 30)), Qt::white));
    EXPECT_FALSE(closeTo(withCursor.pixelColor(at + QPoint(34, 10)), Qt::white));
}

} // namespace
