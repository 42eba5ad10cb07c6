#pragma once
// Shared set-up of the receiver tests: H.264 streams encoded once per test
// process into the sandbox, a started receiver, and a teardown that waits for
// every video thread to end before the fake connection goes away.

#include "FakeVideoConnection.h"
#include "H264Stream.h"
#include "media/veskVideo.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <string>

namespace mediatest {

struct TestStream {
    int width = 0;
    int height = 0;
    std::vector<Bytes> units;      // access units, as the streamer sends them
    std::vector<Bytes> reference;  // what ffmpeg decodes, one I420 frame per unit
};

// Encoded on first use: "qvga" 320x240 (30 frames, key frame every 10),
// "nhd" 640x360 (10), "tiny" 48x48 (3), "hd1080" 1920x1080 (3, coded 1088),
// "qvga444" 320x240 in 4:4:4 (3), "tinykeys" 48x48 with every frame a key
// frame (40), "bars<format>" 320x240 left half red, right half blue in the
// encoder's pixel format (3): "bars" + yuv444p, yuv422p, yuv420p10le,
// yuv444p10le, yuvj444p, Rgb (libx264rgb), Full709 (full-range yuvj420p
// marked BT.709), 709 (studio yuv420p marked BT.709).
const TestStream& testStream(const std::string& name);

// The text of the connection log so far.
QString logText();

// Luma and both chroma planes within 40 dB of the reference frame.
void expectPictureMatches(const PictureRecord& picture, const TestStream& stream, size_t frameIndex);

class MediaTest : public ::testing::Test {
protected:
    void TearDown() override;

    std::unique_ptr<media::veskVideo> start(FakeVideoConnection& conn, std::shared_ptr<FakeStats> stats = nullptr);
    // Closes the channel, stops the receiver and waits for every thread.
    void finish(FakeVideoConnection& conn, std::unique_ptr<media::veskVideo>& video);
    // Pumps the main thread until no receive or decode thread is left.
    static bool waitForVideoThreads();

    FakeVideoConnection conn;
    // Shared with the receiver's threads, as a session's benchmark is.
    std::shared_ptr<FakeStats> statsRef = std::make_shared<FakeStats>();
    FakeStats& stats = *statsRef;
    std::unique_ptr<media::veskVideo> video;
};

} // namespace mediatest
