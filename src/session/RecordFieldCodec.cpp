/*
 * Describes each archived field of a ConnectionRecord in one table of key and member, and converts
 * values to and from CBOR by visiting that member. The table's order gives the field index used by
 * keys(), fieldIndex(), write(), read() and the per-field arrays of RecordArchive, and
 * positionalFields() maps the old array order onto the same indices. Plain members are reached
 * through pointers to members of ConnectionRecordFields, while uid and mac go through the record's
 * accessors and setters, and the view field is never stored. read() checks type, range and size
 * before it assigns, so a refused value leaves the field as it was.
 */
#include "session/RecordFieldCodec.h"

#include <QCborArray>
#include <QCborMap>

#include <limits>
#include <variant>

namespace session {

namespace {

using F = ConnectionRecordFields;
// Markers for fields that have no plain member pointer: uid and mac are read through the record's
// accessors and set through its setters, and the view field is skipped.
struct UidField {};
struct MacField {};
struct ViewField {};  // the row view: its key is kept in place, its value is not archived

using Member = std::variant<QString F::*, std::optional<QString> F::*, int32_t F::*,
                            uint32_t F::*, bool F::*, uint64_t F::*,
                            std::optional<QByteArray> F::*, std::optional<QVariantList> F::*,
                            std::optional<QVariantMap> F::*, UidField, MacField, ViewField>;

// One table row: the archive key and how to reach the value, where the variant alternative picks
// the conversion in write() and read().
struct Field {
    QLatin1StringView key;
    Member member;
};

// Index 0 must stay "name", because decodeOne reads field 0 first as the name. The row count must
// equal fieldCount, and this order is the keyed writing order and the meaning of every field
// index.
const std::array<Field, RecordFieldCodec::fieldCount>& fields() {
    static const std::array<Field, RecordFieldCodec::fieldCount> table = {{
        {QLatin1StringView("name"), &F::name},
        {QLatin1StringView("address"), &F::address},
        {QLatin1StringView("password"), &F::password},
        {QLatin1StringView("cmdline"), &F::cmdline},
        {QLatin1StringView("port"), &F::port},
        {QLatin1StringView("resolution"), &F::resolution},
        {QLatin1StringView("dev_type"), &F::dev_type},
        {QLatin1StringView("discovered"), &F::discovered},
        {QLatin1StringView("mac"), MacField{}},
        {QLatin1StringView("uid"), UidField{}},
        {QLatin1StringView("googlejid"), &F::googlejid},
        {QLatin1StringView("jingle_model"), &F::jingle_model},
        {QLatin1StringView("jingle_status"), &F::jingle_status},
        {QLatin1StringView("xmppSupport"), &F::xmppSupport},
        {QLatin1StringView("upnp"), &F::upnp},
        {QLatin1StringView("sid"), &F::sid},
        {QLatin1StringView("cloudServerType"), &F::cloudServerType},
        {QLatin1StringView("viewList"), ViewField{}},
        {QLatin1StringView("isShared"), &F::isShared},
        {QLatin1StringView("sharedOwnerQNID"), &F::sharedOwnerQNID},
        {QLatin1StringView("sharedToken"), &F::sharedToken},
        {QLatin1StringView("sharedTokenStatus"), &F::sharedTokenStatus},
        {QLatin1StringView("sharedCredential"), &F::sharedCredential},
        {QLatin1StringView("xPasscode"), &F::xPasscode},
        {QLatin1StringView("tagIDs"), &F::tagIDs},
        {QLatin1StringView("zrs_ver"), &F::zrs_ver},
        {QLatin1StringView("OSAccount"), &F::OSAccount},
        {QLatin1StringView("OSDomain"), &F::OSDomain},
        {QLatin1StringView("OSPassword"), &F::OSPassword},
        {QLatin1StringView("personalCode"), &F::personalCode},
        {QLatin1StringView("videoQuality"), &F::videoQuality},
        {QLatin1StringView("sharedCategory"), &F::sharedCategory},
        {QLatin1StringView("OSDomainExpanded"), &F::OSDomainExpanded},
        {QLatin1StringView("connected"), &F::connected},
        {QLatin1StringView("publicIP"), &F::publicIP},
        {QLatin1StringView("rmmSessionPwd"), &F::rmmSessionPwd},
        {QLatin1StringView("extraInfo"), &F::extraInfo},
        {QLatin1StringView("backendCapability"), &F::backendCapability},
        {QLatin1StringView("domainNames"), &F::domainNames},
        {QLatin1StringView("sessionType"), &F::sessionType},
        {QLatin1StringView("accessPermission"), &F::accessPermission},
        {QLatin1StringView("hostName"), &F::hostName},
    }};
    return table;
}

// Merges the lambdas into one visitor whose operator() overloads choose a branch by the member's
// type; the deduction guide lets the braced list deduce the lambda types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Shared reasons that read() returns; the caller puts them after the key in its log line.
const QString kWrongType = QStringLiteral("has the wrong type");
const QString kTooLong = QStringLiteral("is too long");

// A UTF-16 unit never needs more than three UTF-8 bytes, so a text of up to 21845 units (65536 /
// 3) gives at most 65535 bytes and skips the conversion; only longer texts are converted and
// measured.
bool textTooLong(const QString& s) {
    // UTF-8 never takes fewer bytes than UTF-16 units, so only long texts need measuring.
    return s.size() > RecordFieldCodec::maxTextBytes / 3 &&
           s.toUtf8().size() > RecordFieldCodec::maxTextBytes;
}

// Lists and dictionaries come back as QVariant trees, so only plain values
// are let through: no tags (dates, URLs, expressions), no undefined or simple
// values, text keys only, and bounded size and depth.
QString checkNested(const QCborValue& v, int depth, qsizetype& entries) {
    // The top value is at depth 0; values down to depth 16 pass, and one at depth 17 refuses the
    // whole value.
    if (depth > RecordFieldCodec::maxNestedDepth) return QStringLiteral("is nested too deeply");
    switch (v.type()) {
    // Numbers, booleans and null pass as they are.
    case QCborValue::Integer:
    case QCborValue::Double:
    case QCborValue::False:
    case QCborValue::True:
    case QCborValue::Null:
        return {};
    case QCborValue::String:
        return textTooLong(v.toString()) ? kTooLong : QString();
    case QCborValue::ByteArray:
        return v.toByteArray().size() > RecordFieldCodec::maxDataBytes ? kTooLong : QString();
    case QCborValue::Array: {
        const QCborArray a = v.toArray();
        // entries is shared by reference through the recursion, so the limit counts members of
        // every level together: an array of 100 arrays of 100 items reaches 100 + 10000 = 10100
        // and is refused.
        if ((entries += a.size()) > RecordFieldCodec::maxNestedEntries)
            return QStringLiteral("has too many entries");
        for (const QCborValue& e : a)
            if (QString why = checkNested(e, depth + 1, entries); !why.isEmpty()) return why;
        return {};
    }
    case QCborValue::Map: {
        const QCborMap m = v.toMap();
        if ((entries += m.size()) > RecordFieldCodec::maxNestedEntries)
            return QStringLiteral("has too many entries");
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            // Keys are checked before the conversion to QVariantMap, whose keys are texts.
            if (!it.key().isString()) return QStringLiteral("has a key that is not a text");
            if (textTooLong(it.key().toString())) return kTooLong;
            if (QString why = checkNested(it.value(), depth + 1, entries); !why.isEmpty()) return why;
        }
        return {};
    }
    // Tagged values, undefined, simple values and every other type land here.
    default:
        return QStringLiteral("holds a value of an unsupported type");
    }
}

// An absent optional is written as CBOR null, which read() treats as "leave unchanged".
QCborValue optionalText(const std::optional<QString>& s) {
    return s ? QCborValue(*s) : QCborValue(nullptr);
}
QCborValue optionalBytes(const std::optional<QByteArray>& b) {
    return b ? QCborValue(*b) : QCborValue(nullptr);
}

// Reads an identifier of fixed length into the record through its setter.
QString readId(const QCborValue& v, qsizetype length,
               void (ConnectionRecord::*set)(const std::optional<QByteArray>&),
               ConnectionRecord& r) {
    // Null means no identifier, so the record keeps its default.
    if (v.isNull()) return {};
    if (!v.isByteArray()) return kWrongType;
    const QByteArray b = v.toByteArray();
    // Exact length only: a longer or shorter value is refused rather than cut or padded.
    if (b.size() != length) return QStringLiteral("has the wrong length");
    (r.*set)(b);
    return {};
}

} // namespace

// Built once on first use from the table, so keys and field indices cannot disagree.
const std::array<QLatin1StringView, RecordFieldCodec::fieldCount>& RecordFieldCodec::keys() {
    static const auto table = [] {
        std::array<QLatin1StringView, fieldCount> k;
        for (size_t i = 0; i < fieldCount; ++i) k[i] = fields()[i].key;
        return k;
    }();
    return table;
}

const std::array<size_t, RecordFieldCodec::positionalCount>& RecordFieldCodec::positionalFields() {
    static const auto table = [] {
        // Differs from the keyed order (port and resolution come before cmdline) and lacks
        // dev_type and uid. Each name must match a key of fields(), because the resulting index is
        // used into per-field arrays.
        static const char* const order[positionalCount] = {
            "name", "address", "password", "port", "resolution", "cmdline", "discovered",
            "mac", "googlejid", "jingle_model", "jingle_status", "xmppSupport", "upnp",
            "sid", "cloudServerType", "viewList", "isShared", "sharedOwnerQNID",
            "sharedToken", "sharedTokenStatus", "sharedCredential", "xPasscode", "tagIDs",
            "zrs_ver", "OSAccount", "OSDomain", "OSPassword", "personalCode",
            "videoQuality", "sharedCategory", "OSDomainExpanded", "connected", "publicIP",
            "rmmSessionPwd", "extraInfo", "backendCapability", "domainNames", "sessionType",
            "accessPermission", "hostName"};
        std::array<size_t, positionalCount> idx{};
        for (size_t i = 0; i < positionalCount; ++i)
            idx[i] = fieldIndex(QString::fromLatin1(order[i]));
        return idx;
    }();
    return table;
}

// Linear search over the 42 keys, an exact and case-sensitive match.
size_t RecordFieldCodec::fieldIndex(QStringView key) {
    for (size_t i = 0; i < fieldCount; ++i)
        if (fields()[i].key == key) return i;
    return fieldCount;
}

QCborValue RecordFieldCodec::write(const ConnectionRecord& r, size_t field) {
    // An index out of range gives an undefined CBOR value.
    if (field >= fieldCount) return QCborValue();
    // Each lambda matches one Member alternative. 32-bit integers are widened to qint64, so
    // 4294967295 is written as a positive number, and a 64-bit unsigned value keeps its bits, so
    // 18446744073709551615 is written as -1.
    return std::visit(
        Overloaded{
            [&](QString F::*m) { return QCborValue(r.*m); },
            [&](std::optional<QString> F::*m) { return optionalText(r.*m); },
            [&](int32_t F::*m) { return QCborValue(qint64(r.*m)); },
            [&](uint32_t F::*m) { return QCborValue(qint64(r.*m)); },
            [&](bool F::*m) { return QCborValue(r.*m); },
            // Stored with the bit pattern of a signed 64-bit integer.
            [&](uint64_t F::*m) { return QCborValue(static_cast<qint64>(r.*m)); },
            [&](std::optional<QByteArray> F::*m) { return optionalBytes(r.*m); },
            [&](std::optional<QVariantList> F::*m) {
                // Lists and dictionaries are converted from their QVariant trees; absent ones are
                // written as null.
                return (r.*m) ? QCborValue(QCborArray::fromVariantList(*(r.*m))) : QCborValue(nullptr);
            },
            [&](std::optional<QVariantMap> F::*m) {
                return (r.*m) ? QCborValue(QCborMap::fromVariantMap(*(r.*m))) : QCborValue(nullptr);
            },
            [&](UidField) { return optionalBytes(r.uid()); },
            [&](MacField) { return optionalBytes(r.mac()); },
            [&](ViewField) { return QCborValue(nullptr); },
        },
        fields()[field].member);
}

QString RecordFieldCodec::read(ConnectionRecord& r, size_t field, const QCborValue& v) {
    // An out-of-range index returns a reason, so the caller counts and logs it like any other
    // refusal.
    if (field >= fieldCount) return QStringLiteral("is not archived");
    return std::visit(
        Overloaded{
            [&](QString F::*m) -> QString {
                if (v.isNull()) return {};  // absent: keeps ""
                if (!v.isString()) return kWrongType;
                QString s = v.toString();
                // The length is measured in UTF-8 bytes against maxTextBytes.
                if (textTooLong(s)) return kTooLong;
                r.*m = std::move(s);
                return {};
            },
            [&](std::optional<QString> F::*m) -> QString {
                // Null leaves the optional as it was, absent by default, so a text that was sent
                // empty and one that was never sent stay distinct.
                if (v.isNull()) return {};
                if (!v.isString()) return kWrongType;
                QString s = v.toString();
                if (textTooLong(s)) return kTooLong;
                r.*m = std::move(s);
                return {};
            },
            [&](int32_t F::*m) -> QString {
                // There is no null case here: null counts as the wrong type, and the field keeps
                // its default.
                if (!v.isInteger()) return kWrongType;
                const qint64 n = v.toInteger();
                // A value outside the int32 range is refused rather than truncated.
                if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
                    return QStringLiteral("is out of range");
                r.*m = int32_t(n);
                return {};
            },
            [&](uint32_t F::*m) -> QString {
                // A writer that stored it as a signed 32-bit number is read the same way.
                if (!v.isInteger()) return kWrongType;
                const qint64 n = v.toInteger();
                // Accepts -2147483648 to 4294967295; negatives wrap modulo 2^32, so -1 reads as
                // 4294967295, the same bits a signed writer stored.
                if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
                    return QStringLiteral("is out of range");
                r.*m = uint32_t(n);
                return {};
            },
            [&](bool F::*m) -> QString {
                if (!v.isBool()) return kWrongType;
                r.*m = v.toBool();
                return {};
            },
            [&](uint64_t F::*m) -> QString {
                if (!v.isInteger()) return kWrongType;
                // No range check: any integer is taken as its 64-bit pattern, so -1 becomes
                // 18446744073709551615, which reverses what write() does.
                r.*m = static_cast<uint64_t>(v.toInteger());
                return {};
            },
            [&](std::optional<QByteArray> F::*m) -> QString {
                if (v.isNull()) return {};
                if (!v.isByteArray()) return kWrongType;
                QByteArray b = v.toByteArray();
                // Data over maxDataBytes (1 MiB) is refused.
                if (b.size() > maxDataBytes) return kTooLong;
                r.*m = std::move(b);
                return {};
            },
            [&](std::optional<QVariantList> F::*m) -> QString {
                if (v.isNull()) return {};
                if (!v.isArray()) return kWrongType;
                qsizetype entries = 0;
                // The whole tree is checked before anything is assigned, so a refused list leaves
                // the field unchanged.
                if (QString why = checkNested(v, 0, entries); !why.isEmpty()) return why;
                r.*m = v.toArray().toVariantList();
                return {};
            },
            [&](std::optional<QVariantMap> F::*m) -> QString {
                if (v.isNull()) return {};
                if (!v.isMap()) return kWrongType;
                qsizetype entries = 0;
                if (QString why = checkNested(v, 0, entries); !why.isEmpty()) return why;
                // Checked first, then converted; by this point every map key is a text.
                r.*m = v.toMap().toVariantMap();
                return {};
            },
            [&](UidField) {
                // The required length comes from ConnectionRecord, and the setter stores the
                // value.
                return readId(v, ConnectionRecord::uidLength, &ConnectionRecord::setUid, r);
            },
            [&](MacField) {
                // mac is read the same way with macLength; after it, a value of any type for the
                // view field is accepted and dropped.
                return readId(v, ConnectionRecord::macLength, &ConnectionRecord::setMac, r);
            },
            [&](ViewField) { return QString(); },
        },
        fields()[field].member);
}

} // namespace session
