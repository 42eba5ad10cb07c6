/*
 * Turns saved-computer records into CBOR and back, and loads and saves the list through
 * platform::KeyedArchive. Loading runs loadRecords, then KeyedArchive::read, then decodeList, then
 * decodeOne for each entry, with RecordFieldCodec reading each field; decodeFile takes the same
 * path from bytes already in memory. One ProblemLog is shared by a whole list, so its line cap
 * counts the problems of every entry together, while decodeRecord gets a fresh one for each call.
 * After a refused or partial read, loadRecords keeps the file, or a copy of it, under a ".bad-"
 * name beside the original.
 */
#include "session/RecordArchive.h"

#include "platform/KeyedArchive.h"
#include "platform/PlatformLog.h"
#include "session/RecordFieldCodec.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace session {

const QString RecordArchive::kind = QStringLiteral("records");

namespace {

// A damaged file can hold the same problem a hundred thousand times; the log
// gets the first ones and a summary.
class ProblemLog {
public:
    void line(const QString& text) {
        ++count_;
        if (count_ <= kMaxLines)
            platform::log(text);
        else if (count_ == kMaxLines + 1)
            platform::log(QStringLiteral("Saved computers: further problems are not logged"));
    }

private:
    static constexpr int kMaxLines = 50;
    int count_ = 0;
};

// Names come from the file: keep log lines single and short.
QString printableName(const QString& name) {
    // At most 64 UTF-16 units, and each non-printable one, such as a newline, becomes '?', so a
    // name cannot split a log line.
    QString s = name.left(64);
    for (QChar& c : s)
        if (!c.isPrint()) c = u'?';
    return s;
}

// Reads one list entry; index is used only in log lines, and fieldsReset grows by one for each
// value that read refused. Returns nothing when the entry is neither a map nor an array, or when
// its name is missing, refused or empty.
std::optional<ConnectionRecord> decodeOne(const QCborValue& value, int index, int& fieldsReset,
                                          ProblemLog& problems) {
    constexpr size_t n = RecordFieldCodec::fieldCount;
    std::array<QCborValue, n> found;
    std::array<bool, n> present{};
    bool positional = false;

    if (value.isMap()) {
        const QCborMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!it.key().isString()) continue;
            const size_t f = RecordFieldCodec::fieldIndex(it.key().toString());
            // A key that is not archived maps to n and is dropped; when a key is given twice, the
            // first value wins.
            if (f < n && !present[f]) {
                found[f] = it.value();
                present[f] = true;
            }
        }
    } else if (value.isArray()) {
        positional = true;
        const QCborArray array = value.toArray();
        const auto& order = RecordFieldCodec::positionalFields();
        // Values past the 40 known positions are ignored, and a shorter array leaves the later
        // fields absent, so they keep their defaults.
        const qsizetype count = std::min<qsizetype>(array.size(), RecordFieldCodec::positionalCount);
        for (qsizetype i = 0; i < count; ++i) {
            found[order[size_t(i)]] = array.at(i);
            present[order[size_t(i)]] = true;
        }
    } else {
        problems.line(QString("Saved computers: entry %1 is not a record; skipped").arg(index));
        return std::nullopt;
    }

    // Starts from the record's defaults; only fields that are present and accepted by read are
    // changed, and uid, which the positional form lacks, keeps its default.
    ConnectionRecord record;
    if (positional) record.dev_type = 0;  // the old form did not keep it

    // Field 0 is the name; without one the record is no use to anybody.
    QString why = present[0] ? RecordFieldCodec::read(record, 0, found[0]) : QStringLiteral("is missing");
    // read takes a null name without changing the default, so that case arrives here as an empty
    // name.
    if (why.isEmpty() && record.name.isEmpty()) why = QStringLiteral("is empty");
    if (!why.isEmpty()) {
        problems.line(QString("Saved computers: entry %1 skipped: its name %2").arg(index).arg(why));
        return std::nullopt;
    }
    // The name is read first so that every later log line can show it.
    for (size_t f = 1; f < n; ++f) {
        if (!present[f]) continue;  // written by a version that did not know the field
        why = RecordFieldCodec::read(record, f, found[f]);
        if (why.isEmpty()) continue;
        ++fieldsReset;
        // Only the key and the reason go into the line, never the value.
        problems.line(QString("Saved computers: entry %1 (\"%2\"): \"%3\" %4; using the default")
                          .arg(QString::number(index), printableName(record.name),
                               RecordFieldCodec::keys()[f], why));
    }
    return record;
}

// Beside the original, named like the files KeyedArchive moves aside.
QString keepAside(const QString& path, bool move) {
    // Resolution is one second, so a second keep within the same second takes a numbered name,
    // from -1 up to -999.
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = path + ".bad-" + stamp;
    for (int i = 1; QFileInfo::exists(target) && i < 1000; ++i)
        target = path + ".bad-" + stamp + "-" + QString::number(i);
    // Empty when all 1000 names are taken or when the rename or copy fails; the callers then log
    // that nothing was kept.
    if (QFileInfo::exists(target)) return {};
    const bool done = move ? QFile::rename(path, target) : QFile::copy(path, target);
    if (!done) return {};
    // Owner-only access, because the kept file holds the same saved values, passwords among them,
    // as the original.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    return target;
}

} // namespace

// Writes all 42 fields in table order, including null for the view field, so every key is present
// when the record is read back.
QCborMap RecordArchive::encodeKeyed(const ConnectionRecord& record) {
    QCborMap map;
    for (size_t f = 0; f < RecordFieldCodec::fieldCount; ++f)
        map.insert(QString(RecordFieldCodec::keys()[f]), RecordFieldCodec::write(record, f));
    return map;
}

// The 40 values in the old order; dev_type and uid are not written.
QCborArray RecordArchive::encodePositional(const ConnectionRecord& record) {
    QCborArray array;
    for (size_t f : RecordFieldCodec::positionalFields()) array.append(RecordFieldCodec::write(record, f));
    return array;
}

std::optional<ConnectionRecord> RecordArchive::decodeRecord(const QCborValue& value, int index,
                                                            int* fieldsReset) {
    // A fresh log for each call, so the 50-line cap applies to this one record only.
    ProblemLog problems;
    int reset = 0;
    auto record = decodeOne(value, index, reset, problems);
    if (fieldsReset) *fieldsReset += reset;
    return record;
}

// Lists are written in the keyed form only.
QCborArray RecordArchive::encodeList(const QList<ConnectionRecord>& records) {
    QCborArray array;
    for (const ConnectionRecord& r : records) array.append(encodeKeyed(r));
    return array;
}

RecordLoadResult RecordArchive::decodeList(const QCborValue& root) {
    RecordLoadResult result;
    if (!root.isArray()) {
        result.status = RecordLoadResult::Status::Refused;
        result.error = QStringLiteral("not a list of records");
        return result;
    }
    result.status = RecordLoadResult::Status::Ok;
    const QCborArray array = root.toArray();
    ProblemLog problems;
    qsizetype count = array.size();
    // Entries past maxRecords are counted as skipped without being decoded; for example, 100005
    // entries give 5 skipped before any entry is looked at.
    if (count > maxRecords) {
        problems.line(QString("Saved computers: the file holds %1 entries; only the first %2 are read")
                          .arg(count)
                          .arg(maxRecords));
        result.skipped += int(count - maxRecords);
        count = maxRecords;
    }
    for (qsizetype i = 0; i < count; ++i) {
        // Positions in log lines start at 1.
        auto record = decodeOne(array.at(i), int(i + 1), result.fieldsReset, problems);
        if (record)
            result.records.append(std::move(*record));
        else
            ++result.skipped;
    }
    // The summary's total is the full array size, so entries cut off by maxRecords show up in the
    // difference.
    if (!result.complete())
        platform::log(QString("Saved computers: read %1 of %2 entries, %3 values reset to defaults")
                          .arg(result.records.size())
                          .arg(array.size())
                          .arg(result.fieldsReset));
    return result;
}

RecordLoadResult RecordArchive::decodeFile(const QByteArray& bytes) {
    const platform::ArchiveReadResult archive = platform::KeyedArchive::decode(bytes, kind);
    if (!archive.ok()) {
        RecordLoadResult result;
        result.status = RecordLoadResult::Status::Refused;
        result.error = archive.error;
        return result;
    }
    return decodeList(archive.root);
}

bool RecordArchive::saveRecords(const QString& path, const QList<ConnectionRecord>& records) {
    return platform::KeyedArchive::write(path, kind, encodeList(records));
}

RecordLoadResult RecordArchive::loadRecords(const QString& path) {
    const platform::ArchiveReadResult archive = platform::KeyedArchive::read(path, kind);
    RecordLoadResult result;
    switch (archive.status) {
    case platform::ArchiveReadResult::Status::Missing:
        // No file: the default result, with status Missing and no records.
        return result;
    case platform::ArchiveReadResult::Status::Refused:
        result.status = RecordLoadResult::Status::Refused;
        result.error = archive.error;
        // KeyedArchive has already moved the file; its new name is passed on.
        result.keptCopy = archive.movedAside;
        return result;
    case platform::ArchiveReadResult::Status::Ok:
        break;
    }
    result = decodeList(archive.root);
    if (result.status == RecordLoadResult::Status::Refused) {
        // The archive was readable but its root is not a list, so the file is moved aside like an
        // undecodable one and the next save starts a new file.
        result.keptCopy = keepAside(path, true);
        platform::log(QString("refused %1 (%2); %3")
                          .arg(path, result.error,
                               result.keptCopy.isEmpty() ? QString("could not move it aside")
                                                         : "kept as " + result.keptCopy));
    } else if (!result.complete()) {
        // The next save rewrites the file with only what was read.
        result.keptCopy = keepAside(path, false);
        platform::log(QString("Saved computers: %1 was read in part; %2")
                          .arg(path, result.keptCopy.isEmpty() ? QString("could not keep a copy")
                                                               : "a copy is kept as " + result.keptCopy));
    }
    return result;
}

} // namespace session
