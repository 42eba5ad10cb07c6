#pragma once
// H.264 fixtures made at run time with the ffmpeg command-line tool: encoded
// Annex B files cut into access units (what a streamer sends as one frame),
// the reference pictures ffmpeg decodes from them, and picture comparison.
// No test framework here: the benchmark uses it too.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace mediatest {

using Bytes = std::vector<uint8_t>;

// Runs `ffmpeg -hide_banner -loglevel error -nostdin -y <args>`; false (with
// ffmpeg's error text in *error) when it fails or is missing.
bool runFfmpeg(const QStringList& args, QString* error = nullptr);

struct EncodeSpec {
    int width = 320;
    int height = 240;
    int frames = 10;
    int rate = 30;
    QStringList x264Extra;   // extra -x264-params entries, e.g. "keyint=5"
    QStringList codecArgs;   // extra encoder options, e.g. {"-profile:v", "high"}
    QString filterSuffix;    // appended to the lavfi source, e.g. ",noise=alls=10:allf=t"
    QString source;          // a lavfi source of its own in place of testsrc2 (size and rate included)
    QString encoder = QStringLiteral("libx264");  // or libx264rgb
};

// Encodes testsrc2 with libx264 (zero latency, no B-frames, four slices,
// headers on every key frame) into path.
bool encodeTestStream(const QString& path, const EncodeSpec& spec, QString* error = nullptr);

Bytes readBytes(const QString& path);

// Splits an Annex B stream into access units, each starting with a four-byte
// start code.
std::vector<Bytes> splitAccessUnits(const Bytes& stream);

// I420 frames of w x h (chroma (w/2) x (h/2)) that ffmpeg decodes from path.
std::vector<Bytes> decodeReference(const QString& path, int w, int h, QString* error = nullptr);

// Peak signal-to-noise ratio of two equally sized byte planes (dB; 99 when equal).
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

} // namespace mediatest
