#pragma once
// Where a decoder puts its pictures: one sink per shown display, made by the
// view that draws it. A decoder thread writes each picture straight into a
// buffer the sink lends it and goes on at once; it never waits for the main
// thread.

#include "media/VideoConnection.h"

#include <cstdint>

namespace media {

// A buffer of a sink lent to one decoder thread between acquire() and
// commit() or release(): planar 4:2:0, 8 bits, chroma planes of
// ((width + 1) / 2) x ((height + 1) / 2).
struct PictureBuffer {
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
    int slot = -1;  // the sink's own
};

class FrameSink {
public:
    virtual ~FrameSink() = default;

    // Any thread. Lends a free buffer laid out for width x height; false when
    // the sink takes no pictures (its view stopped or went away; the caller
    // then finds the display's sink again) or refuses the size. One buffer
    // is lent at a time: a second writer waits here until the first one
    // committed or released its buffer. The same thread must give it back.
    virtual bool acquire(int width, int height, PictureBuffer& buffer) = 0;
    // Publishes the picture written into the buffer as the newest one; the
    // stamps and colour come from info (its planes and size are not read).
    // False when the sink stopped meanwhile (the picture is dropped).
    virtual bool commit(PictureBuffer& buffer, const VideoPicture& info) = 0;
    // Gives the buffer back unpublished.
    virtual void release(PictureBuffer& buffer) = 0;

    // Copies a picture the caller holds into a lent buffer and publishes it.
    // Any thread; the planes are read during the call only.
    bool pushPicture(const VideoPicture& picture);
};

// Copies the planes of picture (strides as given) into buffer (same size).
void copyPlanes(const VideoPicture& picture, const PictureBuffer& buffer);

} // namespace media
