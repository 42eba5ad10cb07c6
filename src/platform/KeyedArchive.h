#pragma once
// Keyed archives: a CBOR value in a small versioned envelope, written
// atomically (QSaveFile, mode 0600). A file that cannot be read back, whether
// truncated, corrupt, of another kind or a newer version, is moved aside to
// "<name>.bad-<time>" and reported, never deleted and never fatal.
//
// Envelope: a CBOR map {"format": "fielddesk-archive", "kind": <kind>,
// "version": <int>, "root": <value>}.

#include <QCborValue>
#include <QString>

namespace platform {

struct ArchiveReadResult {
    enum class Status { Ok, Missing, Refused };
    Status status = Status::Missing;
    QCborValue root;
    QString error;       // why it was refused
    QString movedAside;  // where a refused file went (empty when it could not be moved)
    bool ok() const { return status == Status::Ok; }
};

class KeyedArchive {
public:
    static constexpr int currentVersion = 1;
    static constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

    // Writes root under kind; false (with a log line) when the file could not be written.
    static bool write(const QString& path, const QString& kind, const QCborValue& root);

    // Reads a file written by write() with the same kind.
    static ArchiveReadResult read(const QString& path, const QString& kind);

    // Decodes an envelope from bytes without touching the disk (fuzzing, tests).
    static ArchiveReadResult decode(const QByteArray& bytes, const QString& kind);
    static QByteArray encode(const QString& kind, const QCborValue& root);
};

} // namespace platform
