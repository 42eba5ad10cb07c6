#pragma once
// Where the remote picture lies in the video view, and how a point of the view
// maps to a pixel of the remote screen and back. No OpenGL here: the view, the
// pointer code and the tests share these functions.
//
// Coordinates: view points have their origin at the view's top-left corner
// (Qt's widget coordinates, device-independent); remote points are pixels of
// the remote picture with the origin at its top-left. The GL viewport is in
// device pixels with its origin at the framebuffer's bottom-left, as GL wants.
//
// Rotation turns the picture counter-clockwise on the screen: at 90 degrees
// the picture's top edge runs down the left side of the view.

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

namespace media {

// 0, 90, 180 or 270; any multiple of 90 (negative too) is folded into that
// range, anything else rounds to the nearest quarter turn.
int normalizeRotation(int degrees);

// The picture's extent on the screen once turned: sides swap at 90 and 270.
QSizeF rotatedSize(const QSizeF& picture, int rotation);

// Fit with the aspect ratio kept and black bars: the part of bounds that shows
// a picture of the given size, centred on the axis that has room to spare.
// An empty picture gets the whole bounds.
QRectF calcRect(const QRectF& bounds, const QSizeF& picture);

struct ViewLayoutInput {
    QSizeF viewSize;       // the view, in points
    QSizeF origSize;       // the remote picture; one remote pixel is one point at original size
    int rotation = 0;
    bool scaled = true;    // fit with bars; false: original size
    QPointF scroll;        // original size: the view's top-left inside the turned picture
    qreal devicePixelRatio = 1.0;
};

struct ViewLayout {
    // The turned picture in view points. At original size it may reach beyond
    // the view (the part outside is scrolled away).
    QRectF pictureRect;
    // Original size in a view larger than the picture: the bars left and
    // above it (half the spare room, whole points). Zero when scaled.
    QPointF videoOffset;
    // The scroll position actually used, clamped to the picture.
    QPointF scroll;
    // The framebuffer and the picture's viewport in device pixels; the
    // viewport's y counts from the framebuffer's bottom.
    QSize framebuffer;
    QRect viewport;
};

// How far the view can scroll over a turned picture of that size.
QSizeF maxScroll(const QSizeF& viewSize, const QSizeF& turnedPicture);

ViewLayout computeViewLayout(const ViewLayoutInput& in);

// A view point to the remote pixel under it (fractional; the pointer code
// truncates). Points off the picture map outside [0, origSize).
QPointF mapViewToRemote(const QRectF& pictureRect, const QSizeF& origSize, int rotation,
                        const QPointF& viewPoint);
// The inverse: where a remote point appears in the view.
QPointF mapRemoteToView(const QRectF& pictureRect, const QSizeF& origSize, int rotation,
                        const QPointF& remotePoint);

} // namespace media
