#pragma once
// The 64-byte little-endian messages of the command channel: building the
// ones the client sends, and reading the ones the streamer sends into a
// decision of what to do. Pure functions; veskCommand carries them out.

#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <span>

namespace session {

class CommandMessage {
public:
    static constexpr size_t kSize = 64;

    // Client to streamer.
    static constexpr uint16_t kRtt = 0;
    static constexpr uint16_t kPing = 1;
    static constexpr uint16_t kFrameRate = 2;
    static constexpr uint16_t kCursorHide = 3;
    static constexpr uint16_t kCursorBlendingCapReq = 4;
    static constexpr uint16_t kDisconnect = 7;
    static constexpr uint16_t kCursorStartStop = 13;
    static constexpr uint16_t kSessionRequest = 23;
    static constexpr uint16_t kControlDisplay = 26;
    // Streamer to client.
    static constexpr uint16_t kPingAnswer = 1;
    static constexpr uint16_t kCursorBlendingCap = 4;
    static constexpr uint16_t kClientInfoRequest = 6;
    static constexpr uint16_t kForceDisconnect = 7;
    static constexpr uint16_t kServerExit = 8;
    static constexpr uint16_t kStreamerRequest = 17;
    static constexpr uint16_t kSessionID = 18;
    static constexpr uint16_t kUACStatus = 25;
    static constexpr uint16_t kStreamerControlDisplay = 26;
    static constexpr uint16_t kFileTransferStatus = 99;
    static constexpr uint16_t kFileTransferCancel = 101;

    // Sub-codes of the session request (type 23).
    static constexpr uint32_t kSwitchTerminalSession = 4;
    static constexpr uint32_t kSwitchMonitor = 5;
    static constexpr uint32_t kBlankScreen = 6;
    static constexpr uint32_t kLockInput = 7;
    static constexpr uint32_t kAutoLogin = 8;

    CommandMessage() { bytes_.fill(0); }
    explicit CommandMessage(uint16_t type) : CommandMessage() { setU16(2, type); }
    // The first 64 bytes; fewer are zero-filled.
    static CommandMessage fromBytes(std::span<const uint8_t> bytes);

    uint16_t reserved() const { return u16(0); }
    uint16_t type() const { return u16(2); }
    uint16_t u16(size_t offset) const;
    uint32_t u32(size_t offset) const;
    uint64_t u64(size_t offset) const;
    double f64(size_t offset) const;

    void setU16(size_t offset, uint16_t v);
    void setU32(size_t offset, uint32_t v);
    void setF64(size_t offset, double v);

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    std::span<const uint8_t> bytes() const { return bytes_; }

    // ---- Messages to the streamer ----
    static CommandMessage rtt() { return CommandMessage(kRtt); }
    // now: seconds since 2001-01-01. The figures go in only when the
    // "Optimize network" preference is on.
    static CommandMessage ping(double now, bool withFigures, uint32_t pingMs, uint32_t framesSize,
                               uint32_t framesRecvTime, uint32_t fps);
    // Both rates become 30 when either is 0.
    static CommandMessage frameRate(uint32_t smoothFps, uint32_t sharpFps);
    static CommandMessage cursorStartStop() { return CommandMessage(kCursorStartStop); }
    static CommandMessage cursorHide(bool hide);
    static CommandMessage cursorBlendingCapReq() { return CommandMessage(kCursorBlendingCapReq); }
    static CommandMessage disconnect();
    static CommandMessage sessionRequest(uint32_t subCode, uint32_t value);
    static CommandMessage controlDisplay(uint32_t displayID);
    // The answer to a client-information request: the request's first 12
    // bytes, then the item's UTF-8 text (at most 51 bytes, whole characters).
    static CommandMessage clientInfoAnswer(const CommandMessage& request, const QString& item);

private:
    std::array<uint8_t, kSize> bytes_;
};

// What to do with a message from the streamer.
struct CommandAction {
    enum Kind {
        Skip,                  // reserved field not 0
        Ignore,                // a type or sub-code with no handling
        Ping,                  // pingTime, bandwidth
        CursorBlendingCap,     // value
        ClientInfoRequest,     // value = the information kind
        ForceDisconnect,
        ServerExit,
        StreamerLogin,         // streamer request 0
        StreamerNoControl,     // streamer request 4
        StreamerReboot,        // streamer request 5, value = lparam
        StreamerClientCount,   // streamer request 6, value = count
        SessionID,             // sessionID
        UACStatus,             // value
        ControlDisplay,        // value
        FileTransferStatus,    // value
        FileTransferDeviceChange, // value
        FileTransferCancel,    // value = wparam, value2 = lparam (time stamp)
    };
    Kind kind = Ignore;
    uint32_t value = 0;
    uint32_t value2 = 0;
    double pingTime = 0;
    uint16_t bandwidth = 0;
    int64_t sessionID = 0;
};

CommandAction parseCommandMessage(const CommandMessage& message);

// The item a client-information request of this kind asks for.
QString clientInfoItem(uint32_t kind, const QVariantMap& clientInfo, const QString& accountUserName,
                       const QString& displayName);

} // namespace session
