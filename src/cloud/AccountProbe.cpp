/*
 * Builds and checks the byte layouts of the streamer account probe, and reads relay keys and relay
 * status lines, all without touching a socket. A request is written into a zeroed 1628-byte buffer
 * with big-endian fields, except the header's little-endian length, and only its first 44 bytes
 * are returned. A TCP or UDP reply is size-checked first, then copied into the same kind of zeroed
 * buffer at TCP offsets. One set of offsets in fillReply therefore serves both transports, and any
 * field past the received bytes reads as zero.
 */
#include "cloud/AccountProbe.h"

#include "transport/CryptoHelpers.h"
#include "transport/StreamSocket.h"

#include <QList>

#include <cstring>

namespace cloud {

namespace {

using Buffer = std::array<uint8_t, kAccountProbeBufferSize>;

// Big-endian writers and readers. The readers take the whole Buffer, so every fixed offset used
// below stays inside its 1628 bytes.
void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
uint16_t be16(const Buffer& b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t be32(const Buffer& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// These offsets hold for both transports because a UDP datagram is placed after a blank 4-byte
// header. The name is measured with strnlen capped at 64, so a name without a terminating zero
// stops at offset 80, where the uid begins.
void fillReply(const Buffer& b, AccountProbeReply& out) {
    out.oem = be32(b, 8);
    out.osType = be16(b, 12);
    out.capability = b[14];
    out.pwRequire = b[15];
    const char* name = reinterpret_cast<const char*>(b.data() + 16);
    out.name = QString::fromUtf8(name, qsizetype(strnlen(name, 64)));
    out.uid = QByteArray(reinterpret_cast<const char*>(b.data() + 80), 16);
    out.devType = be16(b, 132);
    out.mac = QByteArray(reinterpret_cast<const char*>(b.data() + 134), 6);
}

// Only the element type at offset 4 is tested here; the callers check the TLV mark and the
// signature themselves.
ProbeReplyError checkElement(const Buffer& b) {
    if (be16(b, 4) != kAccountProbeReplyType) return ProbeReplyError::NotAck;
    return ProbeReplyError::None;
}

} // namespace

QByteArray createProbeMessage(const QByteArray& digest) {
    Buffer b{};
    // The header is the mark at byte 0 and a body length at bytes 2-3, and every field after it is
    // big-endian.
    b[0] = kAccountProbeTlvMark;
    b[2] = 40;  // little-endian 40
    putBe16(&b[4], kAccountProbeRequestType);
    // The element length 36 counts what follows the type and length fields: the 40 body bytes
    // minus those 4.
    putBe16(&b[6], 36);
    putBe32(&b[8], transport::getVersion());
    putBe16(&b[12], transport::getDeviceId());
    putBe32(&b[16], kAccountProbeSignature);
    // Copies at most 20 bytes. A shorter digest leaves the zeros Buffer{} started with, so an
    // empty one sends 20 zero bytes.
    std::memcpy(&b[20], digest.constData(), size_t(std::min<qsizetype>(digest.size(), 20)));
    return QByteArray(reinterpret_cast<const char*>(b.data()), kAccountProbeTcpSize);
}

QByteArray accountDigest(const QString& accountName) {
    const QByteArray text = accountName.toLower().toUtf8();
    uint8_t out[20];
    transport::SHA1_Hash(reinterpret_cast<const uint8_t*>(text.constData()), size_t(text.size()), 0, out);
    return QByteArray(reinterpret_cast<const char*>(out), 20);
}

QByteArray sharedProbeDigest(bool rmmSession, const QString& sharedCredential, const QString& sharedOwnerQNID) {
    if (rmmSession) {
        // For example, the credential "abcd" decodes to the bytes 0xab 0xcd, and resize pads them
        // with 18 zeros to the fixed 20.
        QByteArray d = QByteArray::fromHex(sharedCredential.toLatin1()).left(20);
        d.resize(20, '\0');
        return d;
    }
    if (sharedOwnerQNID.isEmpty()) return QByteArray(20, '\0');
    return accountDigest(sharedOwnerQNID);
}

const char* probeReplyErrorName(ProbeReplyError e) {
    switch (e) {
    case ProbeReplyError::None: return "OK";
    case ProbeReplyError::NotTlv: return "NOT TLV";
    case ProbeReplyError::NotAck: return "NOT ACK";
    case ProbeReplyError::Size: return "SIZE";
    case ProbeReplyError::WrongSignature: return "WRONG SIGNATURE";
    }
    return "?";
}

long tcpProbeBodyLength(std::span<const uint8_t, kAccountProbeHeaderSize> header) {
    // Bytes 2 and 3 give 0x28 0x00 = 40. A length above 1624 could not be copied after the header,
    // so it is refused before any body is read.
    const long n = long(header[2]) | (long(header[3]) << 8);
    if (n > long(kAccountProbeBufferSize - kAccountProbeHeaderSize)) return -1;
    return n;
}

ProbeReplyError parseTcpProbeReply(std::span<const uint8_t> message, AccountProbeReply& out) {
    if (message.size() < kAccountProbeHeaderSize) return ProbeReplyError::Size;
    const long body = tcpProbeBodyLength(message.first<kAccountProbeHeaderSize>());
    // The message must be exactly header plus announced body. Together with the bound above, this
    // keeps the memcpy inside the buffer.
    if (body < 0 || message.size() != kAccountProbeHeaderSize + size_t(body)) return ProbeReplyError::Size;
    Buffer b{};
    std::memcpy(b.data(), message.data(), message.size());
    if (b[0] != kAccountProbeTlvMark) return ProbeReplyError::NotTlv;
    if (const auto e = checkElement(b); e != ProbeReplyError::None) return e;
    // Bytes beyond the reply read as zero, so a reply that ends before offset 100 fails here as
    // WrongSignature.
    if (be32(b, 96) != kAccountProbeSignature) return ProbeReplyError::WrongSignature;
    fillReply(b, out);
    return ProbeReplyError::None;
}

ProbeReplyError parseUdpProbeReply(std::span<const uint8_t> datagram, AccountProbeReply& out) {
    // The size is checked before the copy. The datagram goes after a 4-byte gap so that its
    // element type lands at offset 4 and its length at 6, as in a TCP reply.
    if (datagram.size() > kAccountProbeBufferSize - kAccountProbeHeaderSize) return ProbeReplyError::Size;
    Buffer b{};
    std::memcpy(b.data() + kAccountProbeHeaderSize, datagram.data(), datagram.size());
    if (datagram.size() < 4) return ProbeReplyError::NotAck;
    if (const auto e = checkElement(b); e != ProbeReplyError::None) return e;
    // The element length excludes the type and length fields, so a length of 36 requires a 40-byte
    // datagram.
    if (size_t(be16(b, 6)) + 4 != datagram.size()) return ProbeReplyError::Size;
    if (be32(b, 96) != kAccountProbeSignature) return ProbeReplyError::WrongSignature;
    fillReply(b, out);
    return ProbeReplyError::None;
}

std::optional<QString> parseSessionIdFromKey(const QString& key, QString* error, bool* serverKey) {
    QByteArray bytes;
    uint32_t acc = 0;
    int bits = 0;
    // Each character gives 6 bits from the alphabet 0-9, A-Z, a-z, '_', '-'. Decoding stops once
    // 11 bytes exist, and later characters are neither decoded nor checked. Eleven bytes need 15
    // characters, since 14 give only 84 bits.
    for (const QChar qc : key) {
        if (bytes.size() >= 11) break;
        const char16_t c = qc.unicode();
        int v;
        if (c >= u'0' && c <= u'9') v = c - u'0';
        else if (c >= u'A' && c <= u'Z') v = c - u'A' + 10;
        else if (c >= u'a' && c <= u'z') v = c - u'a' + 36;
        else if (c == u'_') v = 62;
        else if (c == u'-') v = 63;
        else {
            if (error) *error = QStringLiteral("error: can't get value of '%1'!!!").arg(qc);
            return std::nullopt;
        }
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        // Once 8 bits are held, the top 8 become a byte and the rest stay. For '0' then 'A'
        // (values 0 and 10), acc is 10 with 12 bits, the byte is 10 >> 4 = 0, and acc keeps 10 in
        // 4 bits.
        if (bits >= 8) {
            bits -= 8;
            bytes.append(char((acc >> bits) & 0xff));
            acc &= (1u << bits) - 1;
        }
    }
    if (bytes.size() < 11) {
        if (error) *error = QStringLiteral("error: session ID size(%1:%2 bytes) not match!!!").arg(bytes.size()).arg(11);
        return std::nullopt;
    }
    // Bit 0x40 of the first byte is reported as serverKey. Both top bits are then cleared before
    // the 11 bytes become 22 lower-case hex digits.
    if (serverKey) *serverKey = (uint8_t(bytes[0]) & 0x40) != 0;
    bytes[0] = char(uint8_t(bytes[0]) & 0x3f);
    return QString::fromLatin1(bytes.toHex());
}

int httpGetStatusCode(const char* data, size_t size) {
    if (!data || size == 0) return 0;
    const QByteArray text(data, qsizetype(size));
    if (text.contains("HTTP/1.0") && text.contains("HTTP/1.1")) return 0;
    // The head is split on spaces, so "HTTP/1.1 404 Not Found" gives the second word "404" and the
    // code 404.
    const QList<QByteArray> words = text.split(' ');
    if (words.size() < 2) return 0;
    bool ok = false;
    const int code = words[1].toInt(&ok);
    return ok ? code : 0;
}

int relayProbeCodeForStatus(int httpStatus) {
    // Only 200 and 404 (free and busy) pass isRelayStatusWorking, and any status not listed maps
    // to kRelayOtherStatus.
    switch (httpStatus) {
    case 200: return kRelayFree;
    case 404: return kRelayBusy;
    case 403: return kRelayForbidden;
    case 407: return kRelayProxyAuth;
    default: return kRelayOtherStatus;
    }
}

bool isRelayStatusWorking(int relayStatus) { return relayStatus == kRelayFree || relayStatus == kRelayBusy; }

} // namespace cloud
