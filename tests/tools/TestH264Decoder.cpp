/*
 * Wraps one libavcodec H.264 decoder that is opened single-threaded in low-delay mode. decode
 * feeds it one access unit and takes at most one picture, and width, height and at read that
 * picture until the next decode. Two free helpers inspect the start of raw access units without
 * decoding them.
 */
#include "tools/TestH264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace streamertest {

TestH264Decoder::TestH264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // With a single thread no frame threading holds pictures back, so the picture for a packet can
    // come out right after it is sent.
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

TestH264Decoder::~TestH264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool TestH264Decoder::decode(const std::vector<uint8_t>& au) {
    // libavcodec may read past the end of its input, so the copy carries zeroed padding that the
    // packet size below leaves out.
    std::vector<uint8_t> padded(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(au.begin(), au.end(), padded.begin());
    packet_->data = padded.data();
    packet_->size = int(au.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    // The packet does not own padded, which is destroyed on return, so its pointers are cleared
    // before that happens.
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0 && frame_->format == AV_PIX_FMT_YUV420P;
}

int TestH264Decoder::width() const { return frame_->width; }
int TestH264Decoder::height() const { return frame_->height; }

streamer::pattern::Yuv TestH264Decoder::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= frame_->width || y >= frame_->height) return {0, 0, 0};
    // The chroma planes have half the resolution of luma: at(5, 3) reads luma row 3 column 5 and
    // both chroma samples at row 1 column 2.
    return {frame_->data[0][y * frame_->linesize[0] + x], frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2],
            frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2]};
}

int firstNalType(const std::vector<uint8_t>& au) {
    if (au.size() < 5 || au[0] != 0 || au[1] != 0 || au[2] != 0 || au[3] != 1) return -1;
    // The low five bits of the NAL header byte: a header byte of 0x67 gives 7.
    return au[4] & 0x1F;
}

bool hasIdr(const std::vector<uint8_t>& au) {
    // Finds three-byte start codes anywhere, which also matches the last three bytes of a
    // four-byte start code.
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    return false;
}

} // namespace streamertest
