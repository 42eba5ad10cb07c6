#pragma once
// Small stateless helpers every subsystem uses: hexadecimal and Base64
// conversion, URL encoding, the wrapping millisecond clock, copying text into
// fixed C buffers and typed getters on dictionaries that may hold anything a
// peer or an old preference file put there.
//
// Waiting for a worker and starting a background thread live in WorkerThread.h.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// ---- Text -----------------------------------------------------------------

// Percent-encodes the UTF-8 bytes of the text; only letters, digits and
// "-._~" pass unchanged, everything else becomes %XX (upper-case hex).
QString encodedUrlString(const QString& text);

// (n + 1) / 2 bytes from n hexadecimal characters. Each pair is read until the
// first non-hex character ("0g" and "g0" both give 0, "a" alone gives 0x0a);
// for odd n the last character alone forms the last byte.
QByteArray convertHexStringToData(const QString& text);
QByteArray NSDataFromHexString(const QString& text);

// n characters drawn from [a-zA-Z0-9] with the system's CSPRNG; empty for n <= 0.
QString randomAlphanumericStringWithLength(int n);

// True when the leading integer of the text (optional white space, sign,
// longest digit run) is non-zero, or the text is exactly "0". "12ab" is true,
// "00" and "ab" are false.
bool isInteger(const QString& text);

// The bytes as UTF-8 text, or nullopt when they are not valid UTF-8.
std::optional<QString> stringWithUTF8StringData(const QByteArray& bytes);

// The text between the first occurrence of start and the first occurrence of
// end after it; nullopt when either is missing or empty.
std::optional<QString> substringBetweenStringWithStart(const QString& text, const QString& start,
                                                       const QString& WithEnd);

// Base64 of the low 8 bits of each UTF-16 unit. Only right for Latin-1 text:
// anything above U+00FF loses its high bits. Peers expect exactly this for the
// Latin-1 case; encode UTF-8 bytes with QByteArray::toBase64 where that matters.
QString base64encodedString(const QString& text);

// ---- Bytes ----------------------------------------------------------------

// Two lower-case hex digits per byte, no separators.
QString convertDataToHexString(const QByteArray& bytes);
// The same, but nullopt for a null byte array (no input at all).
std::optional<QString> NSStringFromNSData(const QByteArray& bytes);

// ---- Plain functions --------------------------------------------------------

// Wall-clock milliseconds truncated to 32 bits. It wraps about every 49 days:
// compare differences (a - b as uint32_t), never absolute values.
uint32_t getCurrentTime();

// Zero-fills buffer[0..size) and stores the text's UTF-8 form with a
// terminating zero, dropping whole characters from the end until it fits (a
// multi-byte character is never cut in half). Does nothing for a null or empty
// text, a null buffer or size 0.
void strncpyFromNSString(const QString& text, char* buffer, size_t size);

// ---- Dictionary getters -----------------------------------------------------
// A missing key, an invalid QVariant or a null (nullptr, JSON null) gives the
// default; so does a value of a type that has no such reading (a list, a map,
// bytes). Numbers given as text are read the way the desktop platform reads a
// text's number: leading white space, an optional sign, the longest digit run,
// 0 when there is none.

// Signed 32 bits: integers keep their low 32 bits, floating point truncates
// (saturating), text saturates at INT32_MIN/INT32_MAX.
int32_t intValueForKey(const QVariantMap& map, const QString& key, int32_t withDefault = 0);
// The same signed 32-bit value, returned as unsigned ("-1" gives 0xffffffff).
uint32_t unsignedIntValueForKey(const QVariantMap& map, const QString& key, uint32_t withDefault);
// Unsigned 64 bits: text is read like strtoull (saturating, a minus sign wraps).
uint64_t uint64ValueForKey(const QVariantMap& map, const QString& key, uint64_t withDefault = 0);
// Numbers: non-zero. Text: true when, after white space, an optional sign and
// leading zeros, it starts with Y, y, T, t or a digit 1-9.
bool boolValueForKey(const QVariantMap& map, const QString& key, bool withDefault = false);
// The stored text itself; a value that is not text gives the default.
QString stringValueForKey(const QVariantMap& map, const QString& key,
                          const QString& withDefault = QStringLiteral(""));

// ---- Dictionary setters -----------------------------------------------------

void setBoolValue(QVariantMap& map, bool value, const QString& forKey);
void setIntValue(QVariantMap& map, int32_t value, const QString& forKey);
// Stores the text, or the empty (non-null) text for a null or empty one.
void setStringValue(QVariantMap& map, const QString& value, const QString& forKey);

} // namespace platform
