/*
 * Builds and reads the fixed 64-byte command messages. Each message is a zero-filled array with a
 * little-endian u16 reserved field at offset 0 and the type at offset 2. The builders fill the
 * parameters from offset 4 on. Readers clamp their offset to the array, and writers skip any value
 * that would not fit. parseCommandMessage turns a received message into a CommandAction, and
 * clientInfoItem picks the text that clientInfoAnswer sends back for an information request.
 */
#include "session/CommandMessage.h"

#include "platform/ByteReader.h"
#include "platform/SharedExtensions.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace session {

// Bytes past the span's end keep the constructor's zeros, so a 10-byte span leaves bytes 10 to 63
// at 0 and a longer span is cut at 64.
CommandMessage CommandMessage::fromBytes(std::span<const uint8_t> bytes) {
    CommandMessage m;
    std::memcpy(m.bytes_.data(), bytes.data(), std::min(bytes.size(), kSize));
    return m;
}

// The offset is clamped to kSize, so the reader's start and length always stay inside the array;
// an offset of 64 or more gives a reader of length 0.
uint16_t CommandMessage::u16(size_t offset) const {
    uint16_t v = 0;
    platform::ByteReader r(bytes_.data() + std::min(offset, kSize), kSize - std::min(offset, kSize));
    r.u16le(v);
    return v;
}

uint32_t CommandMessage::u32(size_t offset) const {
    uint32_t v = 0;
    platform::ByteReader r(bytes_.data() + std::min(offset, kSize), kSize - std::min(offset, kSize));
    r.u32le(v);
    return v;
}

uint64_t CommandMessage::u64(size_t offset) const {
    uint64_t v = 0;
    platform::ByteReader r(bytes_.data() + std::min(offset, kSize), kSize - std::min(offset, kSize));
    r.u64le(v);
    return v;
}

// The eight bytes are taken as an IEEE double without conversion, the reverse of setF64.
double CommandMessage::f64(size_t offset) const { return std::bit_cast<double>(u64(offset)); }

// A value that does not fit whole is not written at all; setU16(63) touches nothing because 65 >
// 64.
void CommandMessage::setU16(size_t offset, uint16_t v) {
    if (offset + 2 <= kSize) platform::putU16le(bytes_.data() + offset, v);
}

void CommandMessage::setU32(size_t offset, uint32_t v) {
    if (offset + 4 <= kSize) platform::putU32le(bytes_.data() + offset, v);
}

void CommandMessage::setF64(size_t offset, double v) {
    if (offset + 8 <= kSize) platform::putU64le(bytes_.data() + offset, std::bit_cast<uint64_t>(v));
}

// Layout: time as a double at 4, then ping at 12, receive time at 16, frame size at 20 and fps at
// 24. The receive time comes before the size, unlike the parameter order. Offsets 28 and 29 stay
// 0, and without figures everything after offset 11 stays 0.
CommandMessage CommandMessage::ping(double now, bool withFigures, uint32_t pingMs, uint32_t framesSize,
                                    uint32_t framesRecvTime, uint32_t fps) {
    CommandMessage m(kPing);
    m.setF64(4, now);
    if (withFigures) {
        m.setU32(12, pingMs);
        m.setU32(16, framesRecvTime);
        m.setU32(20, framesSize);
        m.setU32(24, fps);
        m.setU16(30, 0x4C4B);
    }
    return m;
}

// The sharp rate goes at offset 4 and the smooth rate at 8, the reverse of the parameter order;
// frameRate(0, 60) sends 30 and 30.
CommandMessage CommandMessage::frameRate(uint32_t smoothFps, uint32_t sharpFps) {
    if (smoothFps == 0 || sharpFps == 0) smoothFps = sharpFps = 30;
    CommandMessage m(kFrameRate);
    m.setU32(4, sharpFps);
    m.setU32(8, smoothFps);
    return m;
}

CommandMessage CommandMessage::cursorHide(bool hide) {
    CommandMessage m(kCursorHide);
    // Hiding writes 0 and showing writes 1.
    m.setU32(4, hide ? 0 : 1);
    return m;
}

CommandMessage CommandMessage::disconnect() {
    CommandMessage m(kDisconnect);
    m.setU32(4, 2);
    return m;
}

CommandMessage CommandMessage::sessionRequest(uint32_t subCode, uint32_t value) {
    CommandMessage m(kSessionRequest);
    m.setU32(4, subCode);
    m.setU32(8, value);
    return m;
}

CommandMessage CommandMessage::controlDisplay(uint32_t displayID) {
    CommandMessage m(kControlDisplay);
    m.setU32(4, displayID);
    return m;
}

CommandMessage CommandMessage::clientInfoAnswer(const CommandMessage& request, const QString& item) {
    CommandMessage m;
    // The reserved field, type and both parameters are echoed, so the streamer gets back the
    // request's own type and information kind.
    std::memcpy(m.bytes_.data(), request.bytes_.data(), 12);
    // 52 bytes from offset 12: at most 51 of text and a zero.
    platform::strncpyFromNSString(item, reinterpret_cast<char*>(m.bytes_.data() + 12), kSize - 12);
    return m;
}

CommandAction parseCommandMessage(const CommandMessage& message) {
    CommandAction a;
    // A message with a non-zero reserved field is skipped before its type is looked at.
    if (message.reserved() != 0) {
        a.kind = CommandAction::Skip;
        return a;
    }
    // Both parameters are read for every type, even where a case uses neither.
    const uint32_t p1 = message.u32(4), p2 = message.u32(8);
    switch (message.type()) {
    case CommandMessage::kPingAnswer:
        a.kind = CommandAction::Ping;
        a.pingTime = message.f64(4);
        a.bandwidth = message.u16(28);
        break;
    case CommandMessage::kCursorBlendingCap:
        a.kind = CommandAction::CursorBlendingCap;
        a.value = p1;
        break;
    case CommandMessage::kClientInfoRequest:
        a.kind = CommandAction::ClientInfoRequest;
        a.value = p1;
        break;
    case CommandMessage::kForceDisconnect:
        a.kind = CommandAction::ForceDisconnect;
        break;
    case CommandMessage::kServerExit:
        a.kind = CommandAction::ServerExit;
        break;
    case CommandMessage::kStreamerRequest:
        // value is p2 for every sub-code, including the ones that end up as Ignore.
        a.value = p2;
        switch (p1) {
        case 0: a.kind = CommandAction::StreamerLogin; break;
        case 4: a.kind = CommandAction::StreamerNoControl; break;
        case 5: a.kind = CommandAction::StreamerReboot; break;
        case 6: a.kind = CommandAction::StreamerClientCount; break;
        default: a.kind = CommandAction::Ignore; break;
        }
        break;
    case CommandMessage::kSessionID:
        a.kind = CommandAction::SessionID;
        // High half from offset 12 and low half from offset 16: 1 and 2 give 4294967298.
        a.sessionID = int64_t(uint64_t(message.u32(12)) << 32 | message.u32(16));
        break;
    case CommandMessage::kUACStatus:
        a.kind = CommandAction::UACStatus;
        a.value = p1;
        break;
    case CommandMessage::kStreamerControlDisplay:
        a.kind = CommandAction::ControlDisplay;
        a.value = p1;
        break;
    case CommandMessage::kFileTransferStatus:
        // Only p1 of 0 or 1 is handled; value is still set to p2 when the kind is Ignore.
        a.kind = p1 == 0 ? CommandAction::FileTransferStatus
               : p1 == 1 ? CommandAction::FileTransferDeviceChange
                         : CommandAction::Ignore;
        a.value = p2;
        break;
    case CommandMessage::kFileTransferCancel:
        a.kind = CommandAction::FileTransferCancel;
        a.value = p1;
        a.value2 = p2;
        break;
    default:
        a.kind = CommandAction::Ignore;
        break;
    }
    return a;
}

// Kinds 5 and 8 both give the account user name, and any unknown kind gives an empty string.
QString clientInfoItem(uint32_t kind, const QVariantMap& clientInfo, const QString& accountUserName,
                       const QString& displayName) {
    auto info = [&](const char* key) { return platform::stringValueForKey(clientInfo, QString::fromLatin1(key)); };
    switch (kind) {
    case 0: return info("UUID");
    case 1: return info("BUNDLEID");
    case 2: return info("APPVERSION");
    case 3: return info("DEVICEID");
    case 4: return info("UPSELLINFO");
    case 5:
    case 8: return accountUserName;
    case 6: return info("OEMID");
    case 7: return info("EXTRAID");
    case 9: return displayName;
    default: return QString();
    }
}

} // namespace session
