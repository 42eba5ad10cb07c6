// veskConnection: the channel sockets of a direct connection, channel access
// with the stream-error latch, and the session commands.

#include "session/veskConnection.h"

#include "platform/ByteReader.h"
#include "platform/MainThread.h"
#include "platform/Preferences.h"
#include "session/CommandMessage.h"
#include "transport/SocketChannelSet.h"
#include "transport/StreamSocket.h"

#include <QDateTime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace session {

namespace {
// Time-out handed to connectInterruptible for each channel socket that streamSetup connects.
constexpr int kChannelConnectTimeout = 15;
// The value readTimeoutFor gives for the streams whose reads get no time-out: video, data input,
// and audio when lower bandwidth is enabled.
constexpr int kNoTimeout = -1;
} // namespace

// ---- Channel set-up (set-up thread) -------------------------------------------------

int veskConnection::sessionSocketSetup() {
    // A set handed over by the authentication set-up (every channel on its
    // one socket) carries the session channels too.
    auto set = streams();
    // A set that was already started belongs to an earlier start of this attempt. It is dropped,
    // and this start then connects its own sockets through streamSetup.
    if (set && streamsStarted_) {
        // Left over from an earlier start of this attempt.
        setStreams(nullptr);
        set.reset();
    }
    if (set) {
        // Only a handed-over set still needs starting. Its auth socket must be above zero before
        // start() is tried, and any failure ends the set-up with -1.
        postEstablishState(5);
        if (set->socketOf(kStreamAuth) <= 0) {
            log(QStringLiteral("Connection: Auth socket is invalid, stopped"));
            return -1;
        }
        if (!set->start()) {
            log(QStringLiteral("Connection: Single stream start fail"));
            return -1;
        }
        streamsStarted_ = true;
        return 0;
    }
    // Without a handed-over set, each channel gets its own socket. Video, control, command and
    // data use port + 1 and audio uses port + 2; for example, auth port 5000 gives 5001 for
    // control and video and 5002 for audio.
    const int port = currentRecord_.port;
    log(QStringLiteral("Connection: Address-%1-").arg(currentRecord_.address));
    log(QStringLiteral("Connection: Auth port = %1").arg(port));
    if (streamSetup(currentRecord_.address, port + 1, port + 2, port + 1) != 0) {
        log(QStringLiteral("Connection: Setup fail"));
        return -1;
    }
    return 0;
}

// Connects each wanted channel in table order and adopts it into a new set. On the first failure
// the whole set is hung up and closed, so no partly connected session remains.
int veskConnection::streamSetup(const QString& address, int withVideoPort, int withAudioPort, int withControlPort) {
    // The streamer tells the sockets on the video port apart only by the
    // order in which they connect: control, video, command read and write,
    // data read and write; then audio on its own port.
    struct Channel {
        int type;
        int port;
        int32_t step;
        bool wanted;
        const char* okLine;
        const char* failLine;
    };
    // The feature flags decide whether the command and data pairs are connected at all. A pair
    // that is turned off is skipped, but the order of the remaining sockets is kept.
    const bool cmd = features_.enableCommandChannel != 0;
    const bool data = features_.enableDataChannel != 0;
    const Channel channels[] = {
        {kStreamControl, withControlPort, kStepControlChannel, true, nullptr, "Connection: Error connect controlSocket"},
        {kStreamVideo0, withVideoPort, kStepVideoChannel, true, "Connection: videoSocket = %1", "Connection: Error connect videoSocket"},
        {kStreamCommandIn, withVideoPort, kStepVideoChannel, cmd, "Connection: commandReadSocket = %1", "Connection: Error connect commandReadSocket"},
        {kStreamCommandOut, withVideoPort, kStepVideoChannel, cmd, "Connection: commandWriteSocket = %1", "Connection: Error connect commandWriteSocket"},
        {kStreamDataIn, withVideoPort, kStepVideoChannel, data, "Connection: dataReadSocket = %1", "Connection: Error connect dataReadSocket"},
        {kStreamDataOut, withVideoPort, kStepVideoChannel, data, "Connection: dataWriteSocket = %1", "Connection: Error connect dataWriteSocket"},
        {kStreamAudio, withAudioPort, kStepAudioChannel, true, "Connection: audioSocket = %1", "Connection: Error connect audioSocket"},
    };

    // Pauses before the first connect. It returns -1 at once if the attempt is aborted during the
    // wait.
    if (!waitUnlessAborted(500)) return -1;
    // The set is the connection's from the start, so that a stop meanwhile
    // shuts down what is already connected (and refuses what comes later).
    auto set = std::make_shared<transport::SocketChannelSet>(lastReceivedMs_);
    // kStreamVideo1 is set to share kStreamVideo0, so no separate socket is connected for it.
    set->share(kStreamVideo1, kStreamVideo0);
    // setStreams refuses a set only after an abort. The failure is then logged with the control
    // channel's line, because no channel has been connected yet.
    if (!setStreams(set)) {
        log(QString::fromLatin1(channels[0].failLine));
        return -1;
    }
    for (const Channel& ch : channels) {
        if (!ch.wanted) continue;
        // Records which stage is being connected before each blocking connect: video, command and
        // data all count as the video step.
        ConnectionStep = ch.step;
        const int sock = connectInterruptible(address, ch.port, kChannelConnectTimeout);
        bool kept = false;
        // A socket that connects after an abort is closed here instead of being adopted, and the
        // loop then fails. This matches setStreams refusing sets after a stop.
        if (sock >= 0) {
            if (abort)
                ::close(sock);
            else
                kept = set->adopt(ch.type, sock);  // closes sock when it refuses
        }
        // Both a failed connect and a refused adopt end here. Hanging up first interrupts other
        // waiting set-up, and then the set is released and closed.
        if (!kept) {
            log(QString::fromLatin1(ch.failLine));
            sessionSocketHangUp();
            sessionSocketClose();
            return -1;
        }
        // The control entry has no okLine (nullptr), so it is never formatted. It gets TCP_NODELAY
        // on its socket, which the set keeps open after adopting it.
        if (ch.type == kStreamControl) {
            const int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
            log(QString::fromLatin1(ch.okLine).arg(sock));
        }
    }
    // From here on, authenSocket and channelSocket answer from this set.
    streamsStarted_ = true;
    return 0;
}

// Swaps the connection's set under sockLock_ and closes the previous one outside the lock. It
// returns false only when a non-null set arrives after abort. Clearing with nullptr is always
// accepted.
bool veskConnection::setStreams(std::shared_ptr<transport::ChannelSet> set) {
    std::shared_ptr<transport::ChannelSet> old;
    bool refused = false;
    {
        // Against stop(): either the set is refused here, or it is in place
        // before the stop hangs the channels up.
        std::lock_guard lock(sockLock_);
        // The refused set is moved into old, so it is closed below like a replaced one.
        if (set && abort) {
            refused = true;
            old = std::move(set);
        } else {
            // Any newly placed set starts out as not started; callers set streamsStarted_ after
            // start() or after all sockets are adopted.
            old = streams_.exchange(set);
            streamsStarted_ = false;
        }
    }
    // Setting the same set again is allowed and must not close it.
    if (old && old != set) old->close();
    return !refused;
}

void veskConnection::sessionSocketHangUp() {
    // Interrupts set-up still in progress and hangs up the channels. The set stays in place until
    // sessionSocketClose, so transfers already holding a reference fail instead of using freed
    // channels.
    interruptTransportSetup();
    if (const auto set = streams()) set->hangUp();
}

void veskConnection::sessionSocketClose() {
    std::shared_ptr<transport::ChannelSet> set;
    {
        std::lock_guard lock(sockLock_);
        // Taken under the same lock as setStreams, so a set cannot be placed and cleared at the
        // same moment.
        set = streams_.exchange(nullptr);
        streamsStarted_ = false;
    }
    if (set) set->close();
}

int veskConnection::authenSocket() const {
    // A separate auth socket wins. Once the set is started its auth channel is no longer reported,
    // and before that the set's auth socket is given.
    if (const int s = authenSocket_.load(); s >= 0) return s;
    if (streamsStarted_) return -1;
    const auto set = streams();
    return set ? set->socketOf(kStreamAuth) : -1;
}

int veskConnection::channelSocket(int type) const {
    // Only session stream types are answered, and only after the set has been started; anything
    // else gives -1.
    if (!transport::isSessionStreamType(type) || !streamsStarted_) return -1;
    const auto set = streams();
    return set ? set->socketOf(type) : -1;
}

void veskConnection::dropAuthConnection() {
    closeSocket(authenSocket_);
    // A handed-over set that was never started carries the auth socket too, so it is dropped along
    // with it.
    if (streams() && !streamsStarted_) setStreams(nullptr);
}

// ---- Channel access ------------------------------------------------------------------------

int veskConnection::readTimeoutFor(int streamType) const {
    // Time-outs per stream; the unit is whatever Channel::read expects. Video and data input never
    // time out, and audio does not either when lower bandwidth is enabled.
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

int veskConnection::readData(int, void* withBuff, int withSize, int withStreamType) {
    // Once a stream error is latched, every read returns 0 at once without touching a channel.
    if (streamError_) return 0;
    // A read either fills the whole buffer or counts as a stream error. A short read is never
    // returned to the caller.
    if (withSize <= 0 || !withBuff) return 0;
    // A reference for the length of the transfer: a stop may drop the set meanwhile.
    const auto set = streams();
    transport::Channel* channel = set ? set->channel(withStreamType) : nullptr;
    // On sockets a channel's read time-out counts from the last bytes of any
    // channel: after an outage one channel's data may come back much later
    // than the others' (TCP back-off), and the session has recovered all the same.
    if (!channel || channel->read(withBuff, withSize, readTimeoutFor(withStreamType)) != withSize) {
        handleStreamError();
        return 0;
    }
    // Refreshes the last-received time that every channel's read time-out is measured from.
    noteReceived();
    return withSize;
}

int veskConnection::writeData(int, const void* withBuff, int withSize, int withStreamType) {
    if (streamError_) return 0;
    if (withSize <= 0 || !withBuff) return 0;
    const auto set = streams();
    transport::Channel* channel = set ? set->channel(withStreamType) : nullptr;
    // One writer at a time per channel, so that messages from different
    // threads never interleave on the wire.
    const size_t lockIndex = size_t(withStreamType - kStreamAuth) < writeLocks_.size()
                                 ? size_t(withStreamType - kStreamAuth) : 0;
    int written = 0;
    if (channel) {
        std::lock_guard lock(writeLocks_[lockIndex]);
        written = channel->write(withBuff, withSize, writeTimeoutFor(withStreamType));
    }
    // The count is the transport's (the multiplexer adds its frame header):
    // only 0 is a failure.
    if (written == 0) {
        handleStreamError();
        return 0;
    }
    return written;
}

// Reads little-endian 32-bit words from the chosen video stream: size, timestamp, and a display ID
// only when multi-video is on. Null out-pointers still consume their word.
bool veskConnection::readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS, uint32_t* withDisplayID) {
    if (stream < 0 || stream > 1) return false;
    const int type = stream == 0 ? kStreamVideo0 : kStreamVideo1;
        // One 4-byte buffer is shared by every readWord call. Bytes 10 00 00 00 read as 16.
        uint8_t word[4];
    auto readWord = [&](uint32_t* out) {
        if (readData(-1, word, 4, type) != 4) return false;
        platform::ByteReader r(word, 4);
        uint32_t v = 0;
        r.u32le(v);
        if (out) *out = v;
        return true;
    };
    if (!readWord(dataSize) || !readWord(withTS)) return false;
    // Without multi-video the display ID is not on the wire and is reported as 0.
    if (enableMultiVideoStream_) return readWord(withDisplayID);
    if (withDisplayID) *withDisplayID = 0;
    return true;
}

int veskConnection::readVideoData(int stream, uint8_t* withBuff, int withSize) {
    if (stream < 0 || stream > 1) return 0;
    return readData(-1, withBuff, withSize, stream == 0 ? kStreamVideo0 : kStreamVideo1);
}

int veskConnection::sendToken(uint32_t token, uint32_t forDisplay) {
    uint8_t bytes[8];
    platform::putU32le(bytes, token);
    platform::putU32le(bytes + 4, forDisplay);
    // The display ID travels only with multi-video. Otherwise only the first 4 bytes, the token,
    // are written.
    return writeData(-1, bytes, enableMultiVideoStream_ ? 8 : 4, kStreamVideo0);
}

int veskConnection::readAudioData(void* buffer, int withSize) {
    return readData(-1, buffer, withSize, kStreamAudio);
}

int veskConnection::readControlData(void* buffer, int withSize) {
    return readData(-1, buffer, withSize, kStreamControl);
}

int veskConnection::sendControlData(const void* buffer, int withSize) {
    return writeData(-1, buffer, withSize, kStreamControl);
}

int veskConnection::readCommandData(void* buffer, int withSize) {
    return readData(-1, buffer, withSize, kStreamCommandIn);
}

int veskConnection::writeCommandData(const void* buffer, int withSize) {
    return writeData(-1, buffer, withSize, kStreamCommandOut);
}

QByteArray veskConnection::recvZRData() {
    // Always reads exactly kDataPacketSize bytes. A failed read gives an empty array, which the
    // data reader treats as the end.
    QByteArray packet(kDataPacketSize, '\0');
    if (readData(-1, packet.data(), kDataPacketSize, kStreamDataIn) != kDataPacketSize)
        return {};
    return packet;
}

int veskConnection::sendZRData(const QByteArray& packet) {
    return sendZRDataBytes(packet.constData(), int(packet.size()));
}

int veskConnection::sendZRDataBytes(const void* bytes, int size) {
    return writeData(-1, bytes, size, kStreamDataOut);
}

// ---- Session commands ------------------------------------------------------------------

bool veskConnection::startCommandSender() {
    // Stops any earlier sender first, so a restart never leaves two senders writing to the command
    // channel.
    commandSender_.stop();
    // The connection outlives the sender: stopReceivers() ends it before the
    // channels go.
    return commandSender_.start(
        [this](const void* bytes, int size) { return writeCommandData(bytes, size); },
        [this](const QString& line) { log(line); });
}

void veskConnection::stopCommandSender() { commandSender_.stop(); }

// Returns CommandMessage::kSize when the message is queued and 0 otherwise. failLine, when given,
// is logged for every failure except a sender that is not running.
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
    // Wall-clock seconds with a millisecond fraction, shifted by a fixed offset before going into
    // the ping message.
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
    // The start/stop command goes first. The hide/show command is only queued if the first one was
    // queued.
    if (queueCommand(CommandMessage::cursorStartStop(), "Connection: Command send cursor start/stop Fail") == 0)
        return 0;
    return queueCommand(CommandMessage::cursorHide(hide), "Connection: Command send cursor hide/show Fail");
}

int veskConnection::sendCursorBlendingCapReq() {
    return queueCommand(CommandMessage::cursorBlendingCapReq(),
                        "Connection: Command send cursor blending cap request Fail");
}

int veskConnection::sendDisconnect() {
    // Without an outgoing command channel there is nobody to tell, so 0 is returned and nothing is
    // queued.
    if (const auto set = streams(); !set || !set->channel(kStreamCommandOut)) return 0;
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
    // The value is kept on the connection as well as forwarded to the audio receiver when there is
    // one.
    audioMute_ = mute;
    if (audio) audio->setAudioMute(mute);
}

void veskConnection::setAudioVolume(double volume) {
    audioVolume_ = volume;
    if (audio) audio->setAudioVolume(volume);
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

void veskConnection::cancelDownload(uint32_t transferId) {
    if (zrdata) zrdata->cancelDownload(transferId);
}

uint32_t veskConnection::uploadFile(const QString& localPath) {
    return zrdata ? zrdata->uploadFile(localPath) : 0;
}

void veskConnection::cancelUpload(uint32_t transferId) {
    if (zrdata) zrdata->cancelUploadFile(transferId);
}

void veskConnection::setPing(double sentAt) {
    if (bench) bench->setPing(sentAt);
}

void veskConnection::setBandWidth(uint32_t bandwidth) {
    if (bench) bench->setBandWidth(bandwidth);
}

void veskConnection::showBenchConsole() {
    // The bench console is shown and hidden on the main thread. The lambda receives the connection
    // instead of capturing it.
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
