/*
 * Wraps one libx264 context with a reusable frame and packet. create configures and opens the
 * context, returning null with a reason on any failure. encode then turns one picture per call
 * into one access unit, with timestamps counting up from zero.
 */
#include "H264Encoder.h"

#include "StreamerLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace streamer {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

std::unique_ptr<H264Encoder> H264Encoder::create(const Settings& s, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        error = "this libavcodec has no libx264 encoder";
        return nullptr;
    }
    // Held by unique_ptr from here on, so every early return frees whatever was allocated through
    // the destructor.
    std::unique_ptr<H264Encoder> e(new H264Encoder);
    e->ctx_ = avcodec_alloc_context3(codec);
    e->frame_ = av_frame_alloc();
    e->packet_ = av_packet_alloc();
    if (!e->ctx_ || !e->frame_ || !e->packet_) {
        error = "out of memory";
        return nullptr;
    }
    AVCodecContext* c = e->ctx_;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // A frame rate of zero or below falls back to 30.
    c->time_base = AVRational{1, s.fps > 0 ? s.fps : 30};
    c->framerate = AVRational{s.fps > 0 ? s.fps : 30, 1};
    c->max_b_frames = 0;
    // A GOP of 2^30 frames means no periodic key frame in practice; key frames come only from
    // encode's keyFrame flag.
    c->gop_size = 1 << 30;  // key frames on request only
    c->thread_count = s.threads;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    av_opt_set(c->priv_data, "preset", s.preset.c_str(), 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_double(c->priv_data, "crf", s.crf, 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    // With slices=4 this gives "slices=4:repeat-headers=1:...". repeat-headers puts SPS and PPS
    // before each key frame, and scenecut=0 stops unrequested key frames.
    const std::string params = "slices=" + std::to_string(s.slices) +
                               ":repeat-headers=1:annexb=1:scenecut=0:bframes=0:sliced-threads=0:rc-lookahead=0";
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    const int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) {
        error = "cannot open libx264: " + avError(r);
        return nullptr;
    }
    e->frame_->format = AV_PIX_FMT_YUV420P;
    e->frame_->width = s.width;
    e->frame_->height = s.height;
    e->frame_->color_range = AVCOL_RANGE_MPEG;
    e->frame_->colorspace = AVCOL_SPC_SMPTE170M;
    return e;
}

H264Encoder::~H264Encoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool H264Encoder::encode(const uint8_t* i420, bool keyFrame, std::vector<uint8_t>& out, bool& isKey) {
    const int w = ctx_->width, h = ctx_->height;
    // The frame only points into the caller's picture; x264 copies it in.
    frame_->data[0] = const_cast<uint8_t*>(i420);
    // The planes lie back to back: for 1280x720, U starts at byte 921600 and V at byte 1152000.
    frame_->data[1] = frame_->data[0] + w * h;
    frame_->data[2] = frame_->data[1] + (w / 2) * (h / 2);
    frame_->linesize[0] = w;
    frame_->linesize[1] = w / 2;
    frame_->linesize[2] = w / 2;
    frame_->pts = pts_++;
    frame_->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->key_frame = keyFrame ? 1 : 0;
    int r = avcodec_send_frame(ctx_, frame_);
    if (r < 0) {
        logf("encoder: send_frame: %s", avError(r).c_str());
        return false;
    }
    // One receive per send works because zero-latency tuning without B-frames emits the packet at
    // once. Any other result counts as failure.
    r = avcodec_receive_packet(ctx_, packet_);
    if (r < 0) {
        logf("encoder: no access unit for the picture: %s", avError(r).c_str());
        return false;
    }
    out.clear();
    // The client expects a four-byte start code in front of every frame.
    if (packet_->size >= 3 && packet_->data[0] == 0 && packet_->data[1] == 0 && packet_->data[2] == 1) out.push_back(0);
    out.insert(out.end(), packet_->data, packet_->data + packet_->size);
    isKey = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_);
    return true;
}

} // namespace streamer
