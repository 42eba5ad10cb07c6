/*
 * Produces the synthetic desktop as H.264: each next call paints the current DesktopState snapshot
 * into a picture through DesktopPainter, encodes it, and optionally appends the raw picture to the
 * dump file. The encoder is built lazily at the painter's size, and resize drops it so the next
 * call builds a new one and starts with a key frame.
 */
#include "SyntheticSource.h"

#include "StreamerLog.h"
#include "StreamerOptions.h"

#include <cerrno>
#include <cstring>

namespace streamer {

SyntheticSource::SyntheticSource(const StreamerOptions& options, std::shared_ptr<DesktopState> input,
                                 const std::string& dumpPath)
    : options_(options), input_(std::move(input)), painter_(options.width, options.height) {
    if (!dumpPath.empty()) {
        // The "e" in the mode is the glibc flag for close-on-exec; when the file cannot be opened
        // the failure is only logged and frames go on without a dump.
        dump_ = fopen(dumpPath.c_str(), "we");
        if (!dump_) logf("cannot write %s: %s", dumpPath.c_str(), strerror(errno));
    }
}

SyntheticSource::~SyntheticSource() {
    if (dump_) fclose(dump_);
}

bool SyntheticSource::resize(int width, int height) {
    painter_ = DesktopPainter(width, height);
    encoder_.reset();
    forceKey_ = true;
    return true;
}

bool SyntheticSource::next(bool keyFrame, EncodedFrame& out) {
    if (!encoder_) {
        H264Encoder::Settings s;
        s.width = painter_.width();
        s.height = painter_.height();
        s.preset = options_.preset;
        s.crf = options_.crf;
        s.threads = options_.encoderThreads;
        s.slices = options_.slices;
        s.fps = options_.fps;
        std::string error;
        encoder_ = H264Encoder::create(s, error);
        if (!encoder_) {
            logf("encoder: %s", error.c_str());
            return false;
        }
        // A fresh encoder always begins with a key frame, whatever the caller asked for.
        forceKey_ = true;
    }
    painter_.paint(frame_, input_->snapshot(), picture_);
    if (!encoder_->encode(picture_.data(), keyFrame || forceKey_, out.bytes, out.key)) return false;
    // Cleared only after a successful encode, so a failed frame keeps the key frame request for
    // the next call.
    forceKey_ = false;
    out.width = painter_.width();
    out.height = painter_.height();
    if (dump_) {
        fwrite(picture_.data(), 1, picture_.size(), dump_);
        fflush(dump_);
    }
    // Counts only frames that encoded; the painter takes it as the session's frame number.
    ++frame_;
    return true;
}

} // namespace streamer
