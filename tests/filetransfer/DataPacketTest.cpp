/*
 * Checks the byte layout of file-transfer packets as DataPacket builds and parses them. The
 * request builders are checked for type, used length, transfer id and XOR checksum. Other tests
 * cover cutting long UTF-8 strings at character boundaries and slicing text into numbered packets
 * after a header packet. They also cover the clipboard record's cut and header, and parsing
 * announcements and print notices only within the used length.
 */
#include "filetransfer/DataPacket.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace filetransfer;

namespace {

// XOR of bytes [from, to); the cases expect the checksum to cover byte 1 up to the used length,
// leaving byte 0 out.
uint8_t xorOf(const DataPacket& p, int from, int to) {
    uint8_t x = 0;
    for (int i = from; i < to; ++i) x ^= p.data()[i];
    return x;
}

} // namespace

TEST(DataPacket, RequestsCarryTheirLayoutAndAChecksumOverTheUsedBytes) {
    struct Case {
        const char* what;
        DataPacket packet;
        int type;
        int usedLength;
    };
    const Case cases[] = {
        {"drive", requestDrive(0x1234, 7), 0x34, 24},
        {"file list", requestFileList("C:/x", 7), 18, 4 + 37},
        {"link list", requestLinkList(9, 7), 18, 36},
        {"delete", requestDeleteFiles({1, 2, 3}, 7), 20, 46},
        {"rename", requestRenameFile("neu", 5, 7), 20, 43},
        {"create folder", requestCreateFolder("d", FolderTimes{1, 2}, 7), 20, 70},
        {"download", requestDownloadFile("f", 5, 7), 20, 41},
        {"upload", requestUploadFile("up.bin", 0x100000002ull, 7), 20, 46},
        {"path change", requestPathChange("p", 7), 21, 25},
        {"search", requestSearch("s", 7), 19, 1460},
        {"push info", pushFileInfo(7, 1, 2), 22, 52},
        {"done", transferDone(7, 3), -128, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DataPacket& p = c.packet;
        // The type is compared as a signed byte, so both -128 and 0x34 (52) pass through the same
        // cast.
        EXPECT_EQ(p.type(), int(int8_t(c.type)));
        EXPECT_EQ(p.usedLength(), c.usedLength);
        EXPECT_EQ(p.transferId(), 7u);
        EXPECT_EQ(p.total(), 1u);
        EXPECT_EQ(p.number(), 1u);
        EXPECT_EQ(p.checksum(), xorOf(p, 1, c.usedLength));
        EXPECT_TRUE(p.checksumOk());
    }
    const DataPacket upload = requestUploadFile("up.bin", 0x100000002ull, 7);
    // 0x100000002 is split into 32-bit halves, 1 at offset 32 and 2 at 36; the name follows at 40,
    // and the used length of 46 ends right after its six bytes.
    EXPECT_EQ(upload.u32(32), 1u);  // high half first
    EXPECT_EQ(upload.u32(36), 2u);
    EXPECT_EQ(std::memcmp(upload.data() + 40, "up.bin", 6), 0);
    const DataPacket done = transferDone(7, 3);
    EXPECT_EQ(done.status(), -1);
    EXPECT_EQ(done.doneArgument(), 3);
    const DataPacket folder = requestCreateFolder("d", FolderTimes{0x0000000500000006ull, 0x0000000700000008ull}, 1);
    // "d" at 40 and its NUL at 41 put the flag byte at 42 and the times at 46, offsets that are
    // not multiples of four.
    EXPECT_EQ(folder.data()[42], 1);  // right after "d" and its NUL, unaligned
    EXPECT_EQ(folder.u32(46), 5u);
    EXPECT_EQ(folder.u32(50), 6u);
    EXPECT_EQ(folder.u32(54), 7u);
    EXPECT_EQ(folder.u32(58), 8u);
}

TEST(DataPacket, LongStringsAreCutAtACharacterBoundaryWithinThePacket) {
    // 2000 euro signs are 6000 UTF-8 bytes, more than one packet holds, so each builder must cut
    // the string.
    const QString longName = QString(2000, QChar(0x20AC));  // three UTF-8 bytes each
    for (const DataPacket& p : {requestFileList(longName, 1), requestRenameFile(longName, 1, 1),
                                requestCreateFolder(longName, FolderTimes{}, 1), requestPathChange(longName, 1)}) {
        EXPECT_LE(p.usedLength(), kPacketSize);
        EXPECT_TRUE(p.usedLengthValid());
    }
    const DataPacket p = requestPathChange(longName, 1);
    const QString back = QString::fromUtf8(reinterpret_cast<const char*>(p.payload()), p.payloadUsed());
    EXPECT_FALSE(back.contains(QChar(0xFFFD)));
    // Cutting only between whole characters leaves no replacement character; a 1436-byte payload
    // would hold 478 signs, which is 1434 bytes.
    EXPECT_EQ(back.size(), kPayloadSize / 3);
}

TEST(DataPacket, TextTransfersSliceAt1436Bytes) {
    struct Case {
        int bytes;
        size_t packets;
    };
    // One header packet plus one per started 1436-byte slice: 0 bytes give 1 packet, 1437 give 1 +
    // 2 = 3, and 14361 give 1 + 11 = 12.
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{1436, 2}, Case{1437, 3}, Case{1436 * 10 + 1, 12}}) {
        SCOPED_TRACE(c.bytes);
        QByteArray data(c.bytes, '\0');
        for (int i = 0; i < c.bytes; ++i) data[i] = char(i * 7);
        const auto packets = textTransfer(3, data, "uuid", 99);
        ASSERT_EQ(packets.size(), c.packets);
        EXPECT_EQ(packets[0].usedLength(), 4 + 29);
        EXPECT_EQ(packets[0].u32(24 + 5), uint32_t(c.bytes));
        QByteArray back;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].number(), i + 1);
            EXPECT_EQ(packets[i].total(), c.packets);
            EXPECT_EQ(packets[i].transferId(), 99u);
            EXPECT_TRUE(packets[i].checksumOk());
            // Packet 0 holds only the header, with the total length at offset 29, so reassembly
            // starts at packet 1.
            if (i > 0) back.append(reinterpret_cast<const char*>(packets[i].payload()), packets[i].payloadUsed());
        }
        EXPECT_EQ(back, data);
    }
}

TEST(DataPacket, ClipboardRecordIsCutAt16385BytesWithItsHeaderSayingSo) {
    const QByteArray r = clipboardRecord(QString(20000, 'x'));
    ASSERT_EQ(r.size(), kClipboardHeaderSize + kClipboardTextLimit);
    auto u32 = [&](int at) { uint32_t v; std::memcpy(&v, r.constData() + at, 4); return v; };
    EXPECT_EQ(u32(8), 253u);
    EXPECT_EQ(u32(16), uint32_t(kClipboardTextLimit + 72));
    EXPECT_EQ(u32(132), uint32_t(kClipboardTextLimit));
    // The cut record gets no NUL, unlike the short record below; it then needs one header packet
    // and twelve slices.
    EXPECT_EQ(r.back(), 'x');  // cut: no NUL
    EXPECT_EQ(textTransfer(3, r, "u", 1).size(), 13u);
    EXPECT_TRUE(clipboardRecord(QString()).isEmpty());
    const QByteArray small = clipboardRecord(QStringLiteral("a\U0001F600"));
    EXPECT_EQ(small.mid(kClipboardHeaderSize), QByteArray("a\xF0\x9F\x98\x80", 5).append('\0'));
}

TEST(DataPacket, AnnouncementsAreReadOnlyWithinTheUsedLength) {
    // The used length counts the 24 header bytes, so 24 + 10 covers exactly the payload given.
    auto packet = [](const QByteArray& payload, int used) {
        DataPacket p;
        std::memcpy(p.payload(), payload.constData(), size_t(payload.size()));
        p.setUsedLength(uint16_t(used));
        return p;
    };
    const QByteArray plain = QByteArray("a.txt\0\x10\0\0\0", 10);
    struct Case {
        const char* what;
        DataPacket p;
        bool file64;
        bool ok;
        const char* name;
        uint64_t size;
    };
    // 24 + 9 leaves the four-byte size after "a.txt" one byte short; the file64 JSON cases accept
    // sizes beyond 32 bits and fall back to file.dat when no name is given.
    const Case cases[] = {
        {"plain", packet(plain, 24 + 10), false, true, "a.txt", 16},
        {"size cut by used length", packet(plain, 24 + 9), false, false, "", 0},
        {"no NUL", packet(QByteArray(1436, 'a'), 1460), false, false, "", 0},
        {"used length below header", packet(plain, 10), false, false, "", 0},
        {"used length beyond packet", packet(plain, 2000), false, false, "", 0},
        {"json", packet(R"({"filename":"b.bin","size":5000000000})", 24 + 38), true, true, "b.bin", 5000000000ull},
        {"json default name", packet(R"({"size":1})", 24 + 10), true, true, "file.dat", 1},
        {"json negative size", packet(R"({"filename":"b","size":-1})", 24 + 26), true, false, "", 0},
        {"not json", packet("nope", 28), true, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = parseAnnouncement(c.p, c.file64);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a->name, QString::fromUtf8(c.name));
        EXPECT_EQ(a->size, c.size);
    }
}

TEST(DataPacket, PrintNoticeNameStopsAtTheUsedLength) {
    DataPacket p;
    p.setType(kTypePrintPushInfo);
    std::memcpy(p.data() + 48, "report.pdf", 10);
    // The name starts at offset 48, so a used length of 54 lets only six of its bytes through, and
    // 30, below 48, gives an empty name.
    p.setUsedLength(48 + 6);
    EXPECT_EQ(printNoticeName(p), QStringLiteral("report"));
    p.setUsedLength(48 + 11);
    EXPECT_EQ(printNoticeName(p), QStringLiteral("report.pdf"));
    p.setUsedLength(30);
    EXPECT_TRUE(printNoticeName(p).isEmpty());
}
