/*
 * Hands out the units of a shared AnnexBFile one per call, looping, while each source keeps its
 * own position.
 */
#include "AnnexBFileSource.h"

namespace streamer {

AnnexBFileSource::AnnexBFileSource(std::shared_ptr<const AnnexBFile> file) : file_(std::move(file)) {}

bool AnnexBFileSource::next(bool keyFrame, EncodedFrame& out) {
    const auto& units = file_->units();
    if (units.empty()) return false;
    // A key-frame request scans forward with wraparound; with keys at units 0 and 3 and position
    // 4, it lands on 0. If no unit is a key, the position stays where it is.
    if (keyFrame && !units[position_].key) {
        for (size_t step = 1; step < units.size(); ++step) {
            const size_t at = (position_ + step) % units.size();
            if (units[at].key) {
                position_ = at;
                break;
            }
        }
    }
    const AnnexBFile::Unit& u = units[position_];
    out.bytes = u.bytes;
    out.width = u.width;
    out.height = u.height;
    out.key = u.key;
    // The position advances past the unit just returned, wrapping to 0 after the last.
    position_ = (position_ + 1) % units.size();
    return true;
}

} // namespace streamer
