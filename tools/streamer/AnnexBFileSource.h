#pragma once
// A session's position in a shared AnnexBFile: unit after unit, looping. A
// key-frame request moves on to the next unit holding an IDR picture.

#include "AnnexBFile.h"
#include "VideoSource.h"

#include <memory>

namespace streamer {

class AnnexBFileSource : public VideoSource {
public:
    explicit AnnexBFileSource(std::shared_ptr<const AnnexBFile> file);

    bool next(bool keyFrame, EncodedFrame& out) override;
    bool resize(int, int) override { return false; }

private:
    std::shared_ptr<const AnnexBFile> file_;
    size_t position_ = 0;
};

} // namespace streamer
