#pragma once
// An H.264 Annex B file split into access units (libavcodec's H.264 parser
// finds the boundaries), loaded once and shared by every session. Each unit
// starts with a four-byte start code, and every unit holding an IDR picture
// starts with the SPS and PPS in force (copied in where the file had them
// only once), so that any key unit can begin a stream.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace streamer {

class AnnexBFile {
public:
    struct Unit {
        std::vector<uint8_t> bytes;
        bool key = false;  // holds an IDR picture
        int width = 0, height = 0;
    };

    static constexpr size_t kMaxFileSize = size_t(1) << 30;

    // nullptr with the reason in error.
    static std::shared_ptr<const AnnexBFile> load(const std::string& path, std::string& error);

    const std::vector<Unit>& units() const { return units_; }
    size_t keyUnits() const;

private:
    std::vector<Unit> units_;
};

} // namespace streamer
