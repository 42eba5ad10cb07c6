/*
 * Turns session settings into fixed-layout veskMsg request records and turns reply bytes back into
 * plain structs. Requests are built by zeroing the message, setting its header, then writing
 * big-endian fields at fixed offsets. Replies pass first through the header checks, which bound
 * the payload length, and then through readAuthReply or readJsonReply. interpretAuthReply then
 * converts an AuthReply into SessionFeatures and log lines. No state is kept between calls.
 */
#include "session/Handshake.h"

#include "platform/ByteReader.h"
#include "platform/SharedExtensions.h"
#include "session/ConnectionRecord.h"
#include "transport/CryptoHelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

namespace session::handshake {

namespace {

// Maps one hex digit of either case to 0..15; any other character yields 0 rather than an error,
// so securityCodeDigest never fails.
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return 0;
}

// Copies the text's UTF-8 form into a zeroed field of fieldSize bytes, keeping
// the last byte zero and never cutting a character in half.
void putText(uint8_t* field, size_t fieldSize, const QString& text) {
    platform::strncpyFromNSString(text, reinterpret_cast<char*>(field), fieldSize);
}

} // namespace

// Resets only the seven feature flags and keeps image size, audio frames, server type and version;
// interpretAuthReply only ever sets flags to 1, so they must be cleared here before a new reply is
// read.
void SessionFeatures::clearFlags() {
    enableAVSync = enableUnicodeKey = enableCommandChannel = enableDataChannel = 0;
    enableVsyncOverlap = enableClipboard = enableLowerBW = 0;
}

Digest securityCodeDigest(const QString& password) {
    // Right-aligned: a short text is read as if padded with leading zeros, so
    // nothing before its start is ever read.
    QString digits = password.right(40);
    // For "abc", 37 zeros are prepended, so byte 18 is 0x0a and byte 19 is 0xbc; a text longer
    // than 40 characters keeps only its last 40.
    if (digits.size() < 40) digits.prepend(QString(40 - digits.size(), u'0'));
    Digest out{};
    // Byte i takes digit 2i as its high nibble and digit 2i+1 as its low nibble.
    for (int i = 0; i < 20; ++i) out[i] = uint8_t(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return out;
}

Digest accountDigest(const ConnectionRecord& record, const QString& accountUser,
                     const QString& accountPassword) {
    QByteArray input;
    // A shared record's proof is a text followed by raw bytes decoded from the hex credential; an
    // absent optional counts as empty text, so the hash covers only what is present.
    if (record.isShared) {
        if (record.isRMMSession())
            input = record.rmmSessionPwd.value_or(QString()).toUtf8();
        else
            input = record.sharedToken.value_or(QString()).toUtf8();
        input += platform::convertHexStringToData(record.sharedCredential.value_or(QString()));
    } else {
        input = accountUser.toLower().toUtf8() + accountPassword.toUtf8();
    }
    Digest out{};
    // The 20-byte SHA-1 is written straight into out.
    transport::SHA1_Hash(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()), 0,
                         out.data());
    return out;
}

void buildRemoteControlRequest(const RemoteControlRequest& request, veskMsg& msg) {
    msg.clear();
    const bool withCmdline = !request.cmdline.isEmpty();
    // The header's length selects the short form or the long form, which adds the 128-byte
    // command-line field at offset 72.
    msg.setHeader(veskMsg::kTypeRemoteControl,
                  withCmdline ? veskMsg::kRemoteControlLong : veskMsg::kRemoteControlShort);
    uint8_t* r = msg.data();
    // Layout after the 4-byte header: digest 4..23, width 24, height 26, optional features 28,
    // required features 32, device code 36, all big-endian.
    std::memcpy(r + 4, request.digest.data(), request.digest.size());
    platform::putU16be(r + 24, request.width);
    platform::putU16be(r + 26, request.height);
    platform::putU32be(r + 28, request.optionalFeatures);
    platform::putU32be(r + 32, request.requiredFeatures);
    platform::putU16be(r + 36, kClientDeviceCode);
    // Bytes 38 and 39 flag native and best fit; for the fixed sizes both stay zero from clear().
    if (request.resolutionChoice == kResolutionNative) r[38] = 1;
    if (request.resolutionChoice == kResolutionBestFit) r[39] = 1;
    putText(r + 40, kComputerNameField,
            request.computerName.isEmpty() ? QStringLiteral("Unknown") : request.computerName);
    if (withCmdline) putText(r + 72, kCmdlineField, request.cmdline);
}

// Emits keys in vector order, which QJsonObject would not keep; duplicate keys are written as
// given.
QByteArray orderedJsonText(const OrderedJson& object) {
    QByteArray out = "{";
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out += ',';
        first = false;
        // Each key and value through the JSON writer, so escaping is its own.
        QByteArray pair = QJsonDocument(QJsonArray{key, value}).toJson(QJsonDocument::Compact);
        // "[key,value]" -> "key:value": the first top-level comma follows the
        // key, which is a string whose escaped form holds no bare comma
        // outside quotes; find it by skipping the quoted key.
        qsizetype i = 2;  // after '[' and the opening quote
        while (i < pair.size() && pair[i] != '"') i += pair[i] == '\\' ? 2 : 1;
        // For key "a" and value 1 the pair is ["a",1]. The scan stops at i = 3, mid(1, 3) gives
        // the quoted "a" and mid(5, 1) gives 1, so the output is {"a":1}. A backslash makes the
        // scan skip the next character, so an escaped quote does not end the key.
        out += pair.mid(1, i);        // the quoted key
        out += ':';
        out += pair.mid(i + 2, pair.size() - i - 3);  // the value, without ",", "]"
    }
    out += '}';
    return out;
}

bool buildJsonRequest(uint16_t type, const Digest& digest, const QByteArray& jsonText, veskMsg& msg) {
    msg.clear();
    // Checked before the header is set, so a refused text leaves msg fully zeroed; a text of
    // exactly 1535 bytes still fits.
    if (size_t(jsonText.size()) > kMaxJsonBytes) return false;
    // The length is the fixed JSON request length, not the text's own size; the rest of the field
    // stays zero from clear().
    msg.setHeader(type, veskMsg::kJsonRequestLength);
    std::memcpy(msg.data() + 4, digest.data(), digest.size());
    std::memcpy(msg.data() + kJsonOffset, jsonText.constData(), size_t(jsonText.size()));
    return true;
}

HeaderCheck checkReplyHeader(std::span<const uint8_t> header, bool directConnection, ReplyHeader& out) {
    platform::ByteReader reader(header);
    // A header span too short for two 16-bit fields counts as BadType.
    if (!reader.u16be(out.type) || !reader.u16be(out.length)) return HeaderCheck::BadType;
    // Only a direct connection restricts the type; wrapped replies pass false, so any inner type
    // is taken.
    if (directConnection && out.type != veskMsg::kTypeReply && out.type != veskMsg::kTypeReplyAlt)
        return HeaderCheck::BadType;
    if (out.length > veskMsg::kMaxPayload) return HeaderCheck::TooLong;
    return HeaderCheck::Ok;
}

WrappedCheck checkWrappedReplyHeader(std::span<const uint8_t> outer, std::span<const uint8_t> inner,
                                     WrappedHeader& out) {
    out = WrappedHeader{};
    if (outer.size() < kWrappedHeaderSize) return WrappedCheck::BadTag;
    out.tag = outer[0];
    // Unlike the big-endian inner header, the outer size is little-endian: bytes 0x68, 0x00 give
    // 104. tag and outerSize are stored before any check, so out shows what arrived even on
    // failure.
    out.outerSize = outer[2] | outer[3] << 8;
    if (out.tag != kWrappedReplyTag) return WrappedCheck::BadTag;
    // A short inner span is reported as TooLong, the same as an inner header that fails its check.
    if (inner.size() < veskMsg::kHeaderSize ||
        checkReplyHeader(inner.first(veskMsg::kHeaderSize), false, out.inner) != HeaderCheck::Ok)
        return WrappedCheck::TooLong;
    // Example: an inner length of 100 requires outerSize to equal the header size plus 100
    // exactly.
    if (out.outerSize != int(veskMsg::kHeaderSize) + out.inner.length) return WrappedCheck::SizeMismatch;
    return WrappedCheck::Ok;
}

AuthReply readAuthReply(const veskMsg& reply) {
    AuthReply out;
    // Offsets: status 4, flags 5, a 16-bit word at 6 whose low byte is the server type, 20 skipped
    // bytes, then features 28, versionHigh 32, versionLow 36 and resolution 40, all big-endian.
    platform::ByteReader reader(reply.record());
    reader.skip(4);
    uint16_t os = 0;
    reader.u8(out.status);
    reader.u8(out.flags);
    reader.u16be(os);
    reader.skip(20);
    reader.u32be(out.features);
    reader.u32be(out.versionHigh);
    reader.u32be(out.versionLow);
    reader.u32be(out.resolution);
    out.serverType = uint8_t(os & 0xff);
    return out;
}

uint32_t packServerVersion(const AuthReply& reply) {
    // Keeps the low 8 bits of each part: versionHigh 0x00020005 and versionLow 0x00010003 pack to
    // 0x02050103.
    const uint32_t major = (reply.versionHigh >> 16) & 0xff, minor = reply.versionHigh & 0xff;
    const uint32_t revision = (reply.versionLow >> 16) & 0xff, build = reply.versionLow & 0xff;
    return major << 24 | minor << 16 | revision << 8 | build;
}

QString serverVersionString(const AuthReply& reply) {
    // Prints all 16 bits of each part, unlike packServerVersion, so the same example reads
    // 2.5.1.3.
    return QString::asprintf("%d.%d.%d.%d", int(reply.versionHigh >> 16), int(reply.versionHigh & 0xffff),
                             int(reply.versionLow >> 16), int(reply.versionLow & 0xffff));
}

QString serverTypeString(uint8_t serverType) {
    // Codes other than 2 to 5 give UNKNOWN.
    switch (serverType) {
    case 2: return QStringLiteral("ANDROID");
    case 3: return QStringLiteral("MAC");
    case 4: return QStringLiteral("LINUX");
    case 5: return QStringLiteral("WIN");
    default: return QStringLiteral("UNKNOWN");
    }
}

ReplyOutcome interpretAuthReply(const AuthReply& reply, int resolutionChoice, SessionFeatures& features) {
    ReplyOutcome out;
    // A nonzero status becomes the code and leaves features untouched.
    if (reply.status != 0) {
        out.logLines << QString::asprintf("Connection: Authentication check fail with reason = %d", reply.status);
        out.code = reply.status;
        return out;
    }
    // Flag bit 0x08 selects 8 audio frames per packet, otherwise 0; it is set before the
    // resolution check, so it holds even when code 3 is returned.
    features.audioFramesInPacket = (reply.flags & 0x08) ? 8 : 0;
    out.logLines << QString::asprintf("Connection: ack.for_auth.serv_res: %x", reply.resolution);

    const bool native = resolutionChoice == kResolutionNative;
    const bool bestFit = resolutionChoice == kResolutionBestFit;
    if (native || bestFit) {
        // For the fixed-size choices the requested size already in features stays; native and best
        // fit need the reply to supply one.
        if (reply.resolution == 0) {
            out.logLines << (native
                ? QStringLiteral("Connection: No resolution return,when request native resolution!!")
                : QStringLiteral("Connection: No resolution return,when request best fit resolution!!"));
            out.code = 3;
            return out;
        }
        // Width is the high 16 bits and height the low 16: 0x07800438 gives 1920x1080.
        features.imageWidth = int32_t(reply.resolution >> 16);
        features.imageHeight = int32_t(reply.resolution & 0xffff);
        out.logLines << QString::asprintf(native ? "Connection: Feature enable: Native resolution %dx%d"
                                                 : "Connection: Feature enable: BestFit resolution %dx%d",
                                          features.imageWidth, features.imageHeight);
    }

    struct Bit {
        uint32_t mask;
        int32_t SessionFeatures::*flag;
        const char* line;
    };
    // Each granted bit sets its flag to 1 and logs one line, in table order.
    static constexpr Bit bits[] = {
        {kFeatureAVSync, &SessionFeatures::enableAVSync, "Connection: Feature enable: Client AV Sync"},
        {kFeatureUnicodeKey, &SessionFeatures::enableUnicodeKey, "Connection: Feature enable: Send unicode keys"},
        {kFeatureCommandChannel, &SessionFeatures::enableCommandChannel, "Connection: Feature enable: Command channel"},
        {kFeatureDataChannel, &SessionFeatures::enableDataChannel, "Connection: Feature enable: ZRData channel"},
        {kFeatureVsyncOverlap, &SessionFeatures::enableVsyncOverlap, "Connection: Feature enable: Video sync overlap"},
        {kFeatureClipboard, &SessionFeatures::enableClipboard, "Connection: Feature enable: ClipBoard"},
        {kFeatureLowerBW, &SessionFeatures::enableLowerBW, "Connection: Feature enable: Lower Bandwidth"},
    };
    for (const Bit& bit : bits) {
        if (!(reply.features & bit.mask)) continue;
        out.logLines << QString::fromLatin1(bit.line);
        features.*bit.flag = 1;
    }

    features.serverVer = packServerVersion(reply);
    out.logLines << QStringLiteral("Connection: Server version: %1").arg(serverVersionString(reply));
    features.serverType = reply.serverType;
    out.logLines << QStringLiteral("Connection: Server type string: %1").arg(serverTypeString(reply.serverType));
    return out;
}

JsonReply readJsonReply(const veskMsg& reply) {
    JsonReply out;
    const uint8_t* r = reply.data();
    // The status byte is always read; valid stays false and answer stays empty when the text is
    // empty, malformed or not an object.
    out.status = r[4];
    // The text ends at the first zero; the record's trailing bytes are always
    // zero, so the search cannot run off its end.
    const uint8_t* text = r + 5;
    const uint8_t* end = r + veskMsg::kRecordSize;
    const uint8_t* zero = std::find(text, end, uint8_t(0));
    const QByteArray json(reinterpret_cast<const char*>(text), zero - text);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        out.valid = true;
        out.answer = doc.object().toVariantMap();
    }
    return out;
}

} // namespace session::handshake
