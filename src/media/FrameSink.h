#pragma once
// Where a decoder puts its pictures: one sink per shown display, made by the
// view that draws it. A decoder thread pushes each picture and goes on at
// once; it never waits for the main thread.

#include "media/VideoConnection.h"

namespace media {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Any thread. The picture's planes are read during the call only. False
    // when the sink takes no pictures (its view stopped or went away): the
    // caller then finds the display's sink again.
    virtual bool pushPicture(const VideoPicture& picture) = 0;
};

} // namespace media
