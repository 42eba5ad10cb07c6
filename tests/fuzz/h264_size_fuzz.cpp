// Sequence parameter sets at the start of an access unit: the picture size
// reader must stay within the bytes and only call a size usable when the
// client can allocate and show it.
#include "media/H264SizeReader.h"
#include "media/VideoWire.h"

#include <cstdlib>
#include <vector>

using media::H264PictureSize;
using media::kMaxPictureSide;

namespace {

void check(const H264PictureSize& s) {
    if (!s.isSps && (s.usable || s.width || s.height)) std::abort();
    if (s.usable && (s.width < 1 || s.height < 1 || s.width > kMaxPictureSide || s.height > kMaxPictureSide ||
                     s.width * s.height < 4096))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As given, and behind a start code and parameter-set header so that every
    // input reaches the field reader. Exact-size copies let ASan see overreads.
    std::vector<uint8_t> exact(data, data + size);
    check(media::readH264PictureSize(exact.data(), exact.size()));

    std::vector<uint8_t> framed{0, 0, 0, 1, 0x67};
    framed.insert(framed.end(), data, data + size);
    const H264PictureSize s = media::readH264PictureSize(framed.data(), framed.size());
    if (!s.isSps) std::abort();
    check(s);
    return 0;
}
