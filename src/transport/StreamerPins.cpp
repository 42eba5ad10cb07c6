/*
 * Keeps streamer certificate pins in one line-per-streamer file and answers lookups against it.
 * Each public call first checks the id, then takes one process-wide mutex and reads the whole file
 * through readPins. It scans the lines with pinOnLine, and checkAndPin and acceptNewCertificate
 * write the full line list back through writePins. Lines that do not parse as "<id> <64 hex>" are
 * carried through unchanged when the file is rewritten.
 */
#include "transport/StreamerPins.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <cctype>
#include <mutex>

namespace transport {

namespace {

// A file above this size counts as unreadable, so checkAndPin answers Failed instead of appending
// to it.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;
constexpr int kMaxIdLength = 256;

// A function-local static, so the mutex exists before any first use. It serialises callers within
// this process only.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

struct PinFile {
    bool readable = false;
    QList<QByteArray> lines;  // every line as found, without its newline
};

// A missing file is readable with no lines, which means first use. A file that cannot be read has
// readable false, so the callers that write refuse rather than replace it.
PinFile readPins() {
    PinFile out;
    QFile f(StreamerPins::filePath());
    if (!f.exists()) {
        out.readable = true;
        return out;
    }
    if (f.size() > kMaxFileSize || !f.open(QIODevice::ReadOnly)) {
        logLine(QString("StreamerPins: %1 is unreadable or larger than %2 bytes").arg(f.fileName()).arg(kMaxFileSize));
        return out;
    }
    // One byte past the cap is requested, so a file that grew after the size check is still
    // caught.
    const QByteArray all = f.read(kMaxFileSize + 1);
    if (all.size() > kMaxFileSize) return out;
    out.lines = all.split('\n');
    // Splitting "a\nb\n" gives "a", "b" and "", and dropping the empty tail keeps a rewrite from
    // adding a blank line.
    if (!out.lines.isEmpty() && out.lines.last().isEmpty()) out.lines.removeLast();
    out.readable = true;
    return out;
}

// The fingerprint on a line for id, or an empty array.
QByteArray pinOnLine(const QByteArray& line, const QByteArray& id) {
    // space <= 0 rejects lines with no space and lines that start with one. The id must match the
    // text before the first space exactly.
    const int space = line.indexOf(' ');
    if (space <= 0 || line.left(space) != id) return {};
    const QByteArray hex = line.mid(space + 1).trimmed();
    // 64 hex digits decode to the 32 bytes of a SHA-256. Anything else yields empty, which callers
    // treat as no pin on that line.
    if (hex.size() != 64) return {};
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return QByteArray::fromHex(hex);
}

bool writePins(const QList<QByteArray>& lines) {
    const QString path = StreamerPins::filePath();
    if (path.isEmpty()) return false;
    // QSaveFile writes a temporary and replaces the target only on commit, so a failed write
    // leaves the old pins in place.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QByteArray& line : lines) {
        f.write(line);
        f.write("\n");
    }
    if (!f.commit()) return false;
    // The owner-only mode is also applied to the committed file at its final path.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool validFingerprint(const QByteArray& sha256) { return sha256.size() == 32; }

} // namespace

// The id must hold no space, control character or DEL, because a space ends the id field and a
// newline would split the pin across lines.
bool StreamerPins::isValidId(const QString& id) {
    if (id.isEmpty() || id.size() > kMaxIdLength) return false;
    for (QChar c : id)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || !c.isPrint()) return false;
    return true;
}

QString StreamerPins::idForAddress(const QString& address, int port) { return address + ":" + QString::number(port); }

// Empty when the data folder is unknown. readPins then finds no file, and writePins returns false.
QString StreamerPins::filePath() {
    const QString dir = platform::xdg::dataDir();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(kFileName);
}

std::optional<QByteArray> StreamerPins::pinnedCertificate(const QString& id) {
    if (!isValidId(id)) return std::nullopt;
    std::lock_guard<std::mutex> guard(fileLock());
    const PinFile pins = readPins();
    const QByteArray key = id.toUtf8();
    for (const QByteArray& line : pins.lines) {
        const QByteArray pin = pinOnLine(line, key);
        if (!pin.isEmpty()) return pin;
    }
    return std::nullopt;
}

// The first line carrying a pin for id decides. FirstUse is returned even when the new pin could
// not be stored, which is only logged. A malformed line for id is skipped and a fresh line is
// appended after it.
StreamerPins::Verdict StreamerPins::checkAndPin(const QString& id, const QByteArray& sha256) {
    if (!isValidId(id) || !validFingerprint(sha256)) {
        logLine("StreamerPins: no usable streamer id or certificate fingerprint");
        return Verdict::Failed;
    }
    std::lock_guard<std::mutex> guard(fileLock());
    PinFile pins = readPins();
    if (!pins.readable) return Verdict::Failed;
    const QByteArray key = id.toUtf8();
    for (const QByteArray& line : pins.lines) {
        const QByteArray pin = pinOnLine(line, key);
        if (!pin.isEmpty()) return pin == sha256 ? Verdict::Match : Verdict::Changed;
    }
    pins.lines.append(key + ' ' + sha256.toHex());
    if (!writePins(pins.lines))
        logLine("StreamerPins: the certificate of streamer " + id + " could not be stored in " + filePath());
    else
        logLine("StreamerPins: first TLS session with streamer " + id + ", certificate SHA-256 " +
                QString::fromLatin1(sha256.toHex()) + " pinned");
    return Verdict::FirstUse;
}

// Every line whose id field equals id is dropped, malformed or not, before the new pin is
// appended. The other lines keep their order.
bool StreamerPins::acceptNewCertificate(const QString& id, const QByteArray& sha256) {
    if (!isValidId(id) || !validFingerprint(sha256)) return false;
    std::lock_guard<std::mutex> guard(fileLock());
    PinFile pins = readPins();
    if (!pins.readable) return false;
    const QByteArray key = id.toUtf8();
    QList<QByteArray> kept;
    for (const QByteArray& line : pins.lines) {
        const int space = line.indexOf(' ');
        if (space > 0 && line.left(space) == key) continue;  // the old pin (or a broken line of this id)
        kept.append(line);
    }
    kept.append(key + ' ' + sha256.toHex());
    const bool ok = writePins(kept);
    logLine(QString("StreamerPins: new certificate of streamer %1 %2 (SHA-256 %3)")
                .arg(id, ok ? "accepted by the user" : "could not be stored", QString::fromLatin1(sha256.toHex())));
    return ok;
}

} // namespace transport
