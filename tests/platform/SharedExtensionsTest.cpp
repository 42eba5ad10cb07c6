/*
 * Table-driven tests for free helpers in platform: hex conversion both ways, URL percent-encoding,
 * integer detection, strict UTF-8 decoding, substring search, Base64, random strings, a
 * millisecond clock, a UTF-8-aware bounded copy into a C buffer, and typed getters and setters
 * over a QVariantMap. Each table row pairs an input with its expected result, and the streamed
 * message names the input on failure. The getter tests share one map built in SetUp, mixing
 * numbers, text, booleans and non-scalar values to show which conversions apply and when the
 * default wins.
 */
#include "platform/SharedExtensions.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSet>
#include <QVariantList>

#include <cstring>
#include <limits>

using namespace platform;

namespace {

// Builds bytes from numbers rather than a C string, so 0x00 and values above 0x7f are kept
// exactly.
QByteArray bytes(std::initializer_list<uint8_t> b) {
    QByteArray out;
    for (uint8_t c : b) out.append(static_cast<char>(c));
    return out;
}

// ---- Hexadecimal --------------------------------------------------------------

struct HexCase {
    // UTF-8 input, decoded with QString::fromUtf8 before each call.
    const char* text;
    // Compared through toHex, so a failure prints readable digits.
    QByteArray expected;
};

TEST(SharedExtensionsHex, TextToBytesTable) {
    // Text is read two digits at a time from the left. An odd last digit stands alone, so "abc"
    // gives 0xab then 0x0c. A pair stops at its first non-hex character, so "5g" gives 0x05 and
    // "g0" gives 0x00.
    const HexCase cases[] = {
        {"", QByteArray()},
        {"0a1", bytes({0x0a, 0x01})},
        {"0aFf", bytes({0x0a, 0xff})},
        {"abc", bytes({0xab, 0x0c})},
        {"a", bytes({0x0a})},
        {"00ff7F", bytes({0x00, 0xff, 0x7f})},
        // Reading stops at the first non-hex character of each pair.
        {"0g", bytes({0x00})},
        {"g0", bytes({0x00})},
        {"5g", bytes({0x05})},
        {"zz12", bytes({0x00, 0x12})},
        {"12 3", bytes({0x12, 0x00})},  // " 3": a leading blank is not a digit
        {"-1", bytes({0x00})},          // nor is a sign
        {"\xc3\xa9" "1", bytes({0x00})},  // é1: non-ASCII is not a digit
        {"x", bytes({0x00})},
    };
    for (const HexCase& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        // Both names are checked on every row, to hold them to the same results.
        EXPECT_EQ(convertHexStringToData(text).toHex(), c.expected.toHex()) << c.text;
        EXPECT_EQ(NSDataFromHexString(text).toHex(), c.expected.toHex()) << c.text;
        // The size rule holds even for bad text: "zz12" still gives two bytes, the first of them
        // zero.
        EXPECT_EQ(convertHexStringToData(text).size(), (text.size() + 1) / 2) << c.text;
    }
}

TEST(SharedExtensionsHex, BytesToTextAndRoundTrip) {
    // Output is always two lowercase digits per byte.
    EXPECT_EQ(convertDataToHexString(bytes({0x00, 0xff})), "00ff");
    EXPECT_EQ(convertDataToHexString(QByteArray()), "");
    EXPECT_EQ(NSStringFromNSData(bytes({0x00, 0xab})), QString("00ab"));
    // No input at all is none; an empty buffer is the empty text.
    EXPECT_EQ(NSStringFromNSData(QByteArray()), std::nullopt);
    // QByteArray("") is empty but not null, unlike QByteArray(), and NSStringFromNSData tells the
    // two apart.
    EXPECT_EQ(NSStringFromNSData(QByteArray("")), QString(""));

    // All 256 byte values give 512 lowercase digits. Decoding accepts upper or lower case and
    // gives back the same bytes.
    QByteArray all;
    for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
    const QString hex = convertDataToHexString(all);
    EXPECT_EQ(hex, hex.toLower());
    EXPECT_EQ(hex.size(), 512);
    EXPECT_EQ(convertHexStringToData(hex), all);
    EXPECT_EQ(convertHexStringToData(hex.toUpper()), all);
}

// ---- URL encoding ---------------------------------------------------------------

TEST(SharedExtensionsText, EncodedUrlString) {
    // Only letters, digits and -._~ pass through. Every other byte, reserved characters included,
    // becomes %XX in uppercase hex, and non-ASCII is encoded byte by byte from its UTF-8 form.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/!*'();:@&=+$,?%#[] ", "%2F%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%25%23%5B%5D%20"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"\n\t", "%0A%09"},
        {"\xc3\xa9", "%C3%A9"},                       // é: its two UTF-8 bytes
        {"\xe2\x82\xac" "1", "%E2%82%AC1"},           // €1
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},         // a character outside the BMP
        {"user@example.com", "user%40example.com"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodedUrlString(QString::fromUtf8(c.in)), QString(c.out)) << c.in;
}

// ---- isInteger ------------------------------------------------------------------

TEST(SharedExtensionsText, IsIntegerTable) {
    // The table fits this rule: after leading blanks, an optional sign and at least one digit are
    // read, ignoring what follows. The text counts when that number is nonzero, or when the whole
    // text is exactly "0". So "1e5" and "12ab" are true, but "00", "-0", " 0", "0 " and "0x10" are
    // false, and an overlong run of nines still counts.
    const struct {
        const char* in;
        bool expected;
    } cases[] = {
        {"0", true},      {"-5", true},      {"+7", true},     {"42", true},
        {"12ab", true},   {"  3", true},     {"\t-1x", true},  {"99999999999999999999", true},
        {"", false},      {"00", false},     {"ab", false},    {"-0", false},
        {" 0", false},    {"0 ", false},     {"+", false},      {"-", false},
        {"a1", false},    {"--1", false},    {"1e5", true},    {"0x10", false},
        {"00000000000000000000000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInteger(QString(c.in)), c.expected) << '"' << c.in << '"';
}

// ---- UTF-8, substring, Base64, random ------------------------------------------------

TEST(SharedExtensionsText, StringWithUTF8StringData) {
    EXPECT_EQ(stringWithUTF8StringData(QByteArray("abc")), QString("abc"));
    EXPECT_EQ(stringWithUTF8StringData(QByteArray()), QString(""));
    EXPECT_EQ(stringWithUTF8StringData(QByteArray("\xc3\xa9\xe2\x82\xac")), QString::fromUtf8("é€"));
    // Each entry breaks a different rule of strict UTF-8. The function gives none for these
    // instead of replacement characters, while empty input gives the empty string.
    const QByteArray invalid[] = {
        QByteArray("\xff"),
        QByteArray("ab\xc3"),               // cut at the end
        QByteArray("\xc3\x28"),             // bad continuation
        QByteArray("\xc0\xaf"),             // overlong "/"
        QByteArray("\xed\xa0\x80"),         // an encoded surrogate
        QByteArray("\xf4\x90\x80\x80"),     // beyond U+10FFFF
        QByteArray("\x80"),
    };
    for (const QByteArray& b : invalid)
        EXPECT_EQ(stringWithUTF8StringData(b), std::nullopt) << b.toHex().constData();
}

TEST(SharedExtensionsText, SubstringBetween) {
    // The first start marker is found, then the first end marker after it. An empty marker on
    // either side gives none. With "--a--", the search for the end begins past the first "--", so
    // the start does not match itself as the end.
    const struct {
        const char* text;
        const char* start;
        const char* end;
        std::optional<QString> expected;
    } cases[] = {
        {"x[a]y[b]", "[", "]", QString("a")},
        {"<id>42</id><id>7</id>", "<id>", "</id>", QString("42")},
        {"[]", "[", "]", QString("")},
        {"]x[y", "[", "]", std::nullopt},  // the end must come after the start
        {"abc", "[", "]", std::nullopt},
        {"a[bc", "[", "]", std::nullopt},
        {"a[b]", "", "]", std::nullopt},
        {"a[b]", "[", "", std::nullopt},
        {"--a--", "--", "--", QString("a")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(substringBetweenStringWithStart(c.text, c.start, c.end), c.expected) << c.text;
}

TEST(SharedExtensionsText, Base64) {
    // Standard padding: three bytes give four characters, two bytes end in one '=', one byte ends
    // in two.
    EXPECT_EQ(base64encodedString("abc"), "YWJj");
    EXPECT_EQ(base64encodedString(""), "");
    EXPECT_EQ(base64encodedString("ab"), "YWI=");
    EXPECT_EQ(base64encodedString("a"), "YQ==");
    EXPECT_EQ(base64encodedString("user:pass"), "dXNlcjpwYXNz");
    // Latin-1 characters become their single byte ...
    EXPECT_EQ(base64encodedString(QString::fromUtf8("\xc3\xa9")), "6Q==");
    // ... and anything above U+00FF keeps only its low byte: U+20AC -> 0xAC.
    EXPECT_EQ(base64encodedString(QString::fromUtf8("\xe2\x82\xac")), "rA==");
}

TEST(SharedExtensionsText, RandomAlphanumeric) {
    EXPECT_EQ(randomAlphanumericStringWithLength(0), "");
    // A negative length is treated like zero.
    EXPECT_EQ(randomAlphanumericStringWithLength(-3), "");
    const QString s = randomAlphanumericStringWithLength(4000);
    ASSERT_EQ(s.size(), 4000);
    QSet<QChar> seen;
    for (QChar c : s) {
        ASSERT_TRUE((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
            << int(c.unicode());
        seen.insert(c);
    }
    // 4000 draws from 62 symbols miss one with probability ~62 * e^-65.
    EXPECT_EQ(seen.size(), 62);
    // Two 32-character draws match with chance 62^-32, so equal strings mean the generator
    // repeats.
    EXPECT_NE(randomAlphanumericStringWithLength(32), randomAlphanumericStringWithLength(32));
}

TEST(SharedExtensionsClock, GetCurrentTimeFollowsWallClock) {
    // a is read before wall and b after it, so both gaps below are small and non-negative.
    const uint32_t a = getCurrentTime();
    const uint64_t wall = static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
    const uint32_t b = getCurrentTime();
    // Differences stay meaningful across the 32-bit wrap.
    EXPECT_LT(static_cast<uint32_t>(b - a), 60000u);
    // Both values are compared on their low 32 bits through unsigned subtraction. If a is
    // 0xFFFFFFFB just before the wrap and wall's low bits are 5 just after, the gap is still 10.
    EXPECT_LT(static_cast<uint32_t>(static_cast<uint32_t>(wall) - a), 60000u);
}

// ---- strncpyFromNSString ------------------------------------------------------------

struct CopyCase {
    const char* text;
    // The whole buffer size handed to the copy, including the terminating zero. With 11, all ten
    // digits fit; with 10, nine do.
    size_t size;
    const char* expected;  // the bytes before the first zero
};

TEST(SharedExtensionsCopy, StrncpyTable) {
    // At most size-1 bytes are kept, then the copy backs off to the end of the last whole UTF-8
    // character. For "éé" into 4, three bytes would fit, but the third begins the second é, so
    // only two are kept. A four-byte emoji is kept or dropped whole.
    const CopyCase cases[] = {
        {"0123456789", 5, "0123"},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345678"},
        {"abc", 1, ""},
        {"\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9"},   // éé fits exactly (4 + 1)
        {"\xc3\xa9\xc3\xa9", 4, "\xc3\xa9"},           // not 3 bytes with half an é
        {"\xc3\xa9\xc3\xa9", 2, ""},                   // not even one é fits
        {"a\xe2\x82\xac", 4, "a"},                     // a€: the € is 3 bytes
        {"a\xf0\x9f\x98\x80" "b", 6, "a\xf0\x9f\x98\x80"},  // a😀b: keep the whole pair
        {"a\xf0\x9f\x98\x80" "b", 5, "a"},
    };
    for (const CopyCase& c : cases) {
        char buf[32];
        // Filling with 'X' shows which bytes the copy wrote. Every byte from the end of the kept
        // text up to size-1 must be zero, and byte size must stay untouched.
        std::memset(buf, 'X', sizeof buf);
        strncpyFromNSString(QString::fromUtf8(c.text), buf, c.size);
        EXPECT_STREQ(buf, c.expected) << c.text << " into " << c.size;
        for (size_t i = std::strlen(c.expected); i < c.size; ++i)
            EXPECT_EQ(buf[i], '\0') << "byte " << i << " not zero-filled";
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer";
        // Whatever was kept is still valid UTF-8.
        EXPECT_EQ(QString::fromUtf8(buf).toUtf8(), QByteArray(buf));
    }
}

TEST(SharedExtensionsCopy, NothingHappensForNoTextOrBuffer) {
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    strncpyFromNSString(QString(), buf, sizeof buf);
    // Empty text writes nothing, not even a terminating zero, the same as null text.
    strncpyFromNSString(QString(""), buf, sizeof buf);
    strncpyFromNSString("abc", buf, 0);
    strncpyFromNSString("abc", nullptr, 8);
    for (char c : buf) EXPECT_EQ(c, 'X');
}

// ---- Dictionary getters ----------------------------------------------------------

class DictionaryGetters : public ::testing::Test {
protected:
    // Keys cover each QVariant kind the getters may meet, with values at the type limits to tell
    // truncation from clamping.
    void SetUp() override {
        map["int"] = 42;
        map["neg"] = -1;
        // 0x100000005 has low 32 bits of 5. The int getter truncates whole integers and gives 5,
        // while the 64-bit getter keeps the full value.
        map["big"] = qlonglong(0x100000005LL);
        // All ones as uint64 truncates to -1 as int32.
        map["ubig"] = qulonglong(18446744073709551615ULL);
        map["double"] = 3.9;
        map["negDouble"] = -3.9;
        // 1e30 is outside every integer range and clamps to INT32_MAX or to all ones for uint64,
        // unlike whole integers, which truncate.
        map["hugeDouble"] = 1e30;
        map["nan"] = std::numeric_limits<double>::quiet_NaN();
        map["true"] = true;
        map["false"] = false;
        map["text"] = QString(" -17abc");
        map["textHuge"] = QString("99999999999");
        // Out-of-range text clamps, to INT32_MIN here.
        map["textHugeNeg"] = QString("-99999999999");
        map["textU64"] = QString("18446744073709551615");
        // One past UINT64_MAX clamps to the maximum.
        map["textU64Over"] = QString("18446744073709551616");
        map["textWord"] = QString("ab");
        map["textYes"] = QString("yes");
        map["textTrue"] = QString("  True");
        map["textNo"] = QString("no");
        map["textZeros"] = QString("-0007");
        map["textZero"] = QString("000");
        // A null-pointer QVariant and an invalid QVariant both read as missing.
        map["null"] = QVariant::fromValue(nullptr);
        map["invalid"] = QVariant();
        map["list"] = QVariantList{1, 2};
        map["map"] = QVariantMap{{"a", 1}};
        map["bytes"] = QByteArray("12");
        map["str"] = QString("hello");
        map["emptyStr"] = QString("");
    }
    QVariantMap map;
};

TEST_F(DictionaryGetters, MissingNullAndWrongTypeGiveTheDefault) {
    // A list, map or QByteArray is not converted, even a QByteArray holding "12", so every getter
    // returns the default.
    for (const char* key : {"absent", "null", "invalid", "list", "map", "bytes"}) {
        EXPECT_EQ(intValueForKey(map, key, 77), 77) << key;
        EXPECT_EQ(unsignedIntValueForKey(map, key, 78u), 78u) << key;
        EXPECT_EQ(uint64ValueForKey(map, key, 79u), 79u) << key;
        EXPECT_EQ(boolValueForKey(map, key, true), true) << key;
        EXPECT_EQ(stringValueForKey(map, key, "dflt"), "dflt") << key;
    }
    // Short forms.
    EXPECT_EQ(intValueForKey(map, "absent"), 0);
    EXPECT_EQ(uint64ValueForKey(map, "null"), 0u);
    EXPECT_FALSE(boolValueForKey(map, "absent"));
    EXPECT_EQ(stringValueForKey(map, "absent"), "");
    // The short form's default is an empty QString that is not null.
    EXPECT_FALSE(stringValueForKey(map, "absent").isNull());
    // A number is not text: it is not turned into one.
    EXPECT_EQ(stringValueForKey(map, "int", "dflt"), "dflt");
    EXPECT_EQ(stringValueForKey(map, "str", "dflt"), "hello");
    EXPECT_EQ(stringValueForKey(map, "emptyStr", "dflt"), "");
}

TEST_F(DictionaryGetters, IntConversions) {
    // Doubles truncate toward zero (3.9 to 3, -3.9 to -3), and NaN gives 0. Text is read as a
    // leading integer after blanks, so " -17abc" gives -17. Text with no number gives 0, not the
    // default.
    const struct {
        const char* key;
        int32_t expected;
    } cases[] = {
        {"int", 42},           {"neg", -1},          {"big", 5},  // low 32 bits
        {"ubig", -1},          {"double", 3},        {"negDouble", -3},
        {"hugeDouble", INT32_MAX}, {"nan", 0},       {"true", 1},
        {"false", 0},          {"text", -17},        {"textHuge", INT32_MAX},
        {"textHugeNeg", INT32_MIN}, {"textWord", 0}, {"textZeros", -7},
    };
    for (const auto& c : cases) EXPECT_EQ(intValueForKey(map, c.key, 99), c.expected) << c.key;
    // In these rows the unsigned result is the int result cast to 32 bits, so -1 becomes
    // 0xffffffff.
    EXPECT_EQ(unsignedIntValueForKey(map, "neg", 0), 0xffffffffu);
    EXPECT_EQ(unsignedIntValueForKey(map, "text", 0), static_cast<uint32_t>(-17));
    EXPECT_EQ(unsignedIntValueForKey(map, "int", 0), 42u);
}

TEST_F(DictionaryGetters, UInt64Conversions) {
    // Negative numbers wrap rather than clamp to 0, so -1 becomes all ones. NaN gives 0, and text
    // above UINT64_MAX clamps.
    const struct {
        const char* key;
        uint64_t expected;
    } cases[] = {
        {"int", 42},
        {"neg", 0xffffffffffffffffULL},
        {"big", 0x100000005ULL},
        {"ubig", 0xffffffffffffffffULL},
        {"double", 3},
        {"hugeDouble", 0xffffffffffffffffULL},
        {"nan", 0},
        {"true", 1},
        {"textU64", 18446744073709551615ULL},
        {"textU64Over", 18446744073709551615ULL},
        {"textHuge", 99999999999ULL},
        {"textWord", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(uint64ValueForKey(map, c.key, 99), c.expected) << c.key;
}

TEST_F(DictionaryGetters, BoolConversions) {
    // After leading blanks, "yes" and "True" count, as does a nonzero leading number such as
    // "-0007" or " -17abc". "000", "no" and "ab" do not.
    const struct {
        const char* key;
        bool expected;
    } cases[] = {
        {"true", true},      {"false", false},    {"int", true},      {"neg", true},
        {"double", true},    {"textYes", true},   {"textTrue", true}, {"textNo", false},
        {"textZeros", true}, {"textZero", false}, {"textWord", false}, {"text", true},
    };
    // Passing the opposite of the expected value as the default shows each result comes from the
    // value, not from a fallback.
    for (const auto& c : cases) EXPECT_EQ(boolValueForKey(map, c.key, !c.expected), c.expected) << c.key;
}

TEST(DictionarySetters, StoreTypedValues) {
    QVariantMap m;
    setBoolValue(m, true, "b");
    setIntValue(m, -5, "i");
    setStringValue(m, "x", "s");
    setStringValue(m, QString(), "none");
    // The setters store native Bool and Int values, not text.
    EXPECT_EQ(m["b"].typeId(), QMetaType::Bool);
    EXPECT_EQ(m["i"].typeId(), QMetaType::Int);
    EXPECT_TRUE(boolValueForKey(m, "b"));
    EXPECT_EQ(intValueForKey(m, "i"), -5);
    EXPECT_EQ(stringValueForKey(m, "s"), "x");
    // None is stored as the empty text, not as a null that reads as missing.
    ASSERT_TRUE(m.contains("none"));
    EXPECT_EQ(m["none"].typeId(), QMetaType::QString);
    EXPECT_EQ(stringValueForKey(m, "none", "dflt"), "");
}

} // namespace
