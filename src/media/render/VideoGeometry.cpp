/*
 * Pure geometry for the video view: fitting or placing the turned picture, turning it into a GL
 * viewport, and mapping points between the view and the remote picture. computeViewLayout()
 * combines the rotation, fit and scroll helpers and then rounds each edge in device pixels. Both
 * mapping functions pass through fractions (u, v) of the picture rectangle, so for the same
 * rectangle, size and rotation each undoes the other.
 */
#include "media/render/VideoGeometry.h"

#include <algorithm>
#include <cmath>

namespace media {

namespace {

// Edges are rounded one by one rather than origin plus rounded size, so that
// adjacent rectangles never open a one-pixel gap between them.
int roundEdge(double v) { return int(std::floor(v + 0.5)); }

bool sideways(int rotation) { return rotation == 90 || rotation == 270; }

} // namespace

int normalizeRotation(int degrees) {
    // std::lround rounds halves away from zero, and % keeps the sign, hence the fix-up: -90 gives
    // -1, then 3, so 270; 45 gives 1, so 90.
    int quarter = int(std::lround(double(degrees) / 90.0)) % 4;
    if (quarter < 0) quarter += 4;
    return quarter * 90;
}

QSizeF rotatedSize(const QSizeF& picture, int rotation) {
    return sideways(normalizeRotation(rotation)) ? picture.transposed() : picture;
}

QRectF calcRect(const QRectF& bounds, const QSizeF& picture) {
    if (picture.width() <= 0 || picture.height() <= 0) return bounds;
    const double rx = bounds.width() / picture.width();
    const double ry = bounds.height() / picture.height();
    // The smaller ratio decides. Bounds of 1000x500 with a 1920x1080 picture give rx 0.52 and ry
    // 0.46, so the width is 1920*0.46 = 889 and the picture starts 55.6 points in.
    if (rx > ry) {
        const double width = picture.width() * ry;
        return QRectF(bounds.x() + (bounds.width() - width) / 2, bounds.y(), width, bounds.height());
    }
    if (rx < ry) {
        const double height = picture.height() * rx;
        return QRectF(bounds.x(), bounds.y() + (bounds.height() - height) / 2, bounds.width(), height);
    }
    return bounds;
}

QSizeF maxScroll(const QSizeF& viewSize, const QSizeF& turnedPicture) {
    return QSizeF(std::max(0.0, turnedPicture.width() - viewSize.width()),
                  std::max(0.0, turnedPicture.height() - viewSize.height()));
}

ViewLayout computeViewLayout(const ViewLayoutInput& in) {
    ViewLayout out;
    const int rotation = normalizeRotation(in.rotation);
    const QSizeF turned = rotatedSize(in.origSize, rotation);
    // A ratio that is zero or negative falls back to 1.
    const qreal dpr = in.devicePixelRatio > 0 ? in.devicePixelRatio : 1.0;

    if (in.scaled) {
        out.pictureRect = calcRect(QRectF(QPointF(0, 0), in.viewSize), turned);
    } else {
        const QSizeF room = maxScroll(in.viewSize, turned);
        out.scroll = QPointF(std::clamp(in.scroll.x(), 0.0, room.width()),
                             std::clamp(in.scroll.y(), 0.0, room.height()));
        // Floored so that a picture centred in a larger view starts on a whole point.
        out.videoOffset = QPointF(std::floor(std::max(0.0, in.viewSize.width() - turned.width()) / 2),
                                  std::floor(std::max(0.0, in.viewSize.height() - turned.height()) / 2));
        out.pictureRect = QRectF(out.videoOffset - out.scroll, turned);
    }

    out.framebuffer = QSize(roundEdge(in.viewSize.width() * dpr), roundEdge(in.viewSize.height() * dpr));
    const QRectF& r = out.pictureRect;
    const int left = roundEdge(r.left() * dpr);
    const int right = roundEdge(r.right() * dpr);
    const int top = roundEdge(r.top() * dpr);
    const int bottom = roundEdge(r.bottom() * dpr);
    // GL counts y from the bottom: a 1000-pixel framebuffer with top 100 and bottom 600 gives a
    // viewport y of 1000 - 600 = 400 and a height of 500.
    out.viewport = QRect(left, out.framebuffer.height() - bottom, right - left, bottom - top);
    return out;
}

QPointF mapViewToRemote(const QRectF& pictureRect, const QSizeF& origSize, int rotation,
                        const QPointF& viewPoint) {
    if (pictureRect.width() <= 0 || pictureRect.height() <= 0) return QPointF(0, 0);
    // u and v are the point's fractions across the turned picture, and each case undoes the turn.
    // At 90, the view's top-left (0, 0) becomes the remote (w, 0), the picture's top-right corner.
    const double u = (viewPoint.x() - pictureRect.x()) / pictureRect.width();
    const double v = (viewPoint.y() - pictureRect.y()) / pictureRect.height();
    const double w = origSize.width();
    const double h = origSize.height();
    switch (normalizeRotation(rotation)) {
    case 90: return QPointF((1 - v) * w, u * h);
    case 180: return QPointF((1 - u) * w, (1 - v) * h);
    case 270: return QPointF(v * w, (1 - u) * h);
    default: return QPointF(u * w, v * h);
    }
}

QPointF mapRemoteToView(const QRectF& pictureRect, const QSizeF& origSize, int rotation,
                        const QPointF& remotePoint) {
    if (origSize.width() <= 0 || origSize.height() <= 0) return pictureRect.topLeft();
    const double a = remotePoint.x() / origSize.width();
    const double b = remotePoint.y() / origSize.height();
    double u = a;
    double v = b;
    switch (normalizeRotation(rotation)) {
    // Each case inverts the matching case of mapViewToRemote: at 90, the remote (w, 0) gives a = 1
    // and b = 0, so u = 0 and v = 0, the picture's top-left.
    case 90: u = b; v = 1 - a; break;
    case 180: u = 1 - a; v = 1 - b; break;
    case 270: u = 1 - b; v = a; break;
    default: break;
    }
    return QPointF(pictureRect.x() + u * pictureRect.width(), pictureRect.y() + v * pictureRect.height());
}

} // namespace media
