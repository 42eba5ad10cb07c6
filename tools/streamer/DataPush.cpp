/*
 * Builds and sends the data pushes that tests schedule. A PushSpec is parsed from
 * "MS:KIND[:REST]". sendPush turns it into fixed-size packets and passes each one to the caller's
 * writer. A file goes out as a dates packet followed by a transfer of type 0x80. Every other kind
 * is first assembled into one record with a 64-byte header and then sent as a transfer of type 2
 * named "streamer". Each packet carries type, id, total and number fields, a used length, and an
 * XOR check byte in byte 0.
 */
#include "DataPush.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace streamer {

namespace {

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

struct Packet {
    uint8_t b[kDataPacket];
    Packet(int type, uint32_t id, uint32_t total, uint32_t number) {
        memset(b, 0, sizeof b);
        b[4] = uint8_t(type);
        put32(b + 8, id);
        put32(b + 12, total);
        put32(b + 16, number);
    }
    void used(size_t n) { put16(b + 20, uint16_t(n)); }
    void seal() {
        // The check byte is the XOR of bytes 1 through used-1, with used capped at the packet
        // size. seal() must therefore come after used() and after all content is written.
        const size_t n = std::min<size_t>(size_t(b[20] | b[21] << 8), kDataPacket);
        uint8_t x = 0;
        for (size_t i = 1; i < n; ++i) x ^= b[i];
        b[0] = x;
    }
};

// One transfer of a packet type: the announcement (name, NUL, u32 size),
// then the data in 1436-byte slices, read through next().
bool sendTransfer(int type, uint32_t id, const std::string& name, uint64_t size,
                  const std::function<size_t(uint8_t*, size_t)>& next, const PacketWriter& write, uint64_t* bytes) {
    // There is one announcement plus one packet per slice. A 3000-byte body gives 3 slices (1436,
    // 1436, 128), so total is 4; an empty body sends only the announcement.
    const uint32_t total = uint32_t((size + kDataPayload - 1) / kDataPayload + 1);
    Packet first(type, id, total, 1);
    // The name is cut so that the name, its NUL and the 4-byte size still fit in one payload. That
    // is why the used length is 24 header bytes plus name plus 5.
    const size_t nameBytes = std::min(name.size(), kDataPayload - 5);
    memcpy(first.b + 24, name.data(), nameBytes);
    put32(first.b + 24 + nameBytes + 1, uint32_t(size));
    first.used(nameBytes + 29);
    first.seal();
    if (!write(first.b)) return false;
    uint64_t sent = 0;
    for (uint32_t n = 2; n <= total; ++n) {
        Packet p(type, id, total, n);
        const size_t want = size_t(std::min<uint64_t>(kDataPayload, size - sent));
        const size_t got = next(p.b + 24, want);
        // A short read from next(), such as a file that shrank or a read error, stops the transfer
        // at this packet.
        if (got != want) return false;
        sent += got;
        p.used(got + 24);
        // Byte 22 is set to 4 on packets 128, 255, 382 and so on, one in every 127.
        if ((n - 1) % 127 == 0) p.b[22] = 4;
        p.seal();
        if (!write(p.b)) return false;
    }
    // On success this counts data bytes only, without headers. On failure it stays as the caller
    // left it.
    if (bytes) *bytes = sent;
    return true;
}

std::vector<uint8_t> recordOf(uint32_t type, const std::string& body, uint32_t size) {
    std::vector<uint8_t> r(64, 0);
    // The version string together with its NUL fills bytes 0–7. The type is at 8, the body size at
    // 16, and the body follows the 64-byte header.
    memcpy(r.data(), "1.0.0.0", 8);
    put32(r.data() + 8, type);
    put32(r.data() + 16, size);
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

bool readFile(const std::string& path, std::string& out, std::string* error) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    const QByteArray b = f.readAll();
    // The whole file is read into memory at once; an error message is set only when a pointer is
    // given.
    out.assign(b.constData(), size_t(b.size()));
    return true;
}

} // namespace

const char* pushKindName(PushSpec::Kind kind) {
    switch (kind) {
    case PushSpec::File: return "file";
    case PushSpec::Clipboard: return "clipboard";
    case PushSpec::Print: return "print";
    case PushSpec::Displays: return "displays";
    case PushSpec::Sessions: return "sessions";
    case PushSpec::Settings: return "settings";
    case PushSpec::Chat: return "chat";
    case PushSpec::Cursor: return "cursor";
    case PushSpec::Record: return "record";
    }
    // This is reached only for a value outside the enumeration.
    return "?";
}

bool parsePushSpec(const char* text, PushSpec& out) {
    if (!text) return false;
    const std::string s(text);
    const size_t c1 = s.find(':');
    if (c1 == std::string::npos || c1 == 0) return false;
    char* end = nullptr;
    // The delay must be all digits up to the first colon and lie between 0 and 3600000 ms.
    const long ms = strtol(s.c_str(), &end, 10);
    if (end != s.c_str() + c1 || ms < 0 || ms > 3600000) return false;
    const size_t c2 = s.find(':', c1 + 1);
    const std::string kind = s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    const std::string rest = c2 == std::string::npos ? std::string() : s.substr(c2 + 1);
    PushSpec p;
    p.afterMs = int(ms);
    if (kind == "file") {
        // PATH[:NAME]; the name may be anything (tests send hostile ones).
        const size_t c = rest.find(':');
        p.kind = PushSpec::File;
        p.path = rest.substr(0, c);
        // For example, "500:file:/tmp/a.bin:x.txt" sends /tmp/a.bin as "x.txt". Without the name
        // part, the path's file name is used.
        p.text = c == std::string::npos ? QFileInfo(QString::fromStdString(p.path)).fileName().toStdString()
                                        : rest.substr(c + 1);
        if (p.path.empty()) return false;
    } else if (kind == "cursor") {
        // X:Y:PATH
        unsigned long x = 0, y = 0;
        char* e1 = nullptr;
        // For example, "0:cursor:3:4:/p.png" gives hotspot 3,4 and path /p.png. A missing colon or
        // an empty path is rejected.
        x = strtoul(rest.c_str(), &e1, 10);
        if (!e1 || *e1 != ':') return false;
        char* e2 = nullptr;
        y = strtoul(e1 + 1, &e2, 10);
        if (!e2 || *e2 != ':' || !e2[1]) return false;
        p.kind = PushSpec::Cursor;
        p.hotX = uint32_t(x);
        p.hotY = uint32_t(y);
        p.path = e2 + 1;
    } else if (kind == "record") {
        if (rest.empty()) return false;
        p.kind = PushSpec::Record;
        p.path = rest;
    } else {
        static const struct {
            const char* name;
            PushSpec::Kind kind;
        } kinds[] = {{"clipboard", PushSpec::Clipboard}, {"print", PushSpec::Print},       {"displays", PushSpec::Displays},
                     {"sessions", PushSpec::Sessions},   {"settings", PushSpec::Settings}, {"chat", PushSpec::Chat}};
        bool found = false;
        for (const auto& k : kinds)
            if (kind == k.name) p.kind = k.kind, found = true;
        if (!found) return false;
        // For these kinds the rest of the spec, possibly empty, is sent as the body text.
        p.text = rest;
    }
    // out is assigned only on success, so a rejected spec leaves it unchanged.
    out = p;
    return true;
}

bool sendPush(const PushSpec& push, uint32_t id, const PacketWriter& write, uint64_t* bytes, std::string* error) {
    if (bytes) *bytes = 0;
    std::vector<uint8_t> record;
    switch (push.kind) {
    case PushSpec::File: {
        QFile f(QString::fromStdString(push.path));
        if (!f.open(QIODevice::ReadOnly)) {
            if (error) *error = "cannot read " + push.path;
            return false;
        }
        const uint64_t size = uint64_t(f.size());
        // The dates first (type 22): 2020-01-01 as FILETIME.
        Packet info(22, id, 1, 1);
        const uint64_t ft = (1577836800ull + 11644473600ull) * 10000000ull;
        info.b[24] = 1;
        // Each time is written as its high word and then its low word, twice: at offsets 28/32 and
        // 36/40.
        put32(info.b + 28, uint32_t(ft >> 32));
        put32(info.b + 32, uint32_t(ft));
        put32(info.b + 36, uint32_t(ft >> 32));
        put32(info.b + 40, uint32_t(ft));
        info.used(52);
        info.seal();
        if (!write(info.b)) return false;
        return sendTransfer(0x80, id, push.text, size,
                            [&f](uint8_t* to, size_t n) { return size_t(std::max<qint64>(0, f.read(reinterpret_cast<char*>(to), qint64(n)))); },
                            write, bytes);
    }
    case PushSpec::Print: {
        Packet p(23, id, 1, 1);
        // The text starts at 48, and its length is capped so that the text plus a NUL ends within
        // the payload.
        const size_t n = std::min(push.text.size(), kDataPayload - 25);
        memcpy(p.b + 48, push.text.data(), n);
        p.used(48 + n + 1);
        p.seal();
        return write(p.b);
    }
    case PushSpec::Clipboard: {
        std::string text = push.text;
        text.push_back('\0');
        std::vector<uint8_t> r(136, 0);
        memcpy(r.data(), "1.0.0.0", 8);
        put32(r.data() + 8, 253);
        // The size field counts the bytes after the 64-byte header: a 72-byte second header plus
        // the text with its NUL. The text length is also stored at offset 132.
        put32(r.data() + 16, uint32_t(text.size() + 72));
        memcpy(r.data() + 64, "1.0", 4);
        r[80] = 1;
        put32(r.data() + 132, uint32_t(text.size()));
        r.insert(r.end(), text.begin(), text.end());
        record = std::move(r);
        break;
    }
    case PushSpec::Displays: record = recordOf(248, push.text, uint32_t(push.text.size())); break;
    case PushSpec::Sessions: record = recordOf(249, push.text, uint32_t(push.text.size())); break;
    case PushSpec::Settings: record = recordOf(246, push.text, uint32_t(push.text.size())); break;
    // The chat record's size field is 64 more than its body.
    case PushSpec::Chat: record = recordOf(250, push.text, uint32_t(push.text.size() + 64)); break;
    case PushSpec::Cursor: {
        std::string image;
        if (!readFile(push.path, image, error)) return false;
        std::vector<uint8_t> r(72, 0);
        memcpy(r.data(), "1.0.0.0", 8);
        put32(r.data() + 8, 255);
        // The size field counts only the image, not the 8 bytes of hotspot after the header.
        put32(r.data() + 16, uint32_t(image.size()));
        put32(r.data() + 64, push.hotX);
        put32(r.data() + 68, push.hotY);
        r.insert(r.end(), image.begin(), image.end());
        record = std::move(r);
        break;
    }
    case PushSpec::Record: {
        std::string raw;
        if (!readFile(push.path, raw, error)) return false;
        // A record file is sent byte for byte, without any header added.
        record.assign(raw.begin(), raw.end());
        break;
    }
    }
    size_t at = 0;
    return sendTransfer(2, id, "streamer", record.size(),
                        [&](uint8_t* to, size_t n) {
                            // sendTransfer asks for exactly the slice size or the remainder, so at
                            // never runs past the end of record.
                            memcpy(to, record.data() + at, n);
                            at += n;
                            return n;
                        },
                        write, bytes);
}

} // namespace streamer
