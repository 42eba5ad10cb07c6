/*
 * Builds H.264 fixtures with the ffmpeg tool. encodeTestStream and decodeReference both run it
 * through runFfmpeg, splitAccessUnits cuts the encoded Annex B bytes into one unit per frame, and
 * psnr compares decoded planes with the reference. Data passes between the steps as files: the
 * encoded path, and path + ".yuv" for the raw decode.
 */
#include "H264Stream.h"

#include <QFile>
#include <QProcess>

#include <cmath>

namespace mediatest {

bool runFfmpeg(const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // Starting may take up to 30 s, but finishing is waited for without a limit.
    p.start(QStringLiteral("ffmpeg"),
            QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args);
    if (!p.waitForStarted(30000)) {
        if (error) *error = QStringLiteral("ffmpeg did not start: ") + p.errorString();
        return false;
    }
    p.waitForFinished(-1);
    // A crash and a nonzero exit both fail; the error text is ffmpeg's stderr, limited to errors
    // by the log level.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    return true;
}

bool encodeTestStream(const QString& path, const EncodeSpec& spec, QString* error) {
    // A source of the spec's own is used as is, plus the suffix. Otherwise testsrc2 is built from
    // the size and rate, e.g. "testsrc2=size=320x240:rate=30".
    const QString source = !spec.source.isEmpty()
                               ? spec.source + spec.filterSuffix
                               : QStringLiteral("testsrc2=size=%1x%2:rate=%3%4")
                                     .arg(spec.width).arg(spec.height).arg(spec.rate).arg(spec.filterSuffix);
    // Four slices per picture and headers repeated on key frames, followed by the spec's extras,
    // all joined with ':'.
    QStringList params{"slices=4", "repeat-headers=1"};
    params += spec.x264Extra;
    QStringList args{"-f", "lavfi", "-i", source, "-frames:v", QString::number(spec.frames),
                     "-pix_fmt", "yuv420p", "-c:v", spec.encoder, "-tune", "zerolatency", "-bf", "0"};
    args += spec.codecArgs;
    args += QStringList{"-x264-params", params.join(':'), "-f", "h264", path};
    return runFfmpeg(args, error);
}

Bytes readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = f.readAll();
    return Bytes(all.begin(), all.end());
}

namespace {

struct Nal {
    size_t start;    // first byte of the start code
    size_t payload;  // first byte after it
};

std::vector<Nal> findNals(const Bytes& s) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code, so start moves back
            // to include it.
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            out.push_back({start, i + 3});
            // Together with the loop's ++i, this resumes scanning right after the 01.
            i += 2;
        }
    }
    return out;
}

} // namespace

// SEI, parameter sets, delimiters and first slices open a new unit only once the current one holds
// a slice, so the headers before a key frame stay with it. Each unit ends where the next start
// code begins and is re-emitted behind a four-byte start code.
std::vector<Bytes> splitAccessUnits(const Bytes& s) {
    const auto nals = findNals(s);
    std::vector<Bytes> units;
    Bytes current;
    bool hasSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t end = k + 1 < nals.size() ? nals[k + 1].start : s.size();
        const Nal& n = nals[k];
        // Start codes with no payload before the next one are skipped.
        if (n.payload >= end) continue;
        const int type = s[n.payload] & 0x1f;
        const bool vcl = type == 1 || type == 5;
        // first_mb_in_slice == 0 starts with a 1 bit.
        const bool firstSlice = vcl && n.payload + 1 < end && (s[n.payload + 1] & 0x80);
        const bool opensUnit = (type == 6 || type == 7 || type == 8 || type == 9) || firstSlice;
        if (opensUnit && hasSlice) {
            units.push_back(std::move(current));
            current.clear();
            hasSlice = false;
        }
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), s.begin() + long(n.payload), s.begin() + long(end));
        hasSlice = hasSlice || vcl;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

std::vector<Bytes> decodeReference(const QString& path, int w, int h, QString* error) {
    const QString raw = path + QStringLiteral(".yuv");
    if (!runFfmpeg({"-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}, error)) return {};
    const Bytes all = readBytes(raw);
    // I420 size: 320 x 240 gives 76800 + 2 × 160 × 120 = 115200 bytes. A trailing partial frame is
    // dropped, and a zero size yields no frames.
    const size_t frame = size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
    std::vector<Bytes> out;
    for (size_t off = 0; frame && off + frame <= all.size(); off += frame)
        out.emplace_back(all.begin() + long(off), all.begin() + long(off + frame));
    return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n == 0) return 0;
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Identical planes would give an infinite value, so 99 stands for equality.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

} // namespace mediatest
