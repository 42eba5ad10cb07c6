/*
 * Helpers for the streamer session tests. They count this process's threads and descriptors, so a
 * test can show that sessions leave nothing behind. They compare decoded pictures with the
 * streamer's raw source dump by PSNR. They also build the bytes of the request the streamer is
 * expected to record.
 */
#include "e2e/SessionE2E.h"

#include <QDir>
#include <QJsonObject>

#include <cmath>
#include <map>

namespace e2e {

namespace {

using testsupport::taskCount;

// Counts the entries of /proc/self/fd; the result is only compared with an earlier count from this
// same function.
int fdCount() {
    return int(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

} // namespace

ProcessLoad ProcessLoad::now() { return {taskCount(), fdCount()}; }

// Polls thread counts for up to 15 seconds and then descriptor counts for up to 5; only a count
// above the earlier one fails.
void expectBackTo(const ProcessLoad& before) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return taskCount() <= before.tasks; }, 15000))
        << taskCount() << " threads, " << before.tasks << " before";
    EXPECT_TRUE(testsupport::waitUntil([&] { return fdCount() <= before.fds; }, 5000))
        << fdCount() << " fds, " << before.fds << " before";
}

// Returns 0 for planes of different or zero size, which fails any 30 dB check; with every byte off
// by 5 the mean squared error is 25 and the result is 10·log10(65025/25) ≈ 34.2 dB.
double psnr(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return 0;
    double sum = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void expectPicturesOfTheStreamer(const sessiontest::RecordingWindow& window, const StreamerProcess& streamer,
                                 int minCompared) {
    // JSON numbers arrive as doubles, hence the cast of each time stamp back to uint32_t.
    std::map<uint32_t, int> indexOfTs;
    for (const QJsonObject& f : streamer.records("frame"))
        indexOfTs[uint32_t(f.value("ts").toDouble())] = f.value("index").toInt();
    const QByteArray source = testsupport::readFile(streamer.dumpPath());
    // Planar 4:2:0 at 320x240 gives 76800 luma bytes plus two 19200-byte chroma planes, 115200 per
    // frame, so frame 3 starts at byte 345600.
    const int ySize = kWidth * kHeight, cSize = ySize / 4, frameSize = ySize + 2 * cSize;
    int compared = 0;
    for (const auto& p : window.pictures()) {
        ASSERT_EQ(p.width, kWidth);
        ASSERT_EQ(p.height, kHeight);
        const auto it = indexOfTs.find(p.ts);
        ASSERT_NE(it, indexOfTs.end()) << "a picture of a frame the streamer never sent, ts " << p.ts;
        ASSERT_LE(qsizetype(it->second + 1) * frameSize, source.size());
        const QByteArray sent = source.mid(qsizetype(it->second) * frameSize, frameSize);
        EXPECT_GE(psnr(p.y, sent.left(ySize)), 30.0) << "frame " << it->second;
        EXPECT_GE(psnr(p.u, sent.mid(ySize, cSize)), 30.0) << "frame " << it->second;
        EXPECT_GE(psnr(p.v, sent.mid(ySize + cSize, cSize)), 30.0) << "frame " << it->second;
        ++compared;
    }
    EXPECT_GE(compared, minCompared);
}

// With 4 bytes of features and 2 of flags, the pieces sum to 72 bytes; a command line replaces the
// fourth byte and is appended zero-padded to 128 bytes, giving 200.
QByteArray recordedRequest(const char* featuresHex, const char* flagsHex, const QString& cmdline) {
    QByteArray r = QByteArray::fromHex("00020044") + QByteArray(20, '\0') + QByteArray::fromHex("04000300") +
                   QByteArray::fromHex(featuresHex) + QByteArray::fromHex("00000000" "0003") +
                   QByteArray::fromHex(flagsHex) + QByteArray("test-client") + QByteArray(21, '\0');
    if (!cmdline.isEmpty()) {
        r[3] = char(0xc4);
        r += cmdline.toLatin1() + QByteArray(128 - cmdline.size(), '\0');
    }
    return r;
}

} // namespace e2e
