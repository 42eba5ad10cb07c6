/*
 * Provides loose conversions between texts, bytes and numbers, and readers that coerce whatever
 * type a QVariantMap holds. Texts are parsed as leading white space, an optional sign and a run of
 * ASCII digits. The text and floating-point paths clamp out-of-range values. The map readers first
 * sort a value into a Kind, then pick one conversion per kind; they return the caller's default
 * only for missing or unrecognised values. The remaining helpers wrap Qt calls for hex, Base64,
 * percent encoding, UTF-8 and random text.
 */
#include "platform/SharedExtensions.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// Returns -1 for anything outside 0-9, a-f and A-F, including any non-ASCII character.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// The leading integer of a text the way the desktop platform reads a text's
// number: white space, an optional sign, then the longest run of ASCII digits.
struct LeadingDigits {
    bool negative = false;
    QStringView digits;
};

LeadingDigits leadingDigits(const QString& text) {
    LeadingDigits r;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace()) ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        r.negative = text[i] == u'-';
        ++i;
    }
    const qsizetype start = i;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') ++i;
    // The digits may be empty, for example for "abc" or "-"; the view points into text, which must
    // outlive the result.
    r.digits = QStringView(text).mid(start, i - start);
    return r;
}

int32_t textToInt32(const QString& text) {
    const LeadingDigits d = leadingDigits(text);
    // Accumulate the magnitude, stopping once it is beyond any int32.
    int64_t magnitude = 0;
    for (QChar c : d.digits) {
        magnitude = magnitude * 10 + (c.unicode() - '0');
        // Stopping once the value passes 2^32 keeps the 64-bit accumulator from overflowing, and
        // the result is clamped anyway. For example, "99999999999" stops at 9999999999 and gives
        // INT32_MAX, and "-3000000000" gives INT32_MIN.
        if (magnitude > int64_t(1) << 32) break;
    }
    const int64_t v = d.negative ? -magnitude : magnitude;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint64_t textToUInt64(const QString& text) {
    const LeadingDigits d = leadingDigits(text);
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t v = 0;
    for (QChar c : d.digits) {
        const uint64_t digit = c.unicode() - '0';
        // For example, "18446744073709551616" fails this test at its last digit and returns
        // UINT64_MAX.
        if (v > (max - digit) / 10) return max;  // strtoull saturates, sign or not
        v = v * 10 + digit;
    }
    // A minus sign negates modulo 2^64, so "-1" gives UINT64_MAX.
    return d.negative ? uint64_t(0) - v : v;
}

bool textToBool(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace()) ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) ++i;
    while (i < n && text[i] == u'0') ++i;
    if (i >= n) return false;
    const QChar c = text[i];
    // True only for Y, y, T, t or a nonzero digit after the zeros; "no" and "" are false.
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

enum class Kind { Missing, Signed, Unsigned, Floating, Boolean, Text, Other };

Kind kindOf(const QVariant& v) {
    if (!v.isValid()) return Kind::Missing;
    switch (v.typeId()) {
    // A null QVariant counts as missing, so the map readers return the default for it.
    case QMetaType::Nullptr: return Kind::Missing;
    case QMetaType::Bool: return Kind::Boolean;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar: return Kind::Signed;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: return Kind::Unsigned;
    case QMetaType::Double:
    case QMetaType::Float: return Kind::Floating;
    case QMetaType::QString: return Kind::Text;
    // Every other type, including byte arrays and lists, is Other.
    default: return Kind::Other;
    }
}

// Floating point to a signed 64-bit value without undefined behaviour for
// NaN or values out of range.
int64_t saturatingInt64(double d) {
    if (std::isnan(d)) return 0;
    // This literal rounds to 2^63 as a double, so every value at or above 2^63 saturates before
    // the cast.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // Truncates toward zero; for example, -2.9 gives -2.
    return static_cast<int64_t>(d);
}

} // namespace

QString encodedUrlString(const QString& text) {
    // Qt leaves exactly the unreserved characters (letters, digits, "-._~")
    // alone, which is the set that is neither illegal in a URL nor one of the
    // delimiters we always escape.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QByteArray convertHexStringToData(const QString& text) {
    const qsizetype n = text.size();
    // Odd lengths round up; for example, "abc" gives two bytes, 0xab and 0x0c, with the lone last
    // digit taken as its own value.
    QByteArray out((n + 1) / 2, '\0');
    for (qsizetype i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(text[2 * i]);
        // A non-hex first digit leaves a zero byte; a non-hex second digit keeps the first digit
        // alone, so "4g" gives 0x04.
        if (hi < 0) continue;  // stays 0
        const int lo = 2 * i + 1 < n ? hexDigit(text[2 * i + 1]) : -1;
        out[i] = static_cast<char>(lo < 0 ? hi : hi * 16 + lo);
    }
    return out;
}

// Returns the same result as convertHexStringToData.
QByteArray NSDataFromHexString(const QString& text) { return convertHexStringToData(text); }

QString randomAlphanumericStringWithLength(int n) {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString out;
    if (n <= 0) return out;
    out.reserve(n);
    QRandomGenerator* rng = QRandomGenerator::system();
    // 2^32 mod 62 is 4, so the first four letters are favoured by about 1e-9:
    // nothing anyone could measure.
    for (int i = 0; i < n; ++i) out.append(QLatin1Char(alphabet[rng->generate() % 62]));
    return out;
}

bool isInteger(const QString& text) {
    // Plain "0" is checked first because the loop below returns true only for a nonzero digit; so
    // "42abc" counts, while "00" does not.
    if (text == u"0") return true;
    const LeadingDigits d = leadingDigits(text);
    for (QChar c : d.digits)
        if (c != u'0') return true;
    return false;
}

std::optional<QString> stringWithUTF8StringData(const QByteArray& bytes) {
    // Stateless: a sequence cut off at the end is an error, not pending input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = decoder.decode(bytes);
    // Any invalid or cut-off sequence gives nullopt rather than a string with replacement
    // characters.
    if (decoder.hasError()) return std::nullopt;
    return s;
}

std::optional<QString> substringBetweenStringWithStart(const QString& text, const QString& start,
                                                       const QString& WithEnd) {
    // Empty delimiters never match.
    if (start.isEmpty() || WithEnd.isEmpty()) return std::nullopt;
    const qsizetype s = text.indexOf(start);
    if (s < 0) return std::nullopt;
    const qsizetype from = s + start.size();
    // The end is searched only after the start marker; for example, "[a]b]" with "[" and "]" gives
    // "a".
    const qsizetype e = text.indexOf(WithEnd, from);
    if (e < 0) return std::nullopt;
    return text.mid(from, e - from);
}

QString base64encodedString(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    // Keeps only the low byte of each UTF-16 unit; for example, "é" (0xE9) encodes as "6Q==".
    for (QChar c : text) bytes.append(static_cast<char>(c.unicode() & 0xff));
    return QString::fromLatin1(bytes.toBase64());
}

QString convertDataToHexString(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

std::optional<QString> NSStringFromNSData(const QByteArray& bytes) {
    // A null array gives nullopt, while an empty non-null array gives an empty string.
    if (bytes.isNull()) return std::nullopt;
    return convertDataToHexString(bytes);
}

uint32_t getCurrentTime() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Milliseconds since the epoch, cut to the low 32 bits, so the value wraps about every 49.7
    // days; compare values only across spans shorter than that.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void strncpyFromNSString(const QString& text, char* buffer, size_t size) {
    // Empty text leaves the buffer untouched, not even zeroed.
    if (text.isEmpty() || !buffer || size == 0) return;
    // Zeroing the whole buffer first guarantees a terminating NUL after the copy.
    std::memset(buffer, 0, size);
    const QByteArray utf8 = text.toUtf8();
    size_t len = static_cast<size_t>(utf8.size());
    // For example, with size 4, "aé€" is six UTF-8 bytes cut to three; byte 3 starts the euro sign
    // and is not a continuation byte, so "aé" is copied.
    if (len > size - 1) {
        len = size - 1;
        // Back up to the start of a character: never leave half a sequence.
        while (len > 0 && (static_cast<uint8_t>(utf8[len]) & 0xc0) == 0x80) --len;
    }
    std::memcpy(buffer, utf8.constData(), len);
}

int32_t intValueForKey(const QVariantMap& map, const QString& key, int32_t withDefault) {
    const QVariant v = map.value(key);
    switch (kindOf(v)) {
    case Kind::Boolean: return v.toBool() ? 1 : 0;
    // Keeps only the low 32 bits, so a stored 4294967297 becomes 1 and 2147483648 becomes
    // INT32_MIN; only the floating-point and text paths clamp.
    case Kind::Signed: return static_cast<int32_t>(static_cast<uint32_t>(v.toLongLong()));
    case Kind::Unsigned: return static_cast<int32_t>(static_cast<uint32_t>(v.toULongLong()));
    case Kind::Floating: {
        const int64_t t = saturatingInt64(v.toDouble());
        if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (t < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(t);
    }
    // Text clamps instead; for example, "4294967297" gives INT32_MAX.
    case Kind::Text: return textToInt32(v.toString());
    case Kind::Missing:
    case Kind::Other: break;
    }
    return withDefault;
}

uint32_t unsignedIntValueForKey(const QVariantMap& map, const QString& key, uint32_t withDefault) {
    const Kind k = kindOf(map.value(key));
    if (k == Kind::Missing || k == Kind::Other) return withDefault;
    // Reuses the signed reader and reinterprets its bits, so -1 becomes 4294967295; the default
    // applies only to missing or unrecognised values.
    return static_cast<uint32_t>(intValueForKey(map, key, 0));
}

uint64_t uint64ValueForKey(const QVariantMap& map, const QString& key, uint64_t withDefault) {
    const QVariant v = map.value(key);
    switch (kindOf(v)) {
    case Kind::Boolean: return v.toBool() ? 1 : 0;
    // Negative values wrap; for example, -1 gives UINT64_MAX.
    case Kind::Signed: return static_cast<uint64_t>(v.toLongLong());
    case Kind::Unsigned: return v.toULongLong();
    case Kind::Floating: {
        const double d = v.toDouble();
        // This literal rounds to 2^64, so every double from 2^64 up saturates. Values in [2^63,
        // 2^64) convert directly. Smaller values, negatives included, go through signed saturation
        // and then wrap, so -1.0 gives UINT64_MAX and NaN gives 0.
        if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
        if (d >= 9223372036854775808.0) return static_cast<uint64_t>(d);
        return static_cast<uint64_t>(saturatingInt64(d));
    }
    case Kind::Text: return textToUInt64(v.toString());
    case Kind::Missing:
    case Kind::Other: break;
    }
    return withDefault;
}

bool boolValueForKey(const QVariantMap& map, const QString& key, bool withDefault) {
    const QVariant v = map.value(key);
    switch (kindOf(v)) {
    case Kind::Boolean: return v.toBool();
    case Kind::Signed: return v.toLongLong() != 0;
    case Kind::Unsigned: return v.toULongLong() != 0;
    // NaN compares unequal to 0.0, so it reads as true.
    case Kind::Floating: return v.toDouble() != 0.0;
    case Kind::Text: return textToBool(v.toString());
    case Kind::Missing:
    case Kind::Other: break;
    }
    return withDefault;
}

QString stringValueForKey(const QVariantMap& map, const QString& key, const QString& withDefault) {
    const QVariant v = map.value(key);
    // Only an actual QString is returned; numbers and bools are not turned into text.
    if (kindOf(v) != Kind::Text) return withDefault;
    return v.toString();
}

void setBoolValue(QVariantMap& map, bool value, const QString& forKey) {
    map.insert(forKey, value);
}

void setIntValue(QVariantMap& map, int32_t value, const QString& forKey) {
    // Stored as int, so intValueForKey reads it back unchanged through the Signed path.
    map.insert(forKey, static_cast<int>(value));
}

void setStringValue(QVariantMap& map, const QString& value, const QString& forKey) {
    map.insert(forKey, value.isEmpty() ? QStringLiteral("") : value);
}

} // namespace platform
