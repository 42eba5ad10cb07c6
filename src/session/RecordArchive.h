#pragma once
// Saved computers on disk. A record is a CBOR map keyed by field name (the
// form written today) or, in files from older versions, a CBOR array of the
// values in a fixed order (told apart by the missing "name" key). A list of
// records is a CBOR array inside a platform::KeyedArchive of kind "records".
//
// Reading keeps as much of the user's list as it can: a bad value falls back
// to its field's default, a record without a usable name is skipped, and the
// rest still loads; each problem gives a log line (values are never logged).
// When anything could not be read, a copy of the file is kept beside it so the
// next save cannot erase what was skipped. A file that cannot be decoded at all
// is moved aside by KeyedArchive.

#include "session/ConnectionRecord.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QList>
#include <QString>

#include <optional>

namespace session {

struct RecordLoadResult {
    enum class Status {
        Ok,       // the file was read (records may still have been skipped)
        Missing,  // no file: a first start
        Refused,  // nothing could be read; the file was moved aside
    };
    Status status = Status::Missing;
    QList<ConnectionRecord> records;
    int skipped = 0;      // entries that were not usable records
    int fieldsReset = 0;  // values that fell back to their defaults
    QString error;        // why the file was refused
    QString keptCopy;     // where the refused file, or a copy of a partly read one, went

    bool ok() const { return status == Status::Ok; }
    // Everything in the file came back.
    bool complete() const { return status != Status::Refused && skipped == 0 && fieldsReset == 0; }
};

class RecordArchive {
public:
    static constexpr int maxRecords = 100000;
    static const QString kind;  // "records"

    static QCborMap encodeKeyed(const ConnectionRecord& record);
    // The old positional form; written only to produce test fixtures and seeds.
    static QCborArray encodePositional(const ConnectionRecord& record);

    // A record from either form, or nothing when it has no usable name.
    // Problems are logged with the record's position; fieldsReset (if given)
    // is increased by the number of values that fell back to defaults.
    static std::optional<ConnectionRecord> decodeRecord(const QCborValue& value, int index = 0,
                                                        int* fieldsReset = nullptr);

    static QCborArray encodeList(const QList<ConnectionRecord>& records);
    // Refused (with error) when root is not a list; nothing is moved here.
    static RecordLoadResult decodeList(const QCborValue& root);

    // The archive's bytes to records without touching the disk (fuzzing, tests).
    static RecordLoadResult decodeFile(const QByteArray& bytes);

    // Atomic; false (with a log line) when the file could not be written.
    static bool saveRecords(const QString& path, const QList<ConnectionRecord>& records);
    static RecordLoadResult loadRecords(const QString& path);
};

} // namespace session
