/*
 * Parses a reassembled pushed record from its raw bytes into a PushedRecord, with no other state
 * involved. parsePushedRecord checks the overall size, reads the type and size fields from the
 * header and hands the bytes to a branch for that type. The JSON types go to jsonRecord, chat and
 * clipboard text go to clipboardText, icons and cursors are read inline, and the directory types
 * go to listing, which only counts entries. Every read is first checked by within or cString, so a
 * field that runs past the record makes the result Malformed with a reason, keeping whatever was
 * already filled in.
 */
#include "filetransfer/PushedRecord.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace filetransfer {

namespace {

// These little-endian reads do no bounds check of their own; each caller first checks the range
// with within.
uint32_t u32At(const QByteArray& b, qsizetype at) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.constData() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16At(const QByteArray& b, qsizetype at) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.constData() + at);
    return uint16_t(p[0] | p[1] << 8);
}

PushedRecord malformed(PushedRecord r, const char* why) {
    r.kind = PushedRecord::Malformed;
    r.error = QString::fromLatin1(why);
    return r;
}

// Bytes [at, at + n) lie within the record.
bool within(const QByteArray& b, uint64_t at, uint64_t n) { return at <= uint64_t(b.size()) && n <= uint64_t(b.size()) - at; }

PushedRecord jsonRecord(PushedRecord r, const QByteArray& b, PushedRecord::Kind kind) {
    // Here r.size is taken as the length of the JSON text after the header, not of the whole
    // record.
    if (!within(b, kRecordHeaderSize, r.size)) return malformed(r, "size beyond the record");
    const QByteArray text = b.mid(kRecordHeaderSize, qsizetype(r.size));
    // A trailing NUL is allowed; JSON stops before it.
    const qsizetype nul = text.indexOf('\0');
    // Invalid JSON or a value that is not an object leaves jsonValid false and json empty. The
    // kind is still set, so such a record is not Malformed.
    const QJsonDocument doc = QJsonDocument::fromJson(nul >= 0 ? text.left(nul) : text);
    r.kind = kind;
    r.jsonValid = doc.isObject();
    if (r.jsonValid) r.json = doc.object().toVariantMap();
    return r;
}

// A NUL-terminated string at *at, within the record; *at moves past the NUL.
bool cString(const QByteArray& b, qsizetype* at) {
    // A start outside the record, or no NUL between the start and the end, fails; *at is left
    // unchanged on failure.
    if (*at < 0 || *at >= b.size()) return false;
    const qsizetype nul = b.indexOf('\0', *at);
    if (nul < 0) return false;
    *at = nul + 1;
    return true;
}

// Walks the entries of a listing without keeping them: each is a fixed info
// block followed by `strings` strings. False when one runs past the record.
bool walkEntries(const QByteArray& b, qsizetype at, int count, int infoSize, int strings) {
    for (int i = 0; i < count; ++i) {
        // within compares in 64 bits, so at plus infoSize cannot wrap.
        if (!within(b, uint64_t(at), uint64_t(infoSize))) return false;
        at += infoSize;
        for (int s = 0; s < strings; ++s)
            if (!cString(b, &at)) return false;
    }
    return true;
}

PushedRecord listing(PushedRecord r, const QByteArray& b) {
    r.kind = PushedRecord::Listing;
    switch (r.type) {
    case kRecordRoot: {
        if (!within(b, 68, 2)) return malformed(r, "root listing too short");
        // The link and drive counts are one byte each, so there are at most 255 of either.
        const int links = uint8_t(b[68]);
        const int drives = uint8_t(b[69]);
        qsizetype at = 70;
        if (!cString(b, &at)) return malformed(r, "root listing: computer name unterminated");
        // Links: 8-byte info, name, path; then drives: 4-byte info, name.
        for (int i = 0; i < links; ++i) {
            if (!within(b, uint64_t(at), 8)) return malformed(r, "root link beyond the record");
            at += 8;
            if (!cString(b, &at) || !cString(b, &at)) return malformed(r, "root link name unterminated");
        }
        for (int i = 0; i < drives; ++i) {
            if (!within(b, uint64_t(at), 4)) return malformed(r, "drive beyond the record");
            at += 4;
            if (!cString(b, &at)) return malformed(r, "drive name unterminated");
        }
        r.listingEntries = links + drives;
        return r;
    }
    case kRecordRootLink: {
        if (!within(b, 72, 4)) return malformed(r, "link listing too short");
        // Here the count is 16 bits wide, and the entries begin after a NUL-terminated string that
        // starts at 76.
        const int n = u16At(b, 72);
        qsizetype at = 76;
        if (!cString(b, &at) || !walkEntries(b, at, n, 28, 1)) return malformed(r, "link listing beyond the record");
        r.listingEntries = n;
        return r;
    }
    case kRecordFileList:
    case kRecordSearch: {
        if (!within(b, 68, 2)) return malformed(r, "listing too short");
        const int n = u16At(b, 68);
        qsizetype at = 70;
        // Search results carry two strings after each 28-byte info block, while plain file lists
        // carry one.
        if (!cString(b, &at) || !walkEntries(b, at, n, 28, r.type == kRecordSearch ? 2 : 1))
            return malformed(r, "listing beyond the record");
        r.listingEntries = n;
        return r;
    }
    default:
        // The archive forms: this client keeps none of them, so they count as empty.
        return r;
    }
}

} // namespace

QString recordTypeName(uint32_t type) {
    switch (type) {
    case kRecordRoot: return QStringLiteral("INFTYPE_ROOT");
    case kRecordRootLink: return QStringLiteral("INFTYPE_ROOTLINK");
    case kRecordFileList: return QStringLiteral("INFTYPE_FILE");
    case kRecordSearch: return QStringLiteral("INFTYPE_SEARCH");
    case kRecordSettings: return QStringLiteral("INFTYPE_ZRS_SETTING");
    case kRecordShareScreen: return QStringLiteral("INFTYPE_SHARE_SCREEN");
    case kRecordDisplayList: return QStringLiteral("INFTYPE_DISPLAY_LIST");
    case kRecordSessions: return QStringLiteral("INFTYPE_SESSIONS_INFO");
    case kRecordChat: return QStringLiteral("INFTYPE_CHAT");
    case kRecordPrint: return QStringLiteral("INFTYPE_PRINT");
    case kRecordProfile: return QStringLiteral("INFTYPE_PROFILE");
    case kRecordClipboard: return QStringLiteral("INFTYPE_CLIPBOARD");
    case kRecordIcons: return QStringLiteral("INFTYPE_ICON");
    case kRecordCursor: return QStringLiteral("INFTYPE_CURSOR");
    case kRecordZipInfo: return QStringLiteral("INFTYPE_ZIPINFO");
    default: return QStringLiteral("unknown type %1").arg(int(type));
    }
}

QString clipboardText(const char* bytes, size_t n) {
    if (!bytes) return {};
    // Only the bytes before the first NUL count; n 5 over "ab\0cd" gives "ab".
    const void* nul = std::memchr(bytes, 0, n);
    if (nul) n = size_t(static_cast<const char*>(nul) - bytes);
    // A character cut at the end: drop its lead and continuation bytes.
    size_t back = 0;
    while (back < 3 && back < n && (uint8_t(bytes[n - 1 - back]) & 0xC0) == 0x80) ++back;
    // When every examined byte is a continuation byte, there is no lead byte to judge, and nothing
    // is dropped.
    if (back < n) {
        const uint8_t lead = uint8_t(bytes[n - 1 - back]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > 1 && back + 1 < need) n -= back + 1;
    }
    return QString::fromUtf8(bytes, qsizetype(n));
}

PushedRecord parsePushedRecord(const QByteArray& b) {
    PushedRecord r;
    // The size limit is checked before the header, so an oversized buffer is refused without being
    // read.
    if (uint64_t(b.size()) > kMaxRecordSize) return malformed(r, "record over 32 MiB");
    if (b.size() < kRecordHeaderSize) return malformed(r, "record shorter than its header");
    // The type is read at offset 8 and the size at 16; the second size at 12 is never read.
    r.type = u32At(b, 8);
    r.size = u32At(b, 16);
    switch (r.type) {
    case kRecordSettings: return jsonRecord(r, b, PushedRecord::Settings);
    case kRecordDisplayList: return jsonRecord(r, b, PushedRecord::DisplayList);
    case kRecordSessions: return jsonRecord(r, b, PushedRecord::Sessions);
    case kRecordChat: {
        // The size counts one byte more than the client's own records carry:
        // the text is what is there, up to that size.
        if (r.size < uint32_t(kRecordHeaderSize)) return malformed(r, "chat size below its header");
        // The text takes the smaller of two lengths: the declared size minus the header, or the
        // bytes actually present. For example, a size of 70 with a 66-byte record gives n 2.
        const uint64_t n = std::min<uint64_t>(r.size - kRecordHeaderSize, uint64_t(b.size()) - kRecordHeaderSize);
        r.kind = PushedRecord::Chat;
        r.text = clipboardText(b.constData() + kRecordHeaderSize, size_t(n));
        return r;
    }
    case kRecordClipboard: {
        if (!within(b, 76, 4)) return malformed(r, "clipboard record too short");
        r.clipboardFormat = u32At(b, 76);
        r.kind = PushedRecord::Clipboard;
        // A nonzero format is returned with empty text, since only format 0 is read as text.
        if (r.clipboardFormat != 0) return r;
        if (r.size < 72) return malformed(r, "clipboard size below its header");
        const uint64_t n = uint64_t(r.size) - 72;  // text bytes with the NUL
        if (!within(b, kClipboardTextAt, n)) return malformed(r, "clipboard text beyond the record");
        // The last byte counted in n is left out. If n is below 2 the text stays empty, and a NUL
        // earlier in the text still ends it.
        if (n >= 2) r.text = clipboardText(b.constData() + kClipboardTextAt, size_t(n - 1));
        return r;
    }
    case kRecordIcons: {
        if (!within(b, 68, 2)) return malformed(r, "icon table too short");
        const int n = u16At(b, 68);
        // The table holds n entries of 12 bytes each, starting at 70; the 64-bit product cannot
        // overflow for a 16-bit n.
        if (!within(b, 70, uint64_t(n) * 12)) return malformed(r, "icon table beyond the record");
        r.kind = PushedRecord::Icons;
        for (int i = 0; i < n; ++i) {
            const qsizetype e = 70 + qsizetype(i) * 12;
            PushedIcon icon;
            icon.number = u16At(b, e);
            const uint32_t count = u32At(b, e + 4);
            const uint32_t offset = u32At(b, e + 8);
            // The offset counts from the start of the record, and each icon's bytes are checked on
            // their own, so two icons may point at overlapping bytes.
            if (!within(b, offset, count)) return malformed(r, "icon bytes beyond the record");
            icon.bytes = b.mid(qsizetype(offset), qsizetype(count));
            r.icons.push_back(std::move(icon));
        }
        return r;
    }
    case kRecordCursor: {
        if (!within(b, 64, 8)) return malformed(r, "cursor record too short");
        r.hotX = u32At(b, 64);
        r.hotY = u32At(b, 68);
        // The image starts at 72, right after the two hotspot values, and r.size is its length in
        // bytes.
        if (!within(b, 72, r.size)) return malformed(r, "cursor image beyond the record");
        r.kind = PushedRecord::Cursor;
        r.image = b.mid(72, qsizetype(r.size));
        return r;
    }
    case kRecordShareScreen:
    case kRecordPrint:
    case kRecordProfile:
        r.kind = PushedRecord::Unsupported;
        return r;
    case kRecordRoot:
    case kRecordRootLink:
    case kRecordFileList:
    case kRecordSearch:
    case kRecordZipInfo:
    case kRecordZipRootLink:
    case kRecordZipFileList:
    case kRecordZipSearch:
        return listing(r, b);
    default:
        r.kind = PushedRecord::Unknown;
        return r;
    }
}

} // namespace filetransfer
