#pragma once
// Building the handshake requests and reading the streamer's replies. Pure
// functions over veskMsg records and bytes, so that every field a streamer
// sends is read through one bounded path (and a fuzzer can drive it).

#include "session/veskMsg.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace session {

class ConnectionRecord;

namespace handshake {

// Feature bits, offered in the request and granted in the reply.
inline constexpr uint32_t kFeatureAVSync = 0x00000002;
inline constexpr uint32_t kFeatureUnicodeKey = 0x00000004;
inline constexpr uint32_t kFeatureCommandChannel = 0x00000010;
inline constexpr uint32_t kFeatureDataChannel = 0x00000020;
inline constexpr uint32_t kFeatureVsyncOverlap = 0x00000100;
inline constexpr uint32_t kFeatureClipboard = 0x00000200;
inline constexpr uint32_t kFeatureLowerBW = 0x00002000;
// What a direct connection offers: AV sync, Unicode keys, command and data
// channels, video synchronisation overlap.
inline constexpr uint32_t kDirectOptionalFeatures = 0x00000136;

inline constexpr uint16_t kClientDeviceCode = 3;
inline constexpr size_t kComputerNameField = 32;  // 31 bytes and a zero
inline constexpr size_t kCmdlineField = 128;      // 127 bytes and a zero
inline constexpr size_t kJsonOffset = 24;
inline constexpr size_t kMaxJsonBytes = 1535;

// Resolution choices of a record.
inline constexpr int kResolution800x600 = 0;
inline constexpr int kResolution1024x768 = 1;
inline constexpr int kResolutionNative = 2;
inline constexpr int kResolutionBestFit = 3;

using Digest = std::array<uint8_t, 20>;

// The last 40 characters of the stored security-code hash as 20 bytes, high
// digit first; a character that is not a hex digit counts as 0, and a text
// shorter than 40 characters counts as having leading zero digits.
Digest securityCodeDigest(const QString& password);

// SHA-1 over the account's proof for chat, command-prompt and command
// requests: for a shared remote-management record its session password then
// the shared credential's bytes (read as hex text), for another shared record
// its shared token then those bytes, else the account's user name in lower
// case then the account password.
Digest accountDigest(const ConnectionRecord& record, const QString& accountUser,
                     const QString& accountPassword);

struct RemoteControlRequest {
    Digest digest{};
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t optionalFeatures = 0;
    uint32_t requiredFeatures = 0;
    int resolutionChoice = 0;
    QString computerName;  // "Unknown" when empty
    QString cmdline;       // sent only when non-empty
};

// Fills msg (zeroed first) with a type-2 request: 72 bytes on the wire, or
// 200 with a command line.
void buildRemoteControlRequest(const RemoteControlRequest& request, veskMsg& msg);

// A JSON object whose keys keep the order they were added in.
using OrderedJson = std::vector<std::pair<QString, QJsonValue>>;
QByteArray orderedJsonText(const OrderedJson& object);

// Fills msg (zeroed first) with a JSON-carrying request of the given type
// (25, 27, 29 or 31): digest at offset 4, the JSON text at offset 24. False
// (msg left zeroed) when the text is longer than the 1535 bytes it may take.
bool buildJsonRequest(uint16_t type, const Digest& digest, const QByteArray& jsonText, veskMsg& msg);

// The reply header as read from the wire.
enum class HeaderCheck { Ok, BadType, TooLong };
struct ReplyHeader {
    uint16_t type = 0;
    uint16_t length = 0;
};
// Types 0 and 26 are the replies a direct connection accepts; a payload
// longer than the record's body is refused whatever the type.
HeaderCheck checkReplyHeader(std::span<const uint8_t> header, bool directConnection, ReplyHeader& out);

// A reply on the single stream of a cloud connection comes wrapped: a 4-byte
// outer header (tag 0x20, a reserved byte, the size of the inner message as
// 16 bits little-endian) before the reply's own header. Any inner type is
// taken there; the inner payload must fit the record, and the outer size must
// be exactly the inner message's size (anything beyond it would be read as
// multiplexer frames later).
inline constexpr uint8_t kWrappedReplyTag = 0x20;
inline constexpr size_t kWrappedHeaderSize = 4;
enum class WrappedCheck { Ok, BadTag, TooLong, SizeMismatch };
struct WrappedHeader {
    uint8_t tag = 0;
    int outerSize = 0;
    ReplyHeader inner;
};
// outer holds the 4 outer bytes and inner the reply header after them (fewer
// bytes than that are a bad tag or a too-long reply). The checks run in the
// order the bytes arrive: the tag, then the inner length, then the sizes.
WrappedCheck checkWrappedReplyHeader(std::span<const uint8_t> outer, std::span<const uint8_t> inner,
                                     WrappedHeader& out);

// The fields of a remote-control reply, read from the zero-filled record.
struct AuthReply {
    uint8_t status = 0;
    uint8_t flags = 0;
    uint8_t serverType = 0;
    uint32_t features = 0;
    uint32_t versionHigh = 0;  // major << 16 | minor
    uint32_t versionLow = 0;   // revision << 16 | build
    uint32_t resolution = 0;   // width << 16 | height, 0 = none
};
AuthReply readAuthReply(const veskMsg& reply);

// What a session keeps from a successful reply.
struct SessionFeatures {
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t enableAVSync = 0;
    int32_t enableUnicodeKey = 0;
    int32_t enableCommandChannel = 0;
    int32_t enableDataChannel = 0;
    int32_t enableVsyncOverlap = 0;
    int32_t enableClipboard = 0;
    int32_t enableLowerBW = 0;
    int32_t audioFramesInPacket = 0;
    uint8_t serverType = 0;
    uint32_t serverVer = 0;

    void clearFlags();
};

struct ReplyOutcome {
    int code = 0;             // 0 accepted, else the failure code
    QStringList logLines;     // in the order they are to be logged
};
// Reads a reply for resolution choice R into features (whose image size holds
// the size that was requested). Returns the status, or 3 when a native or
// best-fit resolution was asked for and none came back.
ReplyOutcome interpretAuthReply(const AuthReply& reply, int resolutionChoice, SessionFeatures& features);

// Replies to the JSON-carrying requests: the status byte at offset 4 and the
// JSON text from offset 5 up to the first zero byte.
struct JsonReply {
    uint8_t status = 0;
    bool valid = false;  // the text parsed as a JSON object
    QVariantMap answer;
};
JsonReply readJsonReply(const veskMsg& reply);

QString serverTypeString(uint8_t serverType);
QString serverVersionString(const AuthReply& reply);
uint32_t packServerVersion(const AuthReply& reply);

} // namespace handshake
} // namespace session
