#pragma once
// The records the streamer pushes on the data channel (a reassembled type-2
// transfer): a 64-byte little-endian header ([8] u32 type, [12] u32 second
// size, [16] u32 size) and a body per type. Parsing is a pure function of
// the bytes: every count, offset and size is checked against the record
// before it is used, and a record that does not hold what its header says is
// refused as a whole (kind Malformed, with the reason).

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <vector>

namespace filetransfer {

// Records larger than this are refused before they are gathered.
constexpr uint64_t kMaxRecordSize = 32ull * 1024 * 1024;
constexpr int kRecordHeaderSize = 64;
constexpr int kClipboardTextAt = 136;

enum RecordType : uint32_t {
    kRecordRoot = 0,
    kRecordRootLink = 1,
    kRecordFileList = 2,
    kRecordSearch = 3,
    kRecordSettings = 246,
    kRecordShareScreen = 247,
    kRecordDisplayList = 248,
    kRecordSessions = 249,
    kRecordChat = 250,
    kRecordPrint = 251,
    kRecordProfile = 252,
    kRecordClipboard = 253,
    kRecordIcons = 254,
    kRecordCursor = 255,
    kRecordZipInfo = 0x8000,
    kRecordZipRootLink = 0x8001,
    kRecordZipFileList = 0x8002,
    kRecordZipSearch = 0x8003,
};

// The name the log shows for a record type ("unknown type N" for others).
QString recordTypeName(uint32_t type);

struct PushedIcon {
    uint16_t number = 0;
    QByteArray bytes;
};

struct PushedRecord {
    enum Kind {
        Malformed,   // refused: see error
        Settings,    // json
        DisplayList, // json
        Sessions,    // json
        Chat,        // text
        Clipboard,   // text (empty with clipboardFormat != 0: another format)
        Icons,       // icons
        Cursor,      // image, hotX, hotY
        Listing,     // a directory listing (types 0-3, 0x8000-0x8003): entries counted only
        Unsupported, // a known type this client does nothing with (247, 251, 252)
        Unknown,     // a type not in the table
    };
    Kind kind = Malformed;
    uint32_t type = 0;
    uint32_t size = 0;
    QString error;
    QVariantMap json;  // empty when the text was no JSON object
    bool jsonValid = false;
    QString text;
    uint32_t clipboardFormat = 0;
    std::vector<PushedIcon> icons;
    QByteArray image;
    uint32_t hotX = 0, hotY = 0;
    int listingEntries = 0;
};

PushedRecord parsePushedRecord(const QByteArray& record);

// Clipboard text bytes to a string in one pass: stops at the first NUL,
// drops a multi-byte character cut at the end, and turns other invalid
// sequences into U+FFFD.
QString clipboardText(const char* bytes, size_t n);

} // namespace filetransfer
