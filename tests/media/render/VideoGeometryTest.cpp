// Where the picture lies in the view (fit with bars, original size with
// scrolling, quarter turns, device pixel ratios) and the mapping between view
// points and remote pixels.
#include "media/render/VideoGeometry.h"

#include <gtest/gtest.h>

#include <QString>

using namespace media;

namespace {

QString text(const QRectF& r) {
    return QString("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString text(const QRect& r) {
    return QString("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

void expectNear(const QPointF& actual, const QPointF& expected, const char* what) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-9) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1e-9) << what;
}

} // namespace

TEST(VideoGeometry, FitKeepsTheAspectRatioWithCentredBars) {
    struct Case {
        QRectF bounds;
        QSizeF picture;
        QRectF expected;
    } cases[] = {
        // Bars above and below.
        {{0, 0, 1000, 1000}, {1280, 720}, {0, 218.75, 1000, 562.5}},
        // Bars left and right.
        {{0, 0, 1000, 400}, {800, 400}, {100, 0, 800, 400}},
        // Same aspect ratio: the bounds exactly.
        {{0, 0, 960, 540}, {1920, 1080}, {0, 0, 960, 540}},
        // Bounds not at the origin keep their origin.
        {{10, 20, 400, 400}, {200, 100}, {10, 120, 400, 200}},
        // No picture yet.
        {{0, 0, 300, 200}, {0, 0}, {0, 0, 300, 200}},
    };
    for (const Case& c : cases) {
        const QRectF r = calcRect(c.bounds, c.picture);
        EXPECT_EQ(r, c.expected) << text(c.bounds).toStdString() << " got " << text(r).toStdString();
    }
}

TEST(VideoGeometry, RotationIsFoldedIntoQuarterTurns) {
    const std::pair<int, int> cases[] = {{0, 0}, {90, 90}, {180, 180}, {270, 270}, {360, 0},
                                         {450, 90}, {-90, 270}, {-180, 180}, {44, 0}, {46, 90}};
    for (auto [in, out] : cases) EXPECT_EQ(normalizeRotation(in), out) << in;
    EXPECT_EQ(rotatedSize(QSizeF(1280, 720), 90), QSizeF(720, 1280));
    EXPECT_EQ(rotatedSize(QSizeF(1280, 720), -180), QSizeF(1280, 720));
}

TEST(VideoGeometry, LayoutTable) {
    struct Case {
        const char* name;
        ViewLayoutInput in;
        QRectF picture;
        QPointF offset;
        QPointF scroll;
        QSize framebuffer;
        QRect viewport;  // GL: y from the bottom
    } cases[] = {
        {"fit, bars above and below",
         {{1000, 1000}, {1280, 720}, 0, true, {}, 1.0},
         {0, 218.75, 1000, 562.5}, {}, {}, {1000, 1000}, {0, 219, 1000, 562}},
        {"fit, DPR 2, whole view",
         {{800, 600}, {800, 600}, 0, true, {}, 2.0},
         {0, 0, 800, 600}, {}, {}, {1600, 1200}, {0, 0, 1600, 1200}},
        {"fit, DPR 2, bars left and right",
         {{1000, 500}, {800, 600}, 0, true, {}, 2.0},
         {166.66666666666669, 0, 666.66666666666663, 500}, {}, {}, {2000, 1000}, {333, 0, 1334, 1000}},
        {"fit, quarter turn swaps the sides",
         {{1000, 1000}, {1280, 720}, 90, true, {}, 1.0},
         {218.75, 0, 562.5, 1000}, {}, {}, {1000, 1000}, {219, 0, 562, 1000}},
        {"fit, half turn keeps them",
         {{1000, 1000}, {1280, 720}, 180, true, {}, 1.0},
         {0, 218.75, 1000, 562.5}, {}, {}, {1000, 1000}, {0, 219, 1000, 562}},
        {"fit, odd sizes, three quarters, DPR 2",
         {{801, 601}, {1366, 767}, 270, true, {}, 2.0},
         {231.7712298682284, 0, 337.4575402635432, 601}, {}, {}, {1602, 1202}, {464, 0, 674, 1202}},
        {"original, view larger: centred",
         {{1000, 800}, {640, 480}, 0, false, {}, 1.0},
         {180, 160, 640, 480}, {180, 160}, {}, {1000, 800}, {180, 160, 640, 480}},
        {"original, odd spare room: whole points",
         {{641, 481}, {320, 240}, 0, false, {}, 1.0},
         {160, 120, 320, 240}, {160, 120}, {}, {641, 481}, {160, 121, 320, 240}},
        {"original, scrolled",
         {{640, 480}, {1920, 1080}, 0, false, {100, 50}, 1.0},
         {-100, -50, 1920, 1080}, {}, {100, 50}, {640, 480}, {-100, -550, 1920, 1080}},
        {"original, scroll clamped to the picture",
         {{640, 480}, {1920, 1080}, 0, false, {5000, -10}, 1.0},
         {-1280, 0, 1920, 1080}, {}, {1280, 0}, {640, 480}, {-1280, -600, 1920, 1080}},
        {"original, wider view than picture, taller picture",
         {{1000, 500}, {800, 600}, 0, false, {30, 70}, 1.0},
         {100, -70, 800, 600}, {100, 0}, {0, 70}, {1000, 500}, {100, -30, 800, 600}},
        {"original, quarter turn, DPR 2",
         {{700, 500}, {400, 300}, 90, false, {}, 2.0},
         {200, 50, 300, 400}, {200, 50}, {}, {1400, 1000}, {400, 100, 600, 800}},
        {"original, DPR 2: one remote pixel per point",
         {{400, 300}, {400, 300}, 0, false, {}, 2.0},
         {0, 0, 400, 300}, {}, {}, {800, 600}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ViewLayout l = computeViewLayout(c.in);
        EXPECT_NEAR(l.pictureRect.x(), c.picture.x(), 1e-9) << text(l.pictureRect).toStdString();
        EXPECT_NEAR(l.pictureRect.y(), c.picture.y(), 1e-9) << text(l.pictureRect).toStdString();
        EXPECT_NEAR(l.pictureRect.width(), c.picture.width(), 1e-9) << text(l.pictureRect).toStdString();
        EXPECT_NEAR(l.pictureRect.height(), c.picture.height(), 1e-9) << text(l.pictureRect).toStdString();
        EXPECT_EQ(l.videoOffset, c.offset);
        EXPECT_EQ(l.scroll, c.scroll);
        EXPECT_EQ(l.framebuffer, c.framebuffer);
        EXPECT_EQ(l.viewport, c.viewport) << text(l.viewport).toStdString();
    }
}

TEST(VideoGeometry, AdjacentViewportsLeaveNoGap) {
    // The picture's viewport and the bars must tile the framebuffer at any
    // fractional position: the edges round one by one.
    for (double dpr : {1.0, 1.25, 1.5, 2.0}) {
        for (int w = 500; w < 520; ++w) {
            const ViewLayout l = computeViewLayout({{double(w), 400}, {768, 1366}, 0, true, {}, dpr});
            const int leftBar = l.viewport.x();
            const int rightBar = l.framebuffer.width() - (l.viewport.x() + l.viewport.width());
            EXPECT_LE(std::abs(leftBar - rightBar), 1) << w << " @ " << dpr;
            EXPECT_EQ(l.viewport.height(), l.framebuffer.height()) << w << " @ " << dpr;
        }
    }
}

TEST(VideoGeometry, ViewPointsMapToRemotePixelsForEveryTurn) {
    // A 400 x 300 picture shown in the rectangle (10, 20) .. (310, 420) when
    // turned a quarter (the sides swap), else in (10, 20) .. (410, 320).
    const QSizeF orig(400, 300);
    struct Corner {
        QPointF view;
        QPointF remote;
    };
    struct Case {
        int rotation;
        QRectF rect;
        Corner corners[4];
    } cases[] = {
        {0, {10, 20, 400, 300}, {{{10, 20}, {0, 0}}, {{410, 20}, {400, 0}}, {{10, 320}, {0, 300}}, {{410, 320}, {400, 300}}}},
        // Counter-clockwise: the picture's top edge runs down the left side.
        {90, {10, 20, 300, 400}, {{{10, 20}, {400, 0}}, {{10, 420}, {0, 0}}, {{310, 20}, {400, 300}}, {{310, 420}, {0, 300}}}},
        {180, {10, 20, 400, 300}, {{{10, 20}, {400, 300}}, {{410, 320}, {0, 0}}, {{410, 20}, {0, 300}}, {{10, 320}, {400, 0}}}},
        {270, {10, 20, 300, 400}, {{{10, 20}, {0, 300}}, {{310, 20}, {0, 0}}, {{10, 420}, {400, 300}}, {{310, 420}, {400, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        for (const Corner& k : c.corners) {
            expectNear(mapViewToRemote(c.rect, orig, c.rotation, k.view), k.remote, "view to remote");
            expectNear(mapRemoteToView(c.rect, orig, c.rotation, k.remote), k.view, "remote to view");
        }
        // The centre stays the centre; a point off the picture maps off it.
        expectNear(mapViewToRemote(c.rect, orig, c.rotation, c.rect.center()), QPointF(200, 150), "centre");
        const QPointF off = mapViewToRemote(c.rect, orig, c.rotation, c.rect.topLeft() - QPointF(5, 5));
        EXPECT_FALSE(QRectF(0, 0, 400, 300).contains(off));
        // Round trip for points inside.
        for (double fx : {0.1, 0.37, 0.8})
            for (double fy : {0.05, 0.5, 0.93}) {
                const QPointF v(c.rect.x() + fx * c.rect.width(), c.rect.y() + fy * c.rect.height());
                expectNear(mapRemoteToView(c.rect, orig, c.rotation, mapViewToRemote(c.rect, orig, c.rotation, v)), v,
                           "round trip");
            }
    }
}

TEST(VideoGeometry, PointerMappingThroughTheLayout) {
    // Fit: 1920 x 1080 shown at half size below a 100-point bar; the middle of
    // the shown picture is the middle of the remote screen.
    ViewLayout l = computeViewLayout({{960, 740}, {1920, 1080}, 0, true, {}, 1.0});
    EXPECT_EQ(l.pictureRect, QRectF(0, 100, 960, 540));
    expectNear(mapViewToRemote(l.pictureRect, {1920, 1080}, 0, {480, 370}), QPointF(960, 540), "fit centre");
    // Original size, no scrolling: one point, one remote pixel.
    l = computeViewLayout({{1920, 1080}, {1920, 1080}, 0, false, {}, 2.0});
    expectNear(mapViewToRemote(l.pictureRect, {1920, 1080}, 0, {10, 10}), QPointF(10, 10), "original");
    // Original size, scrolled: the view's corner is the scroll position.
    l = computeViewLayout({{640, 480}, {1920, 1080}, 0, false, {300, 200}, 1.0});
    expectNear(mapViewToRemote(l.pictureRect, {1920, 1080}, 0, {0, 0}), QPointF(300, 200), "scrolled");
    // Original size, turned a quarter and scrolled: the view's top-left shows
    // the remote screen's right edge.
    l = computeViewLayout({{640, 480}, {1920, 1080}, 90, false, {100, 0}, 1.0});
    expectNear(mapViewToRemote(l.pictureRect, {1920, 1080}, 90, {0, 0}), QPointF(1920, 100), "turned");
    // Device pixels do not change view-point mapping.
    const ViewLayout a = computeViewLayout({{800, 600}, {1280, 720}, 270, true, {}, 1.0});
    const ViewLayout b = computeViewLayout({{800, 600}, {1280, 720}, 270, true, {}, 2.0});
    EXPECT_EQ(a.pictureRect, b.pictureRect);
}
