#pragma once
// The archived fields of a ConnectionRecord: their keys in writing order, the
// old positional order, and how each value is written to and read from CBOR.
// RecordArchive builds the keyed and positional forms on top of this.
//
// Reading never trusts the value: a wrong type, an out-of-range number or an
// oversized text, data field, list or dictionary is refused and the field
// keeps its default; the caller logs the reason (never the value).

#include "session/ConnectionRecord.h"

#include <QCborValue>
#include <QLatin1StringView>
#include <QString>

#include <array>
#include <cstddef>

namespace session {

class RecordFieldCodec {
public:
    static constexpr size_t fieldCount = 42;       // keyed form
    static constexpr size_t positionalCount = 40;  // old positional form: no dev_type, no uid

    static constexpr qsizetype maxTextBytes = 64 * 1024;
    static constexpr qsizetype maxDataBytes = 1024 * 1024;
    // Entries over all levels of one list or dictionary value, and its depth.
    static constexpr int maxNestedEntries = 10000;
    static constexpr int maxNestedDepth = 16;

    // Archive keys in writing order; index i is "field i" below.
    static const std::array<QLatin1StringView, fieldCount>& keys();
    // Field index of each position of the old positional form.
    static const std::array<size_t, positionalCount>& positionalFields();
    // Field index of a key, or fieldCount when the key is not archived.
    static size_t fieldIndex(QStringView key);

    static QCborValue write(const ConnectionRecord& record, size_t field);
    // Empty when the value was taken; otherwise why it was refused (the field
    // is left untouched).
    static QString read(ConnectionRecord& record, size_t field, const QCborValue& value);
};

} // namespace session
