#pragma once
// The wire forms of the streamer probes that need no socket: the account
// probe request (TLV element 11) and its reply (element 12) over TCP and UDP,
// the session identifier of a relay key, and the status line of the relay's
// probe answer. Everything a peer sends is checked against the 1628-byte
// message buffer the reply is kept in before any field is read.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cloud {

inline constexpr size_t kAccountProbeBufferSize = 1628;
inline constexpr size_t kAccountProbeHeaderSize = 4;
inline constexpr int kAccountProbeTcpSize = 44;  // header + 40
inline constexpr int kAccountProbeUdpSize = 40;  // the same without its header
inline constexpr uint8_t kAccountProbeTlvMark = 0x20;
inline constexpr uint16_t kAccountProbeRequestType = 11;
inline constexpr uint16_t kAccountProbeReplyType = 12;
// The fixed value written at request offset 16 and required at reply offset 96.
inline constexpr uint32_t kAccountProbeSignature = 0x5A52CE11u;
inline constexpr uint16_t kUdpProbeSourcePort = 6784;
inline constexpr uint16_t kUdpProbeDestinationPort = 6783;

// 44 bytes: header and the element. digest is 20 bytes (shorter ones are
// padded with zeros, longer ones cut).
QByteArray createProbeMessage(const QByteArray& digest);
// The account digest: SHA-1 of the lower-cased account name.
QByteArray accountDigest(const QString& accountName);
// The digest part of a probe for a computer shared with this account: the
// first 20 bytes of the credential read as hexadecimal for a
// remote-management entry, else the SHA-1 of the lower-cased owner id, or
// zeros when that is empty.
QByteArray sharedProbeDigest(bool rmmSession, const QString& sharedCredential, const QString& sharedOwnerQNID);

struct AccountProbeReply {
    uint32_t oem = 0;
    uint16_t osType = 0;
    uint8_t capability = 0;
    uint8_t pwRequire = 0;
    QString name;          // empty when the streamer sent none
    QByteArray uid;        // 16 bytes
    uint16_t devType = 0;
    QByteArray mac;        // 6 bytes
};

enum class ProbeReplyError {
    None = 0,
    NotTlv,          // byte 0 is not 0x20 (TCP)
    NotAck,          // element type is not 12
    Size,            // the lengths do not match what arrived, or exceed the buffer
    WrongSignature,
};
const char* probeReplyErrorName(ProbeReplyError e);

// TCP: the body length the 4-byte header announces, or -1 when the header
// already shows a reply that cannot fit the buffer (the length field allows
// 65,535 bytes; the buffer holds 1,624 after the header).
long tcpProbeBodyLength(std::span<const uint8_t, kAccountProbeHeaderSize> header);
// TCP: header and body as read. Fields past the end of what arrived read as zero.
ProbeReplyError parseTcpProbeReply(std::span<const uint8_t> message, AccountProbeReply& out);
// UDP: one datagram (no header); its length must be the element length + 4.
ProbeReplyError parseUdpProbeReply(std::span<const uint8_t> datagram, AccountProbeReply& out);

// The relay key's session identifier: 22 lower-case hex digits, or none (with
// the reason in *error when given).
std::optional<QString> parseSessionIdFromKey(const QString& key, QString* error = nullptr, bool* serverKey = nullptr);

// The status code of an HTTP answer head: 0 for an empty buffer, for one that
// holds both "HTTP/1.0" and "HTTP/1.1", or when the second word is no number.
int httpGetStatusCode(const char* data, size_t size);

// Relay probe result codes.
enum RelayProbeCode : int {
    kRelayFree = 0,
    kRelayBusy = -788,
    kRelayOtherStatus = -790,
    kRelayForbidden = -791,
    kRelaySendFailed = -792,
    kRelayReadFailed = -793,
    kRelayProxyAuth = -799,
    kRelayUnreachable = -800,
    kRelayProxyRefused = -407,
};
// The code of one answer's HTTP status (403 is kRelayForbidden; the caller retries).
int relayProbeCodeForStatus(int httpStatus);
bool isRelayStatusWorking(int relayStatus);

} // namespace cloud
