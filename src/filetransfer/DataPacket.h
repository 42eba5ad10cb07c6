#pragma once
// The packets of the data channel: 1460 bytes each way, a 24-byte header
// (little-endian) and a payload of 1436 bytes. Building and reading them
// here are pure functions, so that the channel, the file receiver, the test
// streamer's expectations and the fuzzers share one definition.
//
// Header: [0] checksum, [2] u16 done argument, [4] type (signed), [6] s16
// status, [8] u32 transfer ID, [12] u32 total packets, [16] u32 packet
// number (1-based), [20] u16 used length (24 + payload bytes), [22] flags.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace filetransfer {

constexpr int kPacketSize = 1460;
constexpr int kHeaderSize = 24;
constexpr int kPayloadSize = kPacketSize - kHeaderSize;  // 1436

// Packet types (the type byte read as signed).
enum PacketType : int {
    kTypeServerRequest = 0,
    kTypeServerData2 = 2,  // pushed record
    kTypeAutoPush = 3,     // also: clipboard and chat text from the client
    kTypeServerData4 = 4,  // command data
    kTypeCommandText = 5,
    kTypeServerData6 = 6,  // command-prompt output
    kTypeCmptText = 7,
    kTypeFileList = 18,
    kTypeSearch = 19,
    kTypeFileOperation = 20,
    kTypePathChange = 21,
    kTypePushInfo = 22,
    kTypePrintPushInfo = 23,
    kTypeFileData = -128,   // 0x80
    kTypeFileData2 = -127,  // 0x81
    kTypeResponseRoot = -111,     // 0x91
    kTypeResponseInfo = -110,     // 0x92
    kTypeResponseSearch = -109,   // 0x93
    kTypeFileOperationDone = -108,  // 0x94
    kTypePathChangeDone = -107,   // 0x95
};

constexpr uint8_t kFlagAckRequested = 4;
constexpr int16_t kStatusAck = 4;
constexpr int16_t kStatusDone = -1;

class DataPacket {
public:
    DataPacket() { bytes_.fill(0); }
    // A received packet; nothing when the size is not exactly 1460 bytes.
    static std::optional<DataPacket> fromBytes(const void* data, size_t size);

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }

    uint8_t checksum() const { return bytes_[0]; }
    uint16_t doneArgument() const { return u16(2); }
    int type() const { return int(int8_t(bytes_[4])); }
    int16_t status() const { return int16_t(u16(6)); }
    uint32_t transferId() const { return u32(8); }
    uint32_t total() const { return u32(12); }
    uint32_t number() const { return u32(16); }
    uint16_t usedLength() const { return u16(20); }
    uint8_t flags() const { return bytes_[22]; }

    void setDoneArgument(uint16_t v) { put16(2, v); }
    void setType(int type) { bytes_[4] = uint8_t(type); }
    void setStatus(int16_t v) { put16(6, uint16_t(v)); }
    void setTransferId(uint32_t v) { put32(8, v); }
    void setTotal(uint32_t v) { put32(12, v); }
    void setNumber(uint32_t v) { put32(16, v); }
    void setUsedLength(uint16_t v) { put16(20, v); }
    void setFlags(uint8_t v) { bytes_[22] = v; }

    // True when the used length lies within the packet (24..1460); only such
    // packets carry a payload the receiver may take.
    bool usedLengthValid() const { return usedLength() >= kHeaderSize && usedLength() <= kPacketSize; }
    // The payload bytes the used length covers (0 when it is out of range).
    int payloadUsed() const { return usedLengthValid() ? usedLength() - kHeaderSize : 0; }
    const uint8_t* payload() const { return bytes_.data() + kHeaderSize; }
    uint8_t* payload() { return bytes_.data() + kHeaderSize; }

    // XOR of bytes 1 .. used length - 1 (0 for a used length of 0 or 1;
    // a used length beyond the packet counts up to its end).
    uint8_t computeChecksum() const;
    bool checksumOk() const { return computeChecksum() == checksum(); }
    // Writes the checksum; the last step of building a packet.
    void seal() { bytes_[0] = computeChecksum(); }

    QByteArray toByteArray() const { return QByteArray(reinterpret_cast<const char*>(bytes_.data()), kPacketSize); }

    uint16_t u16(size_t at) const { return uint16_t(bytes_[at] | bytes_[at + 1] << 8); }
    uint32_t u32(size_t at) const {
        return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8 | uint32_t(bytes_[at + 2]) << 16 |
               uint32_t(bytes_[at + 3]) << 24;
    }
    void put16(size_t at, uint16_t v) { bytes_[at] = uint8_t(v); bytes_[at + 1] = uint8_t(v >> 8); }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + size_t(i)] = uint8_t(v >> (8 * i));
    }

private:
    std::array<uint8_t, kPacketSize> bytes_;
};

// ---- Requests of the client (single packets: total 1, number 1) ----------------------
// Strings are UTF-8; one that does not fit the packet is cut at a character
// boundary so that the used length never passes the packet's end.

DataPacket requestDrive(int type, uint32_t transferId);
DataPacket requestFileList(const QString& path, uint32_t transferId);
DataPacket requestLinkList(uint32_t linkId, uint32_t transferId);
// At most (1436 - 16) / 2 file IDs fit; more are left out.
DataPacket requestDeleteFiles(const std::vector<uint16_t>& fileIds, uint32_t transferId);
DataPacket requestRenameFile(const QString& newName, uint16_t fileId, uint32_t transferId);
// FILETIME values (100 ns since 1601) of the local folder; none: no times block.
struct FolderTimes {
    uint64_t creation = 0;
    uint64_t modification = 0;
};
DataPacket requestCreateFolder(const QString& name, const std::optional<FolderTimes>& times, uint32_t transferId);
DataPacket requestDownloadFile(const QString& name, uint16_t fileId, uint32_t transferId);
DataPacket requestUploadFile(const QString& targetName, uint64_t size, uint32_t transferId);
DataPacket requestPathChange(const QString& path, uint32_t transferId);
DataPacket requestSearch(const QString& text, uint32_t transferId);
// Creation and modification as FILETIME values.
DataPacket pushFileInfo(uint32_t transferId, uint64_t creation, uint64_t modification);
DataPacket transferDone(uint32_t transferId, uint16_t argument);
// A received packet turned into its acknowledgement: type 2, status 4,
// everything else as received; sealed.
DataPacket acknowledgementOf(const DataPacket& received);

// ---- Text transfers --------------------------------------------------------------------

// The packets of one text transfer: the announcement (name, NUL, u32 length)
// and the data in slices of 1436 bytes; all sealed.
std::vector<DataPacket> textTransfer(int type, const QByteArray& data, const QString& name, uint32_t transferId);

constexpr int kClipboardHeaderSize = 136;
constexpr int kClipboardTextLimit = 16385;
// The clipboard record (type 3): 136-byte header and the text with its NUL,
// cut to 16385 bytes (then without a NUL). Empty for empty text.
QByteArray clipboardRecord(const QString& text);
// The chat record (type 3): 64-byte header and the text without a NUL.
QByteArray chatRecord(const QString& text);
// Command (type 5) and command-prompt (type 7) texts: the text and its NUL.
QByteArray textWithNul(const QString& text);

// ---- Replies of the streamer -------------------------------------------------------------

// The file name of a print notice: the NUL-terminated text at payload offset
// 24, read no further than the used length. Empty when there is none.
QString printNoticeName(const DataPacket& packet);

// What the first packet of a transfer announces.
struct Announcement {
    QString name;
    uint64_t size = 0;
};
// From the payload of packet 1: the name, NUL and a u32 size; or, for 64-bit
// transfers, a JSON object {"filename", "size"}. Nothing when the payload
// (within the used length) does not hold one.
std::optional<Announcement> parseAnnouncement(const DataPacket& packet, bool file64);

} // namespace filetransfer
