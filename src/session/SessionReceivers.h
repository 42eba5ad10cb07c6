#pragma once
// The receivers a running session owns, as the connection sees them. The
// video receiver, audio, data channel and benchmark collector live in other
// subsystems; ReceiverFactory creates them, so the session runs with
// whatever parts a program (or a test) links in.

#include "media/VideoConnection.h"
#include "session/ConnectStatusRecord.h"

#include <QString>

#include <cstdint>

namespace session {

class SessionVideo {
public:
    virtual ~SessionVideo() = default;
    // Ends the receive thread and the decoders; the connection has shut the
    // channels down before, so blocked reads have returned.
    virtual void stop() = 0;
    virtual void streamDecodePauseSwitch(bool paused) = 0;
    virtual void screenSwitchNext() = 0;
    virtual void screenSwitchPrevious() = 0;
    virtual void switchSharpSmooth(bool sharp) = 0;
    virtual void setChangeScaleRequest(int count) = 0;
};

class SessionAudio {
public:
    virtual ~SessionAudio() = default;
    virtual void setAudioFramesInPacket(int frames) = 0;
    // Starts reading and playing (the receiver runs its own thread).
    virtual void start() = 0;
    // The session is about to stop: no more sound.
    virtual void stopping() = 0;
    virtual void stop() = 0;
    virtual void setAudioMute(bool mute) = 0;
    // Linear volume, 0..1.
    virtual void setAudioVolume(double volume) { (void)volume; }
};

class SessionDataChannel {
public:
    virtual ~SessionDataChannel() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void sendClipboardString(const QString& text) = 0;
    virtual void sendChatString(const QString& text) = 0;
    virtual void sendCommandString(const QString& text) = 0;
    virtual void sendCmptString(const QString& text) = 0;
    // Stops receiving a pushed file (its partial file is removed).
    virtual void cancelDownload(uint32_t transferId) { (void)transferId; }
    // Sends a local file to the remote side; its transfer ID, 0 when it was not started.
    virtual uint32_t uploadFile(const QString& localPath) { (void)localPath; return 0; }
    virtual void cancelUploadFile(uint32_t transferId) { (void)transferId; }
};

// The benchmark collector: per-frame figures from the video path, ping and
// bandwidth from the command channel, the totals at the end.
class SessionBench : public media::VideoStatsSink {
public:
    // 0 LAN without TLS, 1 LAN with TLS, 2 relay.
    virtual void setConnectMode(uint32_t mode) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual BenchStatus getStatus() const = 0;
    // The time (seconds since 2001-01-01) a ping answer carried back.
    virtual void setPing(double sentAt) = 0;
    virtual void setBandWidth(uint32_t bandwidth) = 0;
    virtual void showBenchConsole() {}
    virtual void hideBenchConsole() {}
};

} // namespace session
