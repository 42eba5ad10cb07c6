/*
 * Shared helpers for media tests. testStream encodes each named stream once per process and caches
 * it, and expectPictureMatches checks a recorded picture against ffmpeg's decode of the same
 * frame. MediaTest's start and finish bracket a receiver running on a FakeVideoConnection, and
 * TearDown runs finish, so every test ends with the connection closed, the receiver stopped and
 * destroyed, and its threads gone.
 */
#include "MediaTestFixture.h"

#include "media/VideoThreads.h"
#include "platform/XdgPaths.h"
#include "support/TestSupport.h"

#include <QFile>

#include <map>
#include <mutex>

namespace mediatest {

namespace {

// Unknown names keep the EncodeSpec defaults. qvga places a key frame every 10 frames, with scene
// cuts off.
EncodeSpec specFor(const std::string& name) {
    EncodeSpec s;
    if (name == "qvga") {
        s.width = 320; s.height = 240; s.frames = 30; s.x264Extra = {"keyint=10", "min-keyint=10", "scenecut=0"};
    } else if (name == "nhd") {
        s.width = 640; s.height = 360; s.frames = 10;
    } else if (name == "tiny") {
        s.width = 48; s.height = 48; s.frames = 3;
    } else if (name == "tinykeys") {
        s.width = 48; s.height = 48; s.frames = 40; s.x264Extra = {"keyint=1"};
    } else if (name == "qvga444") {
        s.width = 320; s.height = 240; s.frames = 3; s.codecArgs = {"-pix_fmt", "yuv444p"};
    } else if (name.rfind("bars", 0) == 0) {
        // Left half red, right half blue; the encoder's format after the name.
        s.width = 320; s.height = 240; s.frames = 3;
        s.source = QStringLiteral("color=c=red:size=320x240:rate=30,drawbox=x=160:y=0:w=160:h=240:color=blue:t=fill");
        // The text after "bars" picks the format. Rgb, Full709 and 709 are special; anything else
        // is used as a pixel format, e.g. "barsyuv444p" gives "yuv444p".
        const std::string format = name.substr(4);
        if (format == "Rgb") {
            s.encoder = QStringLiteral("libx264rgb");
            s.codecArgs = {"-pix_fmt", "bgr0"};
        } else if (format == "Full709") {
            s.codecArgs = {"-pix_fmt", "yuvj420p", "-colorspace", "bt709", "-color_range", "pc"};
        } else if (format == "709") {
            s.codecArgs = {"-colorspace", "bt709"};
        } else {
            s.codecArgs = {"-pix_fmt", QString::fromStdString(format)};
        }
    } else if (name == "hd1080") {
        s.width = 1920; s.height = 1080; s.frames = 3; s.codecArgs = {"-profile:v", "high"};
    }
    return s;
}

} // namespace

// The lock is held while ffmpeg runs, so concurrent callers of any name wait. A failed encode is
// cached with no units, so it is reported once, and the returned references stay valid because map
// entries never move.
const TestStream& testStream(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, TestStream> streams;
    std::lock_guard lock(mutex);
    auto it = streams.find(name);
    if (it != streams.end()) return it->second;

    const EncodeSpec spec = specFor(name);
    const QString path = testsupport::freshDir("h264") + "/" + QString::fromStdString(name) + ".h264";
    QString error;
    TestStream s;
    s.width = spec.width;
    s.height = spec.height;
    if (!encodeTestStream(path, spec, &error)) {
        ADD_FAILURE() << "ffmpeg could not encode " << name << ": " << error.toStdString();
    } else {
        s.units = splitAccessUnits(readBytes(path));
        s.reference = decodeReference(path, spec.width, spec.height, &error);
        // Expects one access unit and one reference picture per encoded frame.
        EXPECT_EQ(s.units.size(), size_t(spec.frames)) << name;
        EXPECT_EQ(s.reference.size(), size_t(spec.frames)) << name << " " << error.toStdString();
    }
    return streams.emplace(name, std::move(s)).first->second;
}

QString logText() {
    QFile f(platform::xdg::logsDir() + "/QLClient.log");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// The ASSERTs stop before indexing into mismatched buffers. Y, U and V are then compared
// separately, each needing at least 40 dB, at offsets 0, luma and luma + chroma.
void expectPictureMatches(const PictureRecord& picture, const TestStream& stream, size_t frameIndex) {
    ASSERT_LT(frameIndex, stream.reference.size());
    ASSERT_EQ(picture.width, stream.width);
    ASSERT_EQ(picture.height, stream.height);
    const Bytes& ref = stream.reference[frameIndex];
    ASSERT_EQ(picture.i420.size(), ref.size());
    const size_t luma = size_t(stream.width) * stream.height;
    const size_t chroma = size_t(stream.width / 2) * (stream.height / 2);
    EXPECT_GE(psnr(picture.i420.data(), ref.data(), luma), 40.0) << "Y of frame " << frameIndex;
    EXPECT_GE(psnr(picture.i420.data() + luma, ref.data() + luma, chroma), 40.0) << "U of frame " << frameIndex;
    EXPECT_GE(psnr(picture.i420.data() + luma + chroma, ref.data() + luma + chroma, chroma), 40.0)
        << "V of frame " << frameIndex;
}

// Flags a null receiver but returns it anyway; finish accepts null.
std::unique_ptr<media::veskVideo> MediaTest::start(FakeVideoConnection& c, std::shared_ptr<FakeStats> s) {
    auto v = media::veskVideo::initWithConnection(&c, std::move(s));
    EXPECT_NE(v, nullptr);
    return v;
}

void MediaTest::finish(FakeVideoConnection& c, std::unique_ptr<media::veskVideo>& v) {
    // Closing first makes further header reads fail and latches the stream error before the
    // receiver is stopped and destroyed.
    c.close();
    if (v) v->stop();
    v.reset();
    // Waits up to 60 s for the count of live video threads to reach zero, so the next test starts
    // with none left.
    EXPECT_TRUE(waitForVideoThreads());
}

bool MediaTest::waitForVideoThreads() {
    return testsupport::waitUntil([] { return media::liveVideoThreads() == 0; }, 60000);
}

void MediaTest::TearDown() { finish(conn, video); }

} // namespace mediatest
