#pragma once
// The synthetic desktop, painted and encoded picture by picture. Optionally
// writes every source picture as raw I420 to a file, so that a test can
// compare what the client shows with what was sent.

#include "DesktopPainter.h"
#include "H264Encoder.h"
#include "VideoSource.h"

#include <cstdio>
#include <memory>
#include <string>

namespace streamer {

struct StreamerOptions;

class SyntheticSource : public VideoSource {
public:
    SyntheticSource(const StreamerOptions& options, std::shared_ptr<DesktopState> input, const std::string& dumpPath);
    ~SyntheticSource() override;
    SyntheticSource(const SyntheticSource&) = delete;
    SyntheticSource& operator=(const SyntheticSource&) = delete;

    bool next(bool keyFrame, EncodedFrame& out) override;
    bool resize(int width, int height) override;

private:
    const StreamerOptions& options_;
    std::shared_ptr<DesktopState> input_;
    DesktopPainter painter_;
    std::unique_ptr<H264Encoder> encoder_;
    std::vector<uint8_t> picture_;
    uint64_t frame_ = 0;
    bool forceKey_ = true;
    FILE* dump_ = nullptr;
};

} // namespace streamer
