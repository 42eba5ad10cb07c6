/*
 * Builds and reads the fixed 1460-byte packets of the data channel. Each request starts from
 * single(), which sets the type, the transfer ID, total 1, number 1 and a used length covering
 * only the header. The caller then writes little-endian fields at fixed offsets into a packet that
 * the constructor zeroed, sets the used length to cover them, and seals it last, because seal()
 * XORs bytes 1 up to the used length and any later change would not match. Text transfers become
 * one announcement packet followed by 1436-byte slices. The readers bound every read by the used
 * length.
 */
#include "filetransfer/DataPacket.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace filetransfer {

namespace {

// UTF-8 of a text, cut at a character boundary to at most max bytes.
QByteArray utf8Within(const QString& text, int max) {
    QByteArray bytes = text.toUtf8();
    if (max < 0) max = 0;
    if (bytes.size() <= max) return bytes;
    int cut = max;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (uint8_t(bytes[cut]) & 0xC0) == 0x80) --cut;
    bytes.truncate(cut);
    return bytes;
}

DataPacket single(int type, uint32_t transferId) {
    DataPacket p;
    p.setType(type);
    p.setTransferId(transferId);
    p.setTotal(1);
    p.setNumber(1);
    p.setUsedLength(kHeaderSize);
    return p;
}

void copyAt(DataPacket& p, int at, const QByteArray& bytes) {
    std::memcpy(p.data() + at, bytes.constData(), size_t(bytes.size()));
}

DataPacket sealed(DataPacket p) {
    p.seal();
    return p;
}

} // namespace

std::optional<DataPacket> DataPacket::fromBytes(const void* data, size_t size) {
    if (!data || size != size_t(kPacketSize)) return std::nullopt;
    DataPacket p;
    std::memcpy(p.bytes_.data(), data, size);
    return p;
}

uint8_t DataPacket::computeChecksum() const {
    const int used = std::min<int>(usedLength(), kPacketSize);
    uint8_t x = 0;
    // Starting at 1 leaves out the checksum byte itself.
    for (int i = 1; i < used; ++i) x ^= bytes_[size_t(i)];
    return x;
}

DataPacket requestDrive(int type, uint32_t transferId) { return sealed(single(type & 0xFF, transferId)); }

DataPacket requestFileList(const QString& path, uint32_t transferId) {
    DataPacket p = single(kTypeFileList, transferId);
    p.data()[24] = 2;
    // The largest path is 1423 bytes, so 36 + path + one zero byte reaches at most 1460; that zero
    // is already there from construction.
    const QByteArray bytes = utf8Within(path, kPacketSize - 37);
    copyAt(p, 36, bytes);
    p.setUsedLength(uint16_t(bytes.size() + 37));
    return sealed(p);
}

DataPacket requestLinkList(uint32_t linkId, uint32_t transferId) {
    DataPacket p = single(kTypeFileList, transferId);
    p.data()[24] = 1;
    p.put32(28, linkId);
    p.setUsedLength(36);
    return sealed(p);
}

DataPacket requestDeleteFiles(const std::vector<uint16_t>& fileIds, uint32_t transferId) {
    DataPacket p = single(kTypeFileOperation, transferId);
    // (1460 - 40) / 2 = 710 IDs. The count goes at 28 and the IDs from 40, so the used length
    // stays at most 1460.
    const size_t n = std::min<size_t>(fileIds.size(), (kPacketSize - 40) / 2);
    p.put16(24, 1);
    p.put16(28, uint16_t(n));
    for (size_t i = 0; i < n; ++i) p.put16(40 + 2 * i, fileIds[i]);
    p.setUsedLength(uint16_t(40 + 2 * n));
    return sealed(p);
}

DataPacket requestRenameFile(const QString& newName, uint16_t fileId, uint32_t transferId) {
    DataPacket p = single(kTypeFileOperation, transferId);
    p.put16(24, 2);
    p.put16(26, fileId);
    const QByteArray bytes = utf8Within(newName, kPacketSize - 40);
    copyAt(p, 40, bytes);
    p.setUsedLength(uint16_t(bytes.size() + 40));
    return sealed(p);
}

DataPacket requestCreateFolder(const QString& name, const std::optional<FolderTimes>& times, uint32_t transferId) {
    DataPacket p = single(kTypeFileOperation, transferId);
    p.put16(24, 5);
    // Name, NUL and the 28-byte times block must fit.
    const QByteArray bytes = utf8Within(name, kPacketSize - 69);
    copyAt(p, 40, bytes);
    if (times) {
        const size_t at = 40 + size_t(bytes.size()) + 1;
        p.data()[at] = 1;
        // Unaligned: high half first, as the streamer reads FILETIME values.
        p.put32(at + 4, uint32_t(times->creation >> 32));
        p.put32(at + 8, uint32_t(times->creation));
        p.put32(at + 12, uint32_t(times->modification >> 32));
        p.put32(at + 16, uint32_t(times->modification));
    }
    p.setUsedLength(uint16_t(bytes.size() + 69));
    return sealed(p);
}

DataPacket requestDownloadFile(const QString& name, uint16_t fileId, uint32_t transferId) {
    DataPacket p = single(kTypeFileOperation, transferId);
    p.put16(24, 6);
    p.put16(26, fileId);
    const QByteArray bytes = utf8Within(name, kPacketSize - 40);
    copyAt(p, 40, bytes);
    p.setUsedLength(uint16_t(bytes.size() + 40));
    return sealed(p);
}

DataPacket requestUploadFile(const QString& targetName, uint64_t size, uint32_t transferId) {
    DataPacket p = single(kTypeFileOperation, transferId);
    p.put16(24, 7);
    p.put16(30, 1);
    // The 64-bit size goes high word first, each word little-endian.
    p.put32(32, uint32_t(size >> 32));
    p.put32(36, uint32_t(size));
    const QByteArray bytes = utf8Within(targetName, kPacketSize - 40);
    copyAt(p, 40, bytes);
    p.setUsedLength(uint16_t(bytes.size() + 40));
    return sealed(p);
}

DataPacket requestPathChange(const QString& path, uint32_t transferId) {
    DataPacket p = single(kTypePathChange, transferId);
    // A path of the full 1436 bytes leaves no room for a NUL; the used length is then exactly
    // 1460.
    const QByteArray bytes = utf8Within(path, kPayloadSize);
    copyAt(p, 24, bytes);
    p.setUsedLength(uint16_t(bytes.size() + 24));
    return sealed(p);
}

DataPacket requestSearch(const QString& text, uint32_t transferId) {
    DataPacket p = single(kTypeSearch, transferId);
    // Text, NUL, "*" and the zero fill.
    const QByteArray bytes = utf8Within(text, kPayloadSize - 3);
    copyAt(p, 24, bytes);
    // For "ab": text at 24–25, NUL at 26 (already zero), '*' at 27. At the 1433-byte limit, '*'
    // lands at 1458. The used length always covers the whole packet.
    p.data()[24 + bytes.size() + 1] = '*';
    p.setUsedLength(kPacketSize);
    return sealed(p);
}

DataPacket pushFileInfo(uint32_t transferId, uint64_t creation, uint64_t modification) {
    DataPacket p = single(kTypePushInfo, transferId);
    p.data()[24] = 1;
    p.put32(28, uint32_t(creation >> 32));
    p.put32(32, uint32_t(creation));
    p.put32(36, uint32_t(modification >> 32));
    p.put32(40, uint32_t(modification));
    p.setUsedLength(52);
    return sealed(p);
}

DataPacket transferDone(uint32_t transferId, uint16_t argument) {
    DataPacket p = single(kTypeFileData, transferId);
    p.setDoneArgument(argument);
    // -1 is stored as 0xFFFF in the status field.
    p.setStatus(kStatusDone);
    return sealed(p);
}

DataPacket acknowledgementOf(const DataPacket& received) {
    // The received payload and used length are kept; the changed type and status need a fresh
    // seal.
    DataPacket p = received;
    p.setType(2);
    p.setStatus(kStatusAck);
    return sealed(p);
}

std::vector<DataPacket> textTransfer(int type, const QByteArray& data, const QString& name, uint32_t transferId) {
    // Ceiling division: 3000 bytes give 3 slices, so total is 4 with numbers 1 to 4, and the last
    // slice carries 3000 - 2872 = 128 bytes with a used length of 152. Empty data gives only the
    // announcement, with total 1.
    const uint32_t slices = uint32_t((size_t(data.size()) + kPayloadSize - 1) / kPayloadSize);
    std::vector<DataPacket> out;
    out.reserve(slices + 1);
    DataPacket first;
    first.setType(type);
    first.setTransferId(transferId);
    first.setTotal(slices + 1);
    first.setNumber(1);
    // Name, NUL and the u32 length must fit: 24 + 1431 + 1 + 4 = 1460.
    const QByteArray nameBytes = utf8Within(name, kPayloadSize - 5);
    copyAt(first, 24, nameBytes);
    first.put32(24 + size_t(nameBytes.size()) + 1, uint32_t(data.size()));
    first.setUsedLength(uint16_t(nameBytes.size() + 29));
    out.push_back(sealed(first));
    for (uint32_t i = 0; i < slices; ++i) {
        DataPacket p;
        p.setType(type);
        p.setTransferId(transferId);
        p.setTotal(slices + 1);
        p.setNumber(i + 2);
        const qsizetype at = qsizetype(i) * kPayloadSize;
        const int n = int(std::min<qsizetype>(data.size() - at, kPayloadSize));
        std::memcpy(p.payload(), data.constData() + at, size_t(n));
        p.setUsedLength(uint16_t(n + kHeaderSize));
        out.push_back(sealed(p));
    }
    return out;
}

QByteArray clipboardRecord(const QString& text) {
    if (text.isEmpty()) return {};
    QByteArray bytes = text.toUtf8();
    bytes.append('\0');
    // Text over the limit loses its NUL: 20000 bytes become 16385, with 16385 at offset 132 and
    // 16457 at offset 16.
    if (bytes.size() > kClipboardTextLimit) bytes.truncate(kClipboardTextLimit);
    QByteArray record(kClipboardHeaderSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(record.data());
    // Both version strings are copied with their terminating NUL (8 and 4 bytes).
    std::memcpy(h, "1.0.0.0", 8);
    auto put32 = [h](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
    };
    put32(8, 253);
    put32(16, uint32_t(bytes.size()) + 72);
    std::memcpy(h + 64, "1.0", 4);
    put32(76, 0);
    h[80] = 1;
    put32(132, uint32_t(bytes.size()));
    record.append(bytes);
    return record;
}

QByteArray chatRecord(const QString& text) {
    // Unlike the clipboard record, empty text still gives the 64-byte header.
    const QByteArray bytes = text.toUtf8();
    QByteArray record(64, '\0');
    auto* h = reinterpret_cast<uint8_t*>(record.data());
    std::memcpy(h, "1.0.0.0", 8);
    h[8] = 250;
    const uint32_t size = uint32_t(bytes.size()) + 65;
    for (int i = 0; i < 4; ++i) h[16 + i] = uint8_t(size >> (8 * i));
    record.append(bytes);
    return record;
}

QByteArray textWithNul(const QString& text) {
    QByteArray bytes = text.toUtf8();
    bytes.append('\0');
    return bytes;
}

QString printNoticeName(const DataPacket& packet) {
    const int end = std::min<int>(packet.usedLength(), kPacketSize);
    // Payload offset 24 is packet offset 48; a used length of 48 or less leaves no name.
    constexpr int kAt = kHeaderSize + 24;
    if (end <= kAt) return {};
    const auto* start = reinterpret_cast<const char*>(packet.data() + kAt);
    const auto* nul = static_cast<const char*>(std::memchr(start, 0, size_t(end - kAt)));
    // Without a NUL, the name runs to the end of the used length.
    return QString::fromUtf8(start, nul ? nul - start : end - kAt);
}

std::optional<Announcement> parseAnnouncement(const DataPacket& packet, bool file64) {
    // Rejecting a bad used length first makes payloadUsed the real payload size for both forms.
    if (!packet.usedLengthValid()) return std::nullopt;
    const auto* payload = reinterpret_cast<const char*>(packet.payload());
    const int used = packet.payloadUsed();
    const auto* nul = static_cast<const char*>(std::memchr(payload, 0, size_t(used)));
    if (file64) {
        const QByteArray text(payload, nul ? nul - payload : used);
        const QJsonDocument doc = QJsonDocument::fromJson(text);
        if (!doc.isObject()) return std::nullopt;
        const QJsonObject o = doc.object();
        Announcement a;
        // A missing filename becomes "file.dat". A missing or non-numeric size reads as -1 and is
        // rejected.
        a.name = o.value(QStringLiteral("filename")).toString(QStringLiteral("file.dat"));
        const double size = o.value(QStringLiteral("size")).toDouble(-1);
        // The 2^53 bound keeps the value in the range where a double holds integers exactly; a
        // fractional size is truncated by the cast.
        if (size < 0 || size > 9007199254740992.0) return std::nullopt;
        a.size = uint64_t(size);
        return a;
    }
    // Name, NUL, u32 size: all of it within the used payload.
    if (!nul || (nul - payload) + 1 + 4 > used) return std::nullopt;
    Announcement a;
    a.name = QString::fromUtf8(payload, nul - payload);
    const auto* s = reinterpret_cast<const uint8_t*>(nul + 1);
    a.size = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
    return a;
}

} // namespace filetransfer
