#include "media/veskVideoDecoder.h"

#include "diagnostics/ConnectionLog.h"
#include "media/FrameSink.h"
#include "media/H264SizeReader.h"
#include "media/KeyFrameBackoff.h"
#include "media/VideoWire.h"
#include "platform/SharedExtensions.h"
#include "platform/WorkerThread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace media {

namespace {

std::atomic<int> g_sliceThreads{0};

int effectiveSliceThreads() {
    int n = g_sliceThreads.load();
    if (n <= 0) n = int(std::thread::hardware_concurrency());
    return std::clamp(n, 1, 16);
}

// Length of the I420 layout for a W x H picture, chroma planes truncated.
uint32_t layoutLength(int64_t w, int64_t h) {
    return uint32_t(w * h + 2 * ((h * (w / 2)) / 2));
}

bool sideInRange(int64_t v) { return v > 0 && v <= kMaxPictureSide; }

double clampInterval(uint32_t elapsedMs) {
    return std::clamp(double(elapsedMs) / 2000.0, 0.005, 0.015);
}

void freePayloadBuffer(void*, uint8_t* data) { av_free(data); }

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Formats whose planes go to the window as they are.
bool isPlanar420Of8Bits(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

int swsColourSpace(YuvMatrix m) {
    switch (m) {
    case YuvMatrix::Bt709: return SWS_CS_ITU709;
    case YuvMatrix::Bt2020: return SWS_CS_BT2020;
    case YuvMatrix::Bt601: break;
    }
    return SWS_CS_ITU601;
}

// Black, studio range: what replaces a picture while the window resizes.
// Zero bytes would be drawn green.
void fillBlack(const PictureBuffer& b) {
    const int rows[3] = {b.height, (b.height + 1) / 2, (b.height + 1) / 2};
    for (int i = 0; i < 3; ++i) std::memset(b.planes[i], i == 0 ? 16 : 128, size_t(b.strides[i]) * size_t(rows[i]));
}

// The library's complaints about damaged frames are expected on a lossy
// session; they go to the connection log's detail level, not to stderr.
void libraryLogLine(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_WARNING) return;
    char line[512];
    int printPrefix = 1;
    va_list copy;
    va_copy(copy, vl);
    av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &printPrefix);
    va_end(copy);
    QString text = QString::fromUtf8(line).trimmed();
    if (!text.isEmpty()) diagnostics::logLine(3, QStringLiteral("libavcodec: ") + text);
}

void routeLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(libraryLogLine); });
}

} // namespace

PictureColour pictureColourOf(int format, int colorRange, int colorSpace) {
    PictureColour c;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        // Converted from RGB by the scaler's default: studio-range BT.601.
        return c;
    }
    c.fullRange = colorRange == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                  format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                  format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    switch (colorSpace) {
    case AVCOL_SPC_BT709: c.matrix = YuvMatrix::Bt709; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: c.matrix = YuvMatrix::Bt2020; break;
    // BT.601 (BT470BG, SMPTE170M), and unspecified: what the streamer encodes.
    default: c.matrix = YuvMatrix::Bt601; break;
    }
    return c;
}

struct veskVideoDecoder::Core {
    // The connection, reached per call; detached once stop() began.
    std::shared_ptr<VideoLink> link;
    std::atomic<bool> detached{false};
    std::shared_ptr<VideoStatsSink> bench;
    QString connKey;
    bool enableAVSync = false;
    bool enableCommandChannel = false;
    KeyFrameRequest requestForIFrame;
    std::shared_ptr<QueueSignal> drained;
    std::atomic<uint32_t> displayID{0};

    mutable std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<VideoPacket> queue;
    std::atomic<uint32_t> queueCount{0};
    bool stopping = false;  // under queueMutex

    // Decode thread only.
    int64_t imageWidth = 0, imageHeight = 0;  // the size the output is laid out for
    int32_t videoWidth = 0, videoHeight = 0;  // last size read from a parameter set
    // The last good picture: a reference to the decoder's own frame, not a
    // copy. Its planes are copied once, into a buffer of the display's frame
    // sink, or lent to the window through the connection while it has no
    // sink. Empty (pictureW 0) before the first and once cleared.
    AVFrame* last = nullptr;
    int pictureW = 0, pictureH = 0;
    PictureColour pictureColour;
    // The sink `last` was written into already: a picture shown again does
    // not go there a second time.
    std::weak_ptr<FrameSink> writtenTo;
    int lastHandedW = 0, lastHandedH = 0;
    bool firstFrameDone = false;
    bool formatComplained = false;
    // Pictures the window cannot take as they are go through the scaler,
    // straight into the sink's buffer, or into `converted` (planar 4:2:0,
    // 8 bits) for a hand-off through the connection; both are kept between
    // pictures.
    SwsContext* sws = nullptr;
    AVFrame* converted = nullptr;
    bool convertedIsLast = false;  // `converted` holds `last`
    int swsSrcFormat = -1, swsW = 0, swsH = 0;
    PictureColour swsColour;
    KeyFrameBackoff keyFrames;
    VideoNotice notice;  // the last notice given to the window
    const AVCodec* codec = nullptr;
    AVCodecContext* ctx = nullptr;
    bool opened = false;
    bool openedOk = false;
    AVFrame* frame = nullptr;
    AVFrame* spare = nullptr;
    AVPacket* pkt = nullptr;

    ~Core() {
        for (auto& p : queue) freeVideoPayload(p);
        av_frame_free(&last);
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_frame_free(&spare);
        av_packet_free(&pkt);
        sws_freeContext(sws);
        av_frame_free(&converted);
    }

    void log(const QString& line) const { diagnostics::logKeyed(connKey, line); }

    VideoLink::Use connection() const {
        if (detached) return {};
        return link->use();
    }

    bool streamError() const {
        auto c = connection();
        return !c || c->streamError();
    }

    bool isSmoothRetry() const {
        auto c = connection();
        const int mode = c ? c->smoothConnMode() : 0;
        return mode == 1 || mode == 2;
    }

    bool isStopping() {
        std::lock_guard lock(queueMutex);
        return stopping;
    }

    AVCodecContext* newContext() const {
        AVCodecContext* c = avcodec_alloc_context3(codec);
        if (!c) return nullptr;
        // Every context, rebuilt ones included: pictures leave for the packet
        // that carries them, and frame threads would add a frame of delay each.
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_type = FF_THREAD_SLICE;
        c->thread_count = effectiveSliceThreads();
        return c;
    }

    // The window takes the next pictures at the new size.
    void reInitDecoder() {
        imageWidth = videoWidth;
        imageHeight = videoHeight;
        forgetPicture();
    }

    void forgetPicture() {
        if (last) av_frame_unref(last);
        pictureW = pictureH = 0;
        writtenTo.reset();
        convertedIsLast = false;
    }

    // The window resizes from the next picture; give it a moment, but let a
    // stop cut the pause short.
    void enterReInitDecoderProcess() {
        reInitDecoder();
        std::unique_lock lock(queueMutex);
        queueCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; });
    }

    // The stamps and colour of a picture handed on for a packet.
    VideoPicture pictureInfo(int w, int h, uint32_t display, uint32_t ts, double receivedAt) const {
        VideoPicture pic;
        pic.width = w;
        pic.height = h;
        pic.displayID = display;
        pic.ts = ts;
        pic.receivedAt = receivedAt;
        pic.fullRange = pictureColour.fullRange;
        pic.matrix = pictureColour.matrix;
        return pic;
    }

    // Writes `last` into a buffer of the same size: a copy of its planes, or
    // the scaler's output for formats other than 8-bit planar 4:2:0.
    bool writeLast(const PictureBuffer& b) {
        if (isPlanar420Of8Bits(last->format)) {
            VideoPicture src;
            for (int i = 0; i < 3; ++i) {
                src.planes[i] = last->data[i];
                src.strides[i] = last->linesize[i];
            }
            copyPlanes(src, b);
            return true;
        }
        if (!prepareScaler(last, pictureColour)) return false;
        const int rows =
            sws_scale(sws, last->data, last->linesize, 0, b.height, b.planes, b.strides);
        return rows == b.height;
    }

    // Hands the last picture on for a packet: straight into the display's
    // frame sink when the connection knows it (the decoder goes on at once),
    // else lent to the window through the connection (which waits for the
    // main thread and learns the sink). A picture the sink holds already is
    // not written again.
    bool handOn(uint32_t display, uint32_t ts, double receivedAt) {
        const int w = pictureW, h = pictureH;
        if (w <= 0 || h <= 0 || !last) return false;
        auto c = connection();
        if (!c) return false;
        const VideoPicture info = pictureInfo(w, h, display, ts, receivedAt);
        if (std::shared_ptr<FrameSink> sink = c->frameSinkFor(display)) {
            if (writtenTo.lock() == sink) return handed(w, h);
            PictureBuffer b;
            if (sink->acquire(w, h, b)) {
                if (!writeLast(b)) {
                    sink->release(b);
                    return false;
                }
                if (sink->commit(b, info)) {
                    writtenTo = sink;
                    c->pictureWrittenToSink(display);
                    return handed(w, h);
                }
            }
            // The sink stopped: the connection finds the display's sink again.
        }
        VideoPicture pic = info;
        const AVFrame* src = last;
        if (!isPlanar420Of8Bits(last->format)) {
            if (!convertedIsLast && !convertLast()) return false;
            src = converted;
        }
        for (int i = 0; i < 3; ++i) {
            pic.planes[i] = src->data[i];
            pic.strides[i] = src->linesize[i];
        }
        c->setWinVideoFrame(pic);
        writtenTo.reset();
        return handed(w, h);
    }

    bool handed(int w, int h) {
        lastHandedW = w;
        lastHandedH = h;
        return true;
    }

    // Tells the window, once per change, why nothing new is shown.
    void giveNotice(const VideoNotice& n) {
        if (n.kind == notice.kind && n.width == notice.width && n.height == notice.height) return;
        notice = n;
        if (auto c = connection()) c->setVideoNotice(n);
    }

    // Asks for a key frame unless the last requests are too recent (a
    // stream whose key frames keep failing is asked at a falling pace).
    bool requestKeyFrame() {
        if (!requestForIFrame || !keyFrames.allow(monotonicSeconds())) return false;
        requestForIFrame();
        return true;
    }

    bool isVideoSizeChanged(const VideoPacket& packet) {
        const H264PictureSize s = readH264PictureSize(packet.data, packet.size);
        if (!s.isSps) return false;
        if (!s.usable) {
            // The line goes with the request: a stream that sends nothing
            // else does not fill the log.
            if (requestKeyFrame())
                log(QStringLiteral("Parse h264 header error, wrong size got : %1 x %2, request to reset video mode.")
                        .arg(s.width)
                        .arg(s.height));
            VideoNotice n;
            n.kind = VideoNotice::PictureSizeRefused;
            n.width = s.width;
            n.height = s.height;
            n.displayID = packet.displayID;
            giveNotice(n);
            return true;
        }
        const int32_t w = int32_t(s.width), h = int32_t(s.height);
        const bool changed = (videoWidth != 0 && videoWidth != w) || (videoHeight != 0 && videoHeight != h);
        if (changed)
            log(QStringLiteral("Vivurizi video size changed from %1x%2 to %3x%4")
                    .arg(videoWidth).arg(videoHeight).arg(w).arg(h));
        videoWidth = w;
        videoHeight = h;
        return changed;
    }

    // The output is about to be laid out anew: the shown picture makes way
    // for black at w x h while the window resizes (when one was shown).
    void clearShownPicture(int w, int h, const VideoPacket& packet) {
        forgetPicture();
        if (lastHandedW <= 0 || w <= 0 || h <= 0 || !sideInRange(w) || !sideInRange(h)) return;
        auto c = connection();
        if (!c) return;
        pictureColour = PictureColour{};
        const VideoPicture info = pictureInfo(w, h, packet.displayID, packet.ts, packet.receivedAt);
        if (std::shared_ptr<FrameSink> sink = c->frameSinkFor(packet.displayID)) {
            PictureBuffer b;
            if (sink->acquire(w, h, b)) {
                fillBlack(b);
                if (sink->commit(b, info)) {
                    c->pictureWrittenToSink(packet.displayID);
                    handed(w, h);
                    return;
                }
            }
        }
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<uint8_t> black(size_t(w) * size_t(h) + 2 * size_t(cw) * size_t(ch));
        PictureBuffer b;
        b.width = w;
        b.height = h;
        b.planes[0] = black.data();
        b.planes[1] = b.planes[0] + size_t(w) * size_t(h);
        b.planes[2] = b.planes[1] + size_t(cw) * size_t(ch);
        b.strides[0] = w;
        b.strides[1] = b.strides[2] = cw;
        fillBlack(b);
        VideoPicture pic = info;
        for (int i = 0; i < 3; ++i) {
            pic.planes[i] = b.planes[i];
            pic.strides[i] = b.strides[i];
        }
        c->setWinVideoFrame(pic);
        handed(w, h);
    }

    void rebuild(const VideoPacket& packet) {
        avcodec_free_context(&ctx);
        ctx = newContext();
        clearShownPicture(lastHandedW, lastHandedH, packet);
        enterReInitDecoderProcess();
        opened = false;
        openedOk = false;
    }

    // Decodes one packet; the picture, if any, is left in `frame`. Returns
    // false when the decoder rejected the data or produced a damaged picture.
    bool decode(VideoPacket& packet, bool& gotPicture) {
        gotPicture = false;
        if (!ctx) return false;
        av_packet_unref(pkt);
        // The payload was allocated with its padding for exactly this: the
        // decoder takes a reference instead of copying it.
        pkt->buf = av_buffer_create(packet.data, paddedVideoPayloadSize(packet.size), freePayloadBuffer,
                                    nullptr, 0);
        if (pkt->buf) packet.data = nullptr;  // owned by the buffer now
        pkt->data = pkt->buf ? pkt->buf->data : packet.data;
        pkt->size = int(packet.size);
        const int sent = avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        bool ok = sent >= 0 || sent == AVERROR(EAGAIN);

        av_frame_unref(frame);
        for (;;) {
            const int rc = avcodec_receive_frame(ctx, spare);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) {
                ok = false;
                break;
            }
            // Low delay gives one picture per packet; should more come, the
            // latest is the one to show.
            av_frame_unref(frame);
            av_frame_move_ref(frame, spare);
            gotPicture = true;
        }
        if (gotPicture && ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags)) {
            gotPicture = false;
            ok = false;
        }
        return ok;
    }

    // The checks before a picture's planes are read: a size the client
    // shows, and planes that hold it. Formats other than 8-bit planar 4:2:0
    // are converted on the way into the buffer.
    bool pictureIsCopyable() {
        const bool sizeOk = sideInRange(frame->width) && sideInRange(frame->height) &&
                            int64_t(frame->width) * frame->height >= 4096;
        const bool direct = isPlanar420Of8Bits(frame->format);
        const bool planesOk = direct ? frame->data[0] && frame->data[1] && frame->data[2] &&
                                           frame->linesize[0] >= frame->width &&
                                           frame->linesize[1] >= (frame->width + 1) / 2 &&
                                           frame->linesize[2] >= (frame->width + 1) / 2
                                     : frame->data[0] != nullptr;
        if (sizeOk && planesOk) return true;
        complainAboutFormat(QStringLiteral("size %1x%2 is not within %3x%3")
                                .arg(frame->width).arg(frame->height).arg(kMaxPictureSide));
        return false;
    }

    void complainAboutFormat(const QString& why) {
        if (formatComplained) return;
        const char* name = av_get_pix_fmt_name(AVPixelFormat(frame->format));
        log(QStringLiteral("Video: picture not shown, format %1: %2")
                .arg(QString::fromLatin1(name ? name : "unknown"), why));
        formatComplained = true;
    }

    // The scaler from src's format to planar 4:2:0, 8 bits, at the same size,
    // range and matrix; made again only when the source's format, size or
    // colour changes. False when the format cannot be converted.
    bool prepareScaler(const AVFrame* src, const PictureColour& colour) {
        const int W = src->width, H = src->height;
        const bool sameSource = sws && swsSrcFormat == src->format && swsW == W && swsH == H &&
                                swsColour.fullRange == colour.fullRange && swsColour.matrix == colour.matrix;
        if (sameSource) return true;
        sws_freeContext(sws);
        sws = sws_getContext(W, H, AVPixelFormat(src->format), W, H, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        swsSrcFormat = -1;
        if (!sws) return false;
        // Keep the stream's range and matrix: the window converts with
        // them. (An RGB source becomes studio-range BT.601.)
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(src->format));
        const bool rgb = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int* table = sws_getCoefficients(swsColourSpace(colour.matrix));
        sws_setColorspaceDetails(sws, table, rgb ? 1 : int(colour.fullRange), table, int(colour.fullRange), 0,
                                 1 << 16, 1 << 16);
        swsSrcFormat = src->format;
        swsW = W;
        swsH = H;
        swsColour = colour;
        return true;
    }

    // Converts `last` into `converted`, for a hand-off through the connection.
    bool convertLast() {
        const int W = last->width, H = last->height;
        if (!prepareScaler(last, pictureColour)) return false;
        if (!converted || converted->width != W || converted->height != H) {
            av_frame_free(&converted);
            converted = av_frame_alloc();
            if (!converted) return false;
            converted->format = AV_PIX_FMT_YUV420P;
            converted->width = W;
            converted->height = H;
            if (av_frame_get_buffer(converted, 0) < 0) {
                av_frame_free(&converted);
                return false;
            }
        }
        const int rows = sws_scale(sws, last->data, last->linesize, 0, H, converted->data, converted->linesize);
        convertedIsLast = rows == H;
        return convertedIsLast;
    }

    // Takes the decoded picture as the last one (a reference, nothing is
    // copied here); false when its format cannot be converted.
    bool takePicture(const VideoPacket& packet) {
        const int W = frame->width, H = frame->height;
        const PictureColour colour = pictureColourOf(frame->format, frame->color_range, frame->colorspace);
        if (!isPlanar420Of8Bits(frame->format) && !prepareScaler(frame, colour)) {
            complainAboutFormat(QStringLiteral("it cannot be converted to planar 4:2:0"));
            VideoNotice n;
            n.kind = VideoNotice::PictureFormatRefused;
            n.displayID = packet.displayID;
            giveNotice(n);
            return false;
        }
        if (layoutLength(W, H) > layoutLength(imageWidth, imageHeight)) {
            log(QStringLiteral("Not enough buffer size, propably video size change not detected, reInit frame data"));
            clearShownPicture(int(imageWidth), int(imageHeight), packet);
            videoWidth = W;
            videoHeight = H;
            enterReInitDecoderProcess();
        }
        if (!last) last = av_frame_alloc();
        if (!last) return false;
        av_frame_unref(last);
        av_frame_move_ref(last, frame);
        pictureW = W;
        pictureH = H;
        pictureColour = colour;
        writtenTo.reset();
        convertedIsLast = false;
        return true;
    }

    // Waits for the next packet; false when the thread is to end.
    bool takePacket(const std::atomic<bool>& cancelled, double interval, VideoPacket& out) {
        std::unique_lock lock(queueMutex);
        for (;;) {
            if (cancelled || stopping) return false;
            if (!queue.empty()) {
                out = queue.front();
                queue.pop_front();
                queueCount = uint32_t(queue.size());
                break;
            }
            queueCv.wait_for(lock, std::chrono::duration<double>(interval),
                             [&] { return stopping || !queue.empty(); });
            if (streamError()) return false;
        }
        lock.unlock();
        if (drained) drained->notify();
        return true;
    }

    void run(const std::atomic<bool>& cancelled) {
        LiveVideoThread live;
        log(QStringLiteral("Video Decode Thread (%1) Start: priority %2")
                .arg(long(syscall(SYS_gettid))).arg(0.6, 0, 'f', 6));
        codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec) ctx = newContext();
        frame = av_frame_alloc();
        spare = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!codec || !ctx || !frame || !spare || !pkt) {
            log(QStringLiteral("Video: H.264 decoder unavailable"));
            finish();
            return;
        }
        uint32_t previousTake = platform::getCurrentTime();
        double interval = 0.005;
        if (streamError()) {
            finish();
            return;
        }

        VideoPacket packet;
        while (takePacket(cancelled, interval, packet)) {
            if (isVideoSizeChanged(packet) || (videoWidth > 0 && imageWidth != videoWidth)) rebuild(packet);

            const uint32_t now = platform::getCurrentTime();
            interval = clampInterval(now - previousTake);
            previousTake = now;

            if (!opened && ctx) {
                const int rc = avcodec_open2(ctx, codec, nullptr);
                opened = true;
                openedOk = rc >= 0;
                if (rc < 0) log(QStringLiteral("Could not open codec %1").arg(rc));
            }

            const int w = videoWidth, h = videoHeight;
            bool gotPicture = false;
            // A damaged picture is not shown: the last good one stays up
            // until the key frame asked for here repairs the stream.
            if (!decode(packet, gotPicture) && openedOk) requestKeyFrame();

            if (gotPicture && pictureIsCopyable() && !(frame->linesize[0] < w || isSmoothRetry())) {
                if (w == 0 || h == 0) {
                    freeVideoPayload(packet);
                    continue;
                }
                if (takePicture(packet)) {
                    // Healthy again: the next repair is asked for at once.
                    keyFrames.reset();
                    giveNotice(VideoNotice{});
                }
            }

            if (!isSmoothRetry()) {
                const bool shown = handOn(packet.displayID, packet.ts, packet.receivedAt);
                if (streamError() || cancelled) break;
                if (shown) {
                    if (bench) bench->addDecodedFrame();
                    if (!firstFrameDone) {
                        firstFrameDone = true;
                        if (auto c = connection()) c->firstFrameGet();
                    }
                    if (enableAVSync) {
                        const double sinceReceived = currentSeconds() - packet.receivedAt;
                        const auto ms = int64_t(double(packet.ts) - 1500.0 * sinceReceived);
                        if (auto c = connection()) c->setVideoMS(uint32_t(ms));
                    }
                    if (packet.syncFlag && bench) bench->setRtt();
                }
            }
            freeVideoPayload(packet);
            if (streamError()) break;
        }
        freeVideoPayload(packet);
        finish();
    }

    void finish() {
        std::deque<VideoPacket> left;
        {
            std::lock_guard lock(queueMutex);
            left.swap(queue);
            queueCount = 0;
        }
        for (auto& p : left) freeVideoPayload(p);
        if (drained) drained->notify();
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_frame_free(&spare);
        av_packet_free(&pkt);
        sws_freeContext(sws);
        sws = nullptr;
        av_frame_free(&converted);
        av_frame_free(&last);
    }
};

std::shared_ptr<veskVideoDecoder> veskVideoDecoder::initWithConnection(
    VideoConnection& conn, std::shared_ptr<VideoStatsSink> bench, KeyFrameRequest requestForIFrame,
    std::shared_ptr<QueueSignal> drained) {
    routeLibraryLog();
    std::shared_ptr<veskVideoDecoder> d(new veskVideoDecoder());
    auto core = std::make_shared<Core>();
    core->link = conn.videoLink();
    core->bench = std::move(bench);
    core->connKey = conn.connKey();
    core->enableAVSync = conn.enableAVSync();
    core->enableCommandChannel = conn.enableCommandChannel();
    core->requestForIFrame = std::move(requestForIFrame);
    core->drained = std::move(drained);
    // The handshake's size; a size out of range leaves the buffer to the first picture.
    core->imageWidth = conn.imageWidth();
    core->imageHeight = conn.imageHeight();
    conn.setVideoMS(0);
    d->core_ = core;

    d->decodeThread_ = std::make_unique<platform::WorkerThread>();
    const bool started = d->decodeThread_->start(
        ("decode connection " + core->connKey).toStdString(),
        [core](const std::atomic<bool>& cancelled) { core->run(cancelled); });
    if (!started) {
        core->log(QStringLiteral("Video: unable to start the decode thread"));
        d->decodeThread_.reset();
        return nullptr;
    }
    return d;
}

veskVideoDecoder::~veskVideoDecoder() { stop(); }

void veskVideoDecoder::addVideoData(VideoPacket packet) {
    {
        std::lock_guard lock(core_->queueMutex);
        if (!core_->stopping) {
            core_->queue.push_back(packet);
            core_->queueCount = uint32_t(core_->queue.size());
            packet.data = nullptr;
        }
    }
    freeVideoPayload(packet);  // only when it was not queued
    core_->queueCv.notify_one();
}

uint32_t veskVideoDecoder::getQueueCount() const { return core_->queueCount.load(); }

uint32_t veskVideoDecoder::displayID() const { return core_->displayID.load(); }

void veskVideoDecoder::setDisplayID(uint32_t displayID) { core_->displayID = displayID; }

void veskVideoDecoder::stop() {
    if (!core_) return;
    core_->detached = true;
    {
        std::lock_guard lock(core_->queueMutex);
        core_->stopping = true;
    }
    core_->queueCv.notify_all();
    // A thread still blocked in the hand-off keeps the core alive and frees it
    // when it ends.
    finishWorker(decodeThread_, 0.5);
}

void veskVideoDecoder::setSliceThreadCount(int count) { g_sliceThreads = std::max(0, count); }

int veskVideoDecoder::sliceThreadCount() { return effectiveSliceThreads(); }

} // namespace media
