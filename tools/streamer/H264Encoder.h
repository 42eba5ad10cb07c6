#pragma once
// libx264 through libavcodec, set up the way a screen streamer wants it:
// zero-latency tuning (one access unit out per picture in), no B-frames,
// several slices per picture, SPS and PPS in front of every key frame, Annex
// B start codes, and key frames only when asked for (no periodic or
// scene-cut ones), so that a test can tell which token caused which key frame.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace streamer {

class H264Encoder {
public:
    struct Settings {
        int width = 0, height = 0;
        std::string preset = "ultrafast";
        int crf = 23;
        int threads = 1;
        int slices = 4;
        int fps = 30;  // rate-control hint only
    };

    // nullptr with the reason in error.
    static std::unique_ptr<H264Encoder> create(const Settings& settings, std::string& error);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one tightly packed I420 picture of the encoder's size into one
    // access unit that begins with a four-byte start code.
    bool encode(const uint8_t* i420, bool keyFrame, std::vector<uint8_t>& out, bool& isKey);

private:
    H264Encoder() = default;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t pts_ = 0;
};

} // namespace streamer
