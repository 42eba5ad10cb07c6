#pragma once
// A video view in a top-level window of its own, and a check of a drawn
// frame against the pattern it was fed.

#include "I420Pattern.h"

#include "media/render/veskVideoGenView.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLWindow>
#include <QTest>

#include <cmath>
#include <memory>

namespace rendertest {

class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override { view = std::make_unique<media::veskVideoGenView>(); }
    void TearDown() override { view.reset(); }

    void show(const QSize& size) {
        view->resize(size);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        QCoreApplication::processEvents();
        view->start();
    }

    // The window the view draws into (the only OpenGL window of the test).
    static QWindow* drawingWindow() {
        for (QWindow* w : QGuiApplication::allWindows())
            if (qobject_cast<QOpenGLWindow*>(w)) return w;
        return nullptr;
    }

    // Walks the frame every few device pixels. Points well inside a block of
    // the picture must show that block's colour, points clearly off the
    // picture must be black. Returns how many points matched; mismatches fail
    // the test (the first few are printed).
    int expectDrawn(const I420Pattern& p, const QImage& img) {
        const double dpr = img.devicePixelRatio();
        const QRectF rect = view->currentRect();
        const double scale = rect.width() / view->contentSize().width() * dpr;  // device px per remote px
        const double margin = 2.5 + 2.0 / scale;
        int matched = 0, failed = 0;
        for (int iy = 0; iy < img.height(); iy += 5)
            for (int ix = 0; ix < img.width(); ix += 5) {
                const QPointF v((ix + 0.5) / dpr, (iy + 0.5) / dpr);
                QColor want;
                if (rect.adjusted(-2, -2, 2, 2).contains(v)) {
                    const QPointF remote = view->getRealPoint(v);
                    if (!p.wellInsideBlock(remote, margin)) continue;
                    want = expectedRgb(p.colourAt(remote));
                } else {
                    want = Qt::black;
                }
                const QColor got = img.pixelColor(ix, iy);
                if (closeTo(got, want)) {
                    ++matched;
                } else if (++failed <= 5) {
                    ADD_FAILURE() << "at view (" << v.x() << ", " << v.y() << ") remote ("
                                  << view->getRealPoint(v).x() << ", " << view->getRealPoint(v).y() << "): got "
                                  << got.name().toStdString() << ", want " << want.name().toStdString();
                }
            }
        EXPECT_EQ(failed, 0);
        return matched;
    }

    std::unique_ptr<media::veskVideoGenView> view;
};

} // namespace rendertest
