/*
 * Appends one compact JSON event per line to a file, stamping each with wall-clock milliseconds.
 * The mutex serialises the writes and each line is flushed at once. write() does nothing unless
 * open() succeeded. hex() spells bytes as lowercase hex digits.
 */
#include "Recorder.h"

#include "StreamerLog.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <sys/time.h>

namespace streamer {

Recorder::~Recorder() {
    if (file_) fclose(file_);
}

bool Recorder::open(const std::string& path) {
    // "w" truncates the file; "e" asks glibc for a close-on-exec descriptor.
    file_ = fopen(path.c_str(), "we");
    if (!file_) logf("record: cannot write %s: %s", path.c_str(), strerror(errno));
    return file_ != nullptr;
}

void Recorder::write(QJsonObject event) {
    if (!file_) return;
    timeval tv;
    gettimeofday(&tv, nullptr);
    event.insert("t", double(int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000));
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    // The JSON is built before the lock, so only the file writes are serialised.
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite(line.constData(), 1, size_t(line.size()), file_);
    fputc('\n', file_);
    fflush(file_);
}

QString Recorder::hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(int(n * 2));
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: 0xA7 becomes "a7".
        out.append(QChar(digits[p[i] >> 4]));
        out.append(QChar(digits[p[i] & 15]));
    }
    return out;
}

} // namespace streamer
