// The frame sink between a decoder thread and the view: pushes never wait for
// the main thread, the newest picture wins and the ones it replaced are
// counted, a closed sink or one without a consumer refuses pictures, and
// rows are copied whatever the decoder's stride, and a buffer lent to a
// decoder is published only by its commit.

#include "media/render/FrameMailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using media::FrameMailbox;
using media::PictureBuffer;
using media::VideoPicture;

namespace {

// A picture whose every byte of plane p is value + p, with padded rows.
struct Picture {
    std::vector<uint8_t> planes[3];
    VideoPicture picture;
    Picture(int width, int height, uint8_t value, uint32_t ts) {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        const int strides[3] = {width + 32, cw + 16, cw + 16};
        const int rows[3] = {height, ch, ch};
        for (int p = 0; p < 3; ++p) {
            planes[p].assign(size_t(strides[p]) * rows[p], uint8_t(value + p));
            picture.planes[p] = planes[p].data();
            picture.strides[p] = strides[p];
        }
        picture.width = width;
        picture.height = height;
        picture.ts = ts;
    }
};

TEST(FrameMailbox, PushesFromADecoderThreadNeverWaitAndTheNewestPictureWins) {
    auto box = std::make_shared<FrameMailbox>();
    int consumerCalls = 0;
    box->setConsumer([&] { ++consumerCalls; });
    // The main thread is busy (it runs no events) while the decoder pushes.
    std::thread decoder([&] {
        for (uint32_t i = 1; i <= 20; ++i) {
            Picture p(64, 36, uint8_t(i), i);
            EXPECT_TRUE(box->pushPicture(p.picture));
        }
    });
    decoder.join();
    EXPECT_EQ(box->pushed(), 20u);
    EXPECT_EQ(box->dropped(), 19u);

    VideoPicture got;
    std::vector<uint8_t> luma;
    ASSERT_TRUE(box->takeLatest([&](const VideoPicture& p) {
        got = p;
        luma.assign(p.planes[0], p.planes[0] + size_t(p.strides[0]) * p.height);
    }));
    EXPECT_EQ(got.ts, 20u);
    EXPECT_EQ(got.width, 64);
    EXPECT_EQ(got.strides[0], 64) << "rows are packed";
    EXPECT_EQ(luma, std::vector<uint8_t>(64 * 36, 20));
    EXPECT_FALSE(box->takeLatest([](const VideoPicture&) {})) << "a picture was taken twice";

    // One queued call for the whole burst, on the main thread.
    testsupport::settle(50);
    EXPECT_EQ(consumerCalls, 1);
}

TEST(FrameMailbox, ClosedOrWithoutConsumerItRefusesPictures) {
    auto box = std::make_shared<FrameMailbox>();
    Picture p(32, 32, 1, 1);
    EXPECT_FALSE(box->pushPicture(p.picture)) << "nobody takes the pictures yet";
    box->setConsumer([] {});
    EXPECT_TRUE(box->pushPicture(p.picture));
    box->close();
    EXPECT_FALSE(box->pushPicture(p.picture));
    EXPECT_FALSE(box->takeLatest([](const VideoPicture&) {})) << "a stopped view got an old picture";
    box->open();
    EXPECT_TRUE(box->pushPicture(p.picture));
    box->setConsumer(nullptr);
    EXPECT_FALSE(box->pushPicture(p.picture));

    box->setConsumer([] {});
    struct Case {
        int width, height, lumaStride;
    };
    for (const Case c : {Case{0, 10, 10}, Case{10, 0, 10}, Case{9000, 10, 9000}, Case{64, 64, 32}}) {
        Picture bad(8, 8, 1, 1);
        bad.picture.width = c.width;
        bad.picture.height = c.height;
        bad.picture.strides[0] = c.lumaStride;
        EXPECT_FALSE(box->pushPicture(bad.picture)) << c.width << "x" << c.height << " stride " << c.lumaStride;
    }
}

// While the main thread reads one picture the decoder keeps pushing into the
// other buffers; what it reads is never written under it.
TEST(FrameMailbox, APictureBeingReadIsNeverOverwritten) {
    auto box = std::make_shared<FrameMailbox>();
    box->setConsumer([] {});
    Picture first(48, 48, 7, 1);
    ASSERT_TRUE(box->pushPicture(first.picture));
    ASSERT_TRUE(box->takeLatest([&](const VideoPicture& p) {
        std::thread decoder([&] {
            for (uint32_t i = 2; i < 40; ++i) {
                Picture next(48, 48, uint8_t(100 + i), i);
                EXPECT_TRUE(box->pushPicture(next.picture));
            }
        });
        decoder.join();
        for (int i = 0; i < 48 * 48; ++i) ASSERT_EQ(p.planes[0][i], 7) << "byte " << i;
        EXPECT_EQ(p.ts, 1u);
    }));
    ASSERT_TRUE(box->takeLatest([](const VideoPicture& p) { EXPECT_EQ(p.ts, 39u); }));
}

// The decoder writes into the buffer the sink lends it: nothing is visible
// before the commit, a released buffer publishes nothing and frees the sink
// for the next writer, and a view stopped while the picture was written does
// not get it. Odd sizes get chroma planes of the rounded-up half.
TEST(FrameMailbox, ALentBufferIsPublishedOnlyByItsCommit) {
    auto box = std::make_shared<FrameMailbox>();
    box->setConsumer([] {});
    struct Case {
        int width, height;
    };
    uint32_t ts = 0;
    for (const Case c : {Case{64, 36}, Case{33, 17}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
        PictureBuffer b;
        ASSERT_TRUE(box->acquire(c.width, c.height, b));
        ASSERT_EQ(b.width, c.width);
        ASSERT_EQ(b.height, c.height);
        ASSERT_EQ(b.strides[0], c.width);
        ASSERT_EQ(b.strides[1], cw);
        ASSERT_EQ(b.strides[2], cw);
        const int rows[3] = {c.height, ch, ch};
        for (int p = 0; p < 3; ++p) std::fill_n(b.planes[p], size_t(b.strides[p]) * rows[p], uint8_t(10 * (p + 1)));
        EXPECT_FALSE(box->takeLatest([](const VideoPicture&) {})) << "a picture was visible before its commit";

        VideoPicture info;
        info.ts = ++ts;
        info.fullRange = true;
        info.matrix = media::YuvMatrix::Bt709;
        info.width = 5;  // the buffer's size counts, not the info's
        ASSERT_TRUE(box->commit(b, info));
        EXPECT_EQ(b.slot, -1) << "the buffer stays lent after its commit";
        ASSERT_TRUE(box->takeLatest([&](const VideoPicture& p) {
            EXPECT_EQ(p.ts, ts);
            EXPECT_TRUE(p.fullRange);
            EXPECT_EQ(p.matrix, media::YuvMatrix::Bt709);
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, c.height);
            for (int plane = 0; plane < 3; ++plane)
                EXPECT_EQ(std::vector<uint8_t>(p.planes[plane], p.planes[plane] + size_t(p.strides[plane]) * rows[plane]),
                          std::vector<uint8_t>(size_t(p.strides[plane]) * rows[plane], uint8_t(10 * (plane + 1))))
                    << "plane " << plane;
        }));
    }

    // Released unwritten: nothing is published, and the next writer gets a buffer.
    const uint64_t pushed = box->pushed();
    PictureBuffer b;
    ASSERT_TRUE(box->acquire(16, 16, b));
    box->release(b);
    EXPECT_FALSE(box->takeLatest([](const VideoPicture&) {}));
    EXPECT_EQ(box->pushed(), pushed);
    std::thread other([&] {
        PictureBuffer mine;
        EXPECT_TRUE(box->acquire(16, 16, mine)) << "a released buffer kept the sink";
        box->release(mine);
    });
    other.join();

    // The view stops while the decoder writes.
    ASSERT_TRUE(box->acquire(16, 16, b));
    box->close();
    EXPECT_FALSE(box->commit(b, VideoPicture{}));
    box->open();
    EXPECT_FALSE(box->takeLatest([](const VideoPicture&) {})) << "a stopped view got the picture written meanwhile";

    for (const Case c : {Case{0, 16}, Case{16, 0}, Case{FrameMailbox::kMaxSide + 1, 16}, Case{-4, 16}}) {
        PictureBuffer refused;
        EXPECT_FALSE(box->acquire(c.width, c.height, refused)) << c.width << "x" << c.height;
    }
    box->close();
    EXPECT_FALSE(box->acquire(16, 16, b)) << "a stopped view lent a buffer";
}

} // namespace
