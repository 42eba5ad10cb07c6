/*
 * Wraps a CBOR value in a map envelope on write and checks that envelope on read, so any file that
 * cannot be used becomes a Refused result rather than an error. write encodes the value and
 * commits it through QSaveFile. read checks the file's size and hands its bytes to decode. When
 * decode refuses, read renames the file aside, so the bad copy survives and the next write starts
 * fresh. decode and encode never touch the disk, so tests can drive them directly.
 */
#include "platform/KeyedArchive.h"

#include "platform/PlatformLog.h"

#include <QCborMap>
#include <QCborParserError>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace platform {

namespace {

// decode compares this as a whole string; a map with any other "format" is not one of these
// archives.
const QString kFormat = QStringLiteral("fielddesk-archive");

// Every refusal has this shape; only read fills in movedAside, after the fact.
ArchiveReadResult refused(const QString& why) {
    ArchiveReadResult r;
    r.status = ArchiveReadResult::Status::Refused;
    r.error = why;
    return r;
}

// Keeps the unreadable file for the user (or a bug report) under a new name.
QString moveAside(const QString& path) {
    // The stamp has one-second resolution, so two refusals in the same second collide and fall
    // through to the numbered suffix below.
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = path + ".bad-" + stamp;
    // Tries suffixes "-1" up to "-999"; if all are taken, the final check returns an empty path
    // and the file stays where it is.
    for (int i = 1; QFileInfo::exists(target) && i < 1000; ++i)
        target = path + ".bad-" + stamp + "-" + QString::number(i);
    if (QFileInfo::exists(target) || !QFile::rename(path, target)) return {};
    return target;
}

} // namespace

QByteArray KeyedArchive::encode(const QString& kind, const QCborValue& root) {
    QCborMap envelope;
    envelope.insert(QStringLiteral("format"), kFormat);
    envelope.insert(QStringLiteral("kind"), kind);
    envelope.insert(QStringLiteral("version"), currentVersion);
    envelope.insert(QStringLiteral("root"), root);
    return envelope.toCborValue().toCbor();
}

ArchiveReadResult KeyedArchive::decode(const QByteArray& bytes, const QString& kind) {
    if (bytes.isEmpty()) return refused("empty file");
    // Checked before parsing, so an oversized buffer never reaches the CBOR parser.
    if (bytes.size() > maxFileBytes) return refused("file too large");
    QCborParserError err;
    QCborValue v = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError)
        return refused(QString("unreadable at byte %1: %2").arg(err.offset).arg(err.errorString()));
    if (!v.isMap()) return refused("not an archive");
    QCborMap envelope = v.toMap();
    // A missing key gives an invalid value whose string is empty, so it fails this comparison too.
    if (envelope.value(QStringLiteral("format")).toString() != kFormat) return refused("not an archive");
    if (envelope.value(QStringLiteral("kind")).toString() != kind)
        return refused(QString("archive of another kind (%1)")
                           .arg(envelope.value(QStringLiteral("kind")).toString().left(64)));
    QCborValue version = envelope.value(QStringLiteral("version"));
    // Refuses a missing, non-integer, zero or negative version; for example 0 and the text "1" are
    // both refused.
    if (!version.isInteger() || version.toInteger() < 1)
        return refused("archive without a version");
    // An archive written with a higher version is refused rather than half understood.
    if (version.toInteger() > currentVersion)
        return refused(QString("archive of a newer version (%1)").arg(version.toInteger()));
    ArchiveReadResult r;
    r.status = ArchiveReadResult::Status::Ok;
    // root may be absent; the result is then still Ok, with an undefined value.
    r.root = envelope.value(QStringLiteral("root"));
    return r;
}

bool KeyedArchive::write(const QString& path, const QString& kind, const QCborValue& root) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        platform::log(QString("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    // Set on the temporary file before any byte is written, so the committed file never exists
    // with wider permissions.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = encode(kind, root);
    // A short write or a failed commit leaves the previous file untouched, because commit is the
    // only step that replaces it.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        platform::log(QString("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

ArchiveReadResult KeyedArchive::read(const QString& path, const QString& kind) {
    QFile file(path);
    // The default result is Status::Missing; a missing file is neither logged nor moved.
    if (!file.exists()) return {};
    ArchiveReadResult r;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable for now (permissions): leave it where it is.
        r = refused(file.errorString());
        platform::log(QString("cannot read %1: %2").arg(path, r.error));
        return r;
    }
    if (file.size() > maxFileBytes) {
        r = refused("file too large");
    } else {
        // Reads one byte past the cap, so a file that grew after the size check still fails
        // decode's size test.
        r = decode(file.read(maxFileBytes + 1), kind);
    }
    // Closed before moveAside renames the file.
    file.close();
    if (!r.ok()) {
        r.movedAside = moveAside(path);
        platform::log(QString("refused %1 (%2); %3")
                          .arg(path, r.error,
                               r.movedAside.isEmpty() ? QString("could not move it aside")
                                                      : "kept as " + r.movedAside));
    }
    return r;
}

} // namespace platform
