// veskConnection: the channel sockets of a direct connection, channel access
// with the stream-error latch, and the session commands.

#include "session/veskConnection.h"

#include "platform/ByteReader.h"
#include "platform/MainThread.h"
#include "platform/Preferences.h"
#include "session/CommandMessage.h"
#include "transport/StreamSocket.h"

#include <QDateTime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace session {

namespace {
constexpr int kChannelConnectTimeout = 15;
constexpr int kNoTimeout = -1;
} // namespace

// ---- Channel set-up (set-up thread) -------------------------------------------------

int veskConnection::sessionSocketSetup() {
    const int port = currentRecord_.port;
    log(QStringLiteral("Connection: Address-%1-").arg(currentRecord_.address));
    log(QStringLiteral("Connection: Auth port = %1").arg(port));
    if (streamSetup(currentRecord_.address, port + 1, port + 2, port + 1) != 0) {
        log(QStringLiteral("Connection: Setup fail"));
        return -1;
    }
    return 0;
}

int veskConnection::streamSetup(const QString& address, int withVideoPort, int withAudioPort, int withControlPort) {
    // The streamer tells the sockets on the video port apart only by the
    // order in which they connect: control, video, command read and write,
    // data read and write; then audio on its own port.
    struct Channel {
        std::atomic<int>* slot;
        int port;
        int32_t step;
        bool wanted;
        const char* okLine;
        const char* failLine;
    };
    const bool cmd = features_.enableCommandChannel != 0;
    const bool data = features_.enableDataChannel != 0;
    const Channel channels[] = {
        {&controlSocket_, withControlPort, kStepControlChannel, true, nullptr, "Connection: Error connect controlSocket"},
        {&videoSocket_, withVideoPort, kStepVideoChannel, true, "Connection: videoSocket = %1", "Connection: Error connect videoSocket"},
        {&commandReadSocket_, withVideoPort, kStepVideoChannel, cmd, "Connection: commandReadSocket = %1", "Connection: Error connect commandReadSocket"},
        {&commandWriteSocket_, withVideoPort, kStepVideoChannel, cmd, "Connection: commandWriteSocket = %1", "Connection: Error connect commandWriteSocket"},
        {&dataReadSocket_, withVideoPort, kStepVideoChannel, data, "Connection: dataReadSocket = %1", "Connection: Error connect dataReadSocket"},
        {&dataWriteSocket_, withVideoPort, kStepVideoChannel, data, "Connection: dataWriteSocket = %1", "Connection: Error connect dataWriteSocket"},
        {&audioSocket_, withAudioPort, kStepAudioChannel, true, "Connection: audioSocket = %1", "Connection: Error connect audioSocket"},
    };

    if (!waitUnlessAborted(500)) return -1;
    for (const Channel& ch : channels) {
        if (!ch.wanted) continue;
        ConnectionStep = ch.step;
        const int sock = connectInterruptible(address, ch.port, kChannelConnectTimeout);
        if (sock < 0 || !adoptSocket(*ch.slot, sock)) {
            log(QString::fromLatin1(ch.failLine));
            sessionSocketHangUp();
            sessionSocketClose();
            return -1;
        }
        if (ch.slot == &controlSocket_) {
            const int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
            log(QString::fromLatin1(ch.okLine).arg(sock));
        }
    }
    return 0;
}

void veskConnection::sessionSocketHangUp() {
    std::lock_guard lock(sockLock_);
    for (std::atomic<int>* slot : {&controlSocket_, &videoSocket_, &audioSocket_, &commandReadSocket_,
                                   &commandWriteSocket_, &dataReadSocket_, &dataWriteSocket_}) {
        if (const int s = slot->load(); s >= 0) ::shutdown(s, SHUT_RDWR);
    }
}

void veskConnection::sessionSocketClose() {
    for (std::atomic<int>* slot : {&controlSocket_, &videoSocket_, &audioSocket_, &commandReadSocket_,
                                   &commandWriteSocket_, &dataReadSocket_, &dataWriteSocket_})
        closeSocket(*slot);
}

// ---- Channel access ------------------------------------------------------------------------

int veskConnection::readTimeoutFor(int streamType) const {
    switch (streamType) {
    case kStreamAuth: return 15;
    case kStreamControl: return 75;
    case kStreamVideo0:
    case kStreamVideo1: return kNoTimeout;
    case kStreamAudio: return features_.enableLowerBW ? kNoTimeout : 75;
    case kStreamCommandIn: return 15;
    case kStreamDataIn: return kNoTimeout;
    default: return 75;
    }
}

int veskConnection::writeTimeoutFor(int streamType) const {
    switch (streamType) {
    case kStreamAuth: return 15;
    case kStreamCommandOut: return 15;
    default: return 75;
    }
}

int veskConnection::readData(int socket, void* withBuff, int withSize, int withStreamType) {
    if (streamError_) return 0;
    if (withSize <= 0) return 0;
    // A channel's read time-out counts from the last bytes of any channel:
    // after an outage one channel's data may come back much later than the
    // others' (TCP back-off), and the session has recovered all the same.
    if (transport::StreamReadShared(socket, withBuff, withSize, readTimeoutFor(withStreamType), lastReceivedMs_) !=
        withSize) {
        handleStreamError();
        return 0;
    }
    return withSize;
}

int veskConnection::writeData(int socket, const void* withBuff, int withSize, int withStreamType) {
    if (streamError_) return 0;
    if (withSize <= 0) return 0;
    // One writer at a time per channel, so that messages from different
    // threads never interleave on the wire.
    const size_t lockIndex = size_t(withStreamType - kStreamAuth) < writeLocks_.size()
                                 ? size_t(withStreamType - kStreamAuth) : 0;
    int written;
    {
        std::lock_guard lock(writeLocks_[lockIndex]);
        written = transport::StreamWrite(socket, withBuff, withSize, writeTimeoutFor(withStreamType));
    }
    if (written != withSize) {
        handleStreamError();
        return 0;
    }
    return written;
}

bool veskConnection::readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS, uint32_t* withDisplayID) {
    if (stream < 0 || stream > 1) return false;
    const int type = stream == 0 ? kStreamVideo0 : kStreamVideo1;
    const int sock = videoSocket_.load();
    uint8_t word[4];
    auto readWord = [&](uint32_t* out) {
        if (readData(sock, word, 4, type) != 4) return false;
        platform::ByteReader r(word, 4);
        uint32_t v = 0;
        r.u32le(v);
        if (out) *out = v;
        return true;
    };
    if (!readWord(dataSize) || !readWord(withTS)) return false;
    if (enableMultiVideoStream_) return readWord(withDisplayID);
    if (withDisplayID) *withDisplayID = 0;
    return true;
}

int veskConnection::readVideoData(int stream, uint8_t* withBuff, int withSize) {
    if (stream < 0 || stream > 1) return 0;
    return readData(videoSocket_.load(), withBuff, withSize, stream == 0 ? kStreamVideo0 : kStreamVideo1);
}

int veskConnection::sendToken(uint32_t token, uint32_t forDisplay) {
    uint8_t bytes[8];
    platform::putU32le(bytes, token);
    platform::putU32le(bytes + 4, forDisplay);
    return writeData(videoSocket_.load(), bytes, enableMultiVideoStream_ ? 8 : 4, kStreamVideo0);
}

int veskConnection::readAudioData(void* buffer, int withSize) {
    return readData(audioSocket_.load(), buffer, withSize, kStreamAudio);
}

int veskConnection::readControlData(void* buffer, int withSize) {
    return readData(controlSocket_.load(), buffer, withSize, kStreamControl);
}

int veskConnection::sendControlData(const void* buffer, int withSize) {
    return writeData(controlSocket_.load(), buffer, withSize, kStreamControl);
}

int veskConnection::readCommandData(void* buffer, int withSize) {
    return readData(commandReadSocket_.load(), buffer, withSize, kStreamCommandIn);
}

int veskConnection::writeCommandData(const void* buffer, int withSize) {
    return writeData(commandWriteSocket_.load(), buffer, withSize, kStreamCommandOut);
}

QByteArray veskConnection::recvZRData() {
    QByteArray packet(kDataPacketSize, '\0');
    if (readData(dataReadSocket_.load(), packet.data(), kDataPacketSize, kStreamDataIn) != kDataPacketSize)
        return {};
    return packet;
}

int veskConnection::sendZRData(const QByteArray& packet) {
    return sendZRDataBytes(packet.constData(), int(packet.size()));
}

int veskConnection::sendZRDataBytes(const void* bytes, int size) {
    return writeData(dataWriteSocket_.load(), bytes, size, kStreamDataOut);
}

// ---- Session commands ------------------------------------------------------------------

bool veskConnection::startCommandSender() {
    commandSender_.stop();
    // The connection outlives the sender: stopReceivers() ends it before the
    // channels go.
    return commandSender_.start(
        [this](const void* bytes, int size) { return writeCommandData(bytes, size); },
        [this](const QString& line) { log(line); });
}

void veskConnection::stopCommandSender() { commandSender_.stop(); }

int veskConnection::queueCommand(const CommandMessage& message, const char* failLine) {
    // After a channel failure the session is ending: nothing more is queued.
    if (streamError_) {
        if (failLine) log(QString::fromLatin1(failLine));
        return 0;
    }
    switch (commandSender_.send(message, failLine)) {
    case CommandSender::Result::Queued: return int(CommandMessage::kSize);
    case CommandSender::Result::NotRunning: return 0;  // no command channel: nobody to tell
    case CommandSender::Result::Refused: break;
    }
    if (failLine) log(QString::fromLatin1(failLine));
    return 0;
}

int veskConnection::sendPing(uint32_t ping, uint32_t framesSize, uint32_t framesRecvTime, uint32_t fps) {
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
    const bool figures = platform::Preferences::shared().boolValue(QStringLiteral("Optimize network"), false);
    return queueCommand(CommandMessage::ping(now, figures, ping, framesSize, framesRecvTime, fps));
}

int veskConnection::sendRtt() { return queueCommand(CommandMessage::rtt()); }

int veskConnection::setDefaultFps() {
    log(QString::asprintf("Connection: Send default %d fps setting", 15));
    return sendSmoothFps(15, 15);
}

int veskConnection::sendFps(uint32_t fps) {
    log(QString::asprintf("Connection: Set fps: %d", int(fps)));
    return sendSmoothFps(fps, fps);
}

int veskConnection::sendSmoothFps(uint32_t smooth, uint32_t andSharpFps) {
    return queueCommand(CommandMessage::frameRate(smooth, andSharpFps), "Connection: Command send FPS setting Fail");
}

int veskConnection::sendCursorHide(bool hide) {
    if (queueCommand(CommandMessage::cursorStartStop(), "Connection: Command send cursor start/stop Fail") == 0)
        return 0;
    return queueCommand(CommandMessage::cursorHide(hide), "Connection: Command send cursor hide/show Fail");
}

int veskConnection::sendCursorBlendingCapReq() {
    return queueCommand(CommandMessage::cursorBlendingCapReq(),
                        "Connection: Command send cursor blending cap request Fail");
}

int veskConnection::sendDisconnect() {
    if (commandWriteSocket_.load() < 0) return 0;
    return queueCommand(CommandMessage::disconnect());
}

int veskConnection::sendAutoLogin() {
    return sendSessionRequest(CommandMessage::kAutoLogin, 1);
}

int veskConnection::sendSessionRequest(uint32_t subCode, uint32_t value) {
    return queueCommand(CommandMessage::sessionRequest(subCode, value));
}

int veskConnection::sendSwitchMonitor(uint32_t displayID) {
    return sendSessionRequest(CommandMessage::kSwitchMonitor, displayID);
}

int veskConnection::sendSwitchTerminalSession(uint32_t sessionID) {
    return sendSessionRequest(CommandMessage::kSwitchTerminalSession, sessionID);
}

int veskConnection::sendBlankScreen(bool blank) {
    return sendSessionRequest(CommandMessage::kBlankScreen, blank ? 1 : 0);
}

int veskConnection::sendLockInput(bool lock) {
    return sendSessionRequest(CommandMessage::kLockInput, lock ? 1 : 0);
}

int veskConnection::sendControlDisplay(uint32_t displayID) {
    return queueCommand(CommandMessage::controlDisplay(displayID));
}

int veskConnection::sendClientInfoAnswer(const CommandMessage& request, const QString& item) {
    return queueCommand(CommandMessage::clientInfoAnswer(request, item));
}

// ---- Forwarded to the receivers (main thread) -------------------------------------------

void veskConnection::setAudioMute(bool mute) {
    if (audio) audio->setAudioMute(mute);
}

void veskConnection::switchScreenMode() {
    if (video) video->screenSwitchNext();
}

void veskConnection::switchSharpSmooth(bool sharp) {
    if (video) video->switchSharpSmooth(sharp);
}

void veskConnection::requestForIFrame() {
    if (video) video->setChangeScaleRequest(3);
}

void veskConnection::sendClipboardString(const QString& text) {
    if (zrdata) zrdata->sendClipboardString(text);
}

void veskConnection::sendChatString(const QString& text) {
    if (zrdata) zrdata->sendChatString(text);
}

void veskConnection::sendCommandString(const QString& text) {
    if (zrdata) zrdata->sendCommandString(text);
}

void veskConnection::sendCmptString(const QString& text) {
    if (zrdata) zrdata->sendCmptString(text);
}

void veskConnection::setPing(double sentAt) {
    if (bench) bench->setPing(sentAt);
}

void veskConnection::setBandWidth(uint32_t bandwidth) {
    if (bench) bench->setBandWidth(bandwidth);
}

void veskConnection::showBenchConsole() {
    onMain([](veskConnection& self) {
        if (self.bench) self.bench->showBenchConsole();
    });
}

void veskConnection::hideBenchConsole() {
    onMain([](veskConnection& self) {
        if (self.bench) self.bench->hideBenchConsole();
    });
}

} // namespace session
