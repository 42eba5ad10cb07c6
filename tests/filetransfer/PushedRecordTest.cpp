/*
 * Builds pushed records byte by byte and checks what parsePushedRecord and clipboardText make of
 * them. Every record starts with a 64-byte header holding a text field at 0, a 32-bit
 * little-endian type at 8 and a 32-bit size at 16. Fields specific to each kind follow at fixed
 * offsets. One group of tests parses a valid record of each kind. Another group gives records
 * whose counts, offsets or sizes point past the bytes, each of which must come back Malformed with
 * an error. The last group covers the clipboard decoder on cut, NUL-ended and invalid UTF-8.
 */
#include "filetransfer/PushedRecord.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace filetransfer;

namespace {

// Writes little-endian and pads with zeros when the field lies past the end, so builders can set
// fields in any order.
void put32(QByteArray& b, int at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}
void put16(QByteArray& b, int at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}

QByteArray header(uint32_t type, uint32_t size) {
    QByteArray b(64, '\0');
    std::memcpy(b.data(), "1.0.0.0", 8);
    put32(b, 8, type);
    put32(b, 16, size);
    return b;
}

QByteArray jsonRecord(uint32_t type, const QByteArray& json) { return header(type, uint32_t(json.size())) + json; }

// The size field counts from offset 64, so size 72 puts the text at byte 136; the format sits at
// 76 and the text length at 132. For "x" plus NUL the size is 74. sizeDelta shifts the size to
// build damaged cases.
QByteArray clipboard(const QByteArray& textWithNul, uint32_t format = 0, int sizeDelta = 0) {
    QByteArray b = header(kRecordClipboard, uint32_t(textWithNul.size() + 72 + sizeDelta));
    b.resize(136, '\0');
    put32(b, 76, format);
    put32(b, 132, uint32_t(textWithNul.size()));
    return b + textWithNul;
}

// The count sits at 68, then 12-byte entries from 70 hold the number, byte length and absolute
// offset. Two entries end the table at 94, so the first icon's offset is 94 and the second's is 94
// plus the first's length. offsetDelta shifts every offset.
QByteArray icons(const std::vector<std::pair<uint16_t, QByteArray>>& list, uint32_t offsetDelta = 0) {
    QByteArray b = header(kRecordIcons, 0);
    put16(b, 68, uint16_t(list.size()));
    b.resize(70 + int(list.size()) * 12, '\0');
    QByteArray data;
    for (size_t i = 0; i < list.size(); ++i) {
        const int e = 70 + int(i) * 12;
        put16(b, e, list[i].first);
        put32(b, e + 4, uint32_t(list[i].second.size()));
        put32(b, e + 8, uint32_t(b.size() + data.size()) + offsetDelta);
        data += list[i].second;
    }
    return b + data;
}

// The hot spot lies at 64 and 68, past the 64-byte header, so put32 grows the record to 72 before
// the image is appended; the size field counts only the image.
QByteArray cursor(uint32_t x, uint32_t y, const QByteArray& image, int sizeDelta = 0) {
    QByteArray b = header(kRecordCursor, uint32_t(image.size() + sizeDelta));
    put32(b, 64, x);
    put32(b, 68, y);
    return b + image;
}

} // namespace

TEST(PushedRecord, ReadsEachKindItCarries) {
    const PushedRecord displays =
        parsePushedRecord(jsonRecord(kRecordDisplayList, R"({"displays":[{"name":"A","id":1,"active":true}]})"));
    ASSERT_EQ(displays.kind, PushedRecord::DisplayList);
    EXPECT_EQ(displays.json.value("displays").toList().size(), 1);

    // A NUL after the JSON is accepted.
    const PushedRecord settings = parsePushedRecord(jsonRecord(kRecordSettings, QByteArray(R"({"Fps":30})") + '\0'));
    ASSERT_EQ(settings.kind, PushedRecord::Settings);
    EXPECT_EQ(settings.json.value("Fps").toInt(), 30);

    // A JSON array is not an object, so the kind is kept but jsonValid is false.
    const PushedRecord notJson = parsePushedRecord(jsonRecord(kRecordSessions, "[1,2]"));
    EXPECT_EQ(notJson.kind, PushedRecord::Sessions);
    EXPECT_FALSE(notJson.jsonValid);

    const PushedRecord text = parsePushedRecord(clipboard(QByteArray("h\xC3\xA9 \xF0\x9F\x98\x80", 8) + '\0'));
    ASSERT_EQ(text.kind, PushedRecord::Clipboard);
    EXPECT_EQ(text.text, QStringLiteral("h\u00e9 \U0001F600"));

    EXPECT_EQ(parsePushedRecord(clipboard(QByteArray("x") + '\0')).text, QStringLiteral("x"));
    // With format 1 the format number is kept but no text is produced.
    const PushedRecord other = parsePushedRecord(clipboard(QByteArray("x") + '\0', 1));
    EXPECT_EQ(other.clipboardFormat, 1u);
    EXPECT_TRUE(other.text.isEmpty());

    const PushedRecord set = parsePushedRecord(icons({{1, "one"}, {2, "two!"}, {3, ""}}));
    ASSERT_EQ(set.kind, PushedRecord::Icons);
    ASSERT_EQ(set.icons.size(), 3u);
    EXPECT_EQ(set.icons[1].number, 2);
    EXPECT_EQ(set.icons[1].bytes, QByteArray("two!"));

    const PushedRecord pointer = parsePushedRecord(cursor(0xFFFFFFFFu, 7, "PNGDATA"));
    ASSERT_EQ(pointer.kind, PushedRecord::Cursor);
    EXPECT_EQ(pointer.hotX, 0xFFFFFFFFu);  // unsigned, as sent
    EXPECT_EQ(pointer.hotY, 7u);
    EXPECT_EQ(pointer.image, QByteArray("PNGDATA"));

    // The chat size counts the header, the three text bytes and one more: 64 + 3 + 1 = 68.
    const PushedRecord chat = parsePushedRecord(header(kRecordChat, 64 + 3 + 1) + "hey");
    ASSERT_EQ(chat.kind, PushedRecord::Chat);
    EXPECT_EQ(chat.text, QStringLiteral("hey"));

    // A known type that is not handled gives Unsupported; a type number outside the known ones
    // gives Unknown.
    EXPECT_EQ(parsePushedRecord(header(kRecordPrint, 0)).kind, PushedRecord::Unsupported);
    EXPECT_EQ(parsePushedRecord(header(4711, 0)).kind, PushedRecord::Unknown);
}

TEST(PushedRecord, RefusesEveryCountOffsetOrSizeBeyondTheRecord) {
    QByteArray bigCount = icons({{1, "a"}});
    // A count of 0xFFFF needs 65535 twelve-byte entries, far past the one present.
    put16(bigCount, 68, 0xFFFF);
    QByteArray rootNames = header(kRecordRoot, 0);
    rootNames.resize(70, '\0');
    rootNames[68] = char(3);  // three links, none there
    rootNames += QByteArray("pc") + '\0';
    QByteArray listing = header(kRecordFileList, 0);
    put16(listing, 68, 2);
    // Two entries are announced; after "path", its NUL and 28 zero bytes, the name runs to the end
    // of the record with no terminator.
    listing += QByteArray("path") + '\0' + QByteArray(28, '\0') + "name-without-nul";

    // "json size wraps": 64 + 0xFFFFFFF0 overflows 32 bits to 0x30, so a bound checked with a
    // 32-bit sum would wrongly pass.
    const struct {
        const char* what;
        QByteArray record;
    } cases[] = {
        {"shorter than the header", QByteArray(63, '\0')},
        {"json size beyond", header(kRecordSettings, 100) + "{}"},
        {"json size wraps", header(kRecordDisplayList, 0xFFFFFFF0u) + "{}"},
        {"clipboard size below its header", clipboard("x", 0, -73)},
        {"clipboard text beyond", clipboard(QByteArray("abc") + '\0', 0, 50)},
        {"clipboard cut before its text", clipboard(QByteArray("abc") + '\0').left(100)},
        {"icon table beyond", bigCount},
        {"icon bytes beyond", icons({{1, "abc"}}, 2)},
        {"icon offset far beyond", icons({{1, "abc"}}, 0xFFFFFF00u)},
        {"cursor image beyond", cursor(1, 1, "abc", 1)},
        {"cursor without hot spot", header(kRecordCursor, 0)},
        {"chat size below header", header(kRecordChat, 10)},
        {"root links missing", rootNames},
        {"listing name unterminated", listing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PushedRecord r = parsePushedRecord(c.record);
        EXPECT_EQ(r.kind, PushedRecord::Malformed);
        EXPECT_FALSE(r.error.isEmpty());
    }
}

TEST(PushedRecord, ClipboardTextDecodesInOnePassAndDropsACutCharacter) {
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {
        {QByteArray("ab\xF0\x9F\x98", 5), "ab"},            // emoji cut after three of four bytes
        {QByteArray("ab\xC3", 3), "ab"},                    // two-byte character cut
        {QByteArray("a\0b", 3), "a"},                       // stops at NUL
        {QByteArray("\xF0\x9F\x98\x80", 4), "\U0001F600"},  // whole non-BMP character
        {QByteArray("a\xFF" "b", 3), "a\uFFFDb"},           // invalid inside: replaced
    };
    // Each case checks a cut multi-byte tail dropped, decoding stopped at NUL, a whole four-byte
    // character kept and an invalid byte inside replaced.
    for (const auto& c : cases) EXPECT_EQ(clipboardText(c.bytes.constData(), size_t(c.bytes.size())), c.text);
    // Linear: a large text with a broken tail is no slower than reading it once.
    QByteArray big(16 * 1024 * 1024, 'a');
    big.append("\xE2\x82");
    EXPECT_EQ(clipboardText(big.constData(), size_t(big.size())).size(), 16 * 1024 * 1024);
}
