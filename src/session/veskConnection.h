#pragma once
// One connection attempt to one streamer and, once it succeeds, the running
// session. The set-up (record check, authentication connection, handshake)
// runs on the connection's set-up thread; the channels are connected there
// too, in the order the streamer tells them apart by, while the main thread
// stays free; the receivers are then started on the main thread. The
// connection owns the session's channel set (transport/Channel.h), every
// receiver reads and writes through it, and the first channel failure
// becomes one error report.
//
// Create connections with std::make_shared: work queued for the main thread
// holds a weak reference, so a connection that is gone by then is skipped.
// The cloud-brokered subclass replaces the authentication through the
// virtual operations (record check, authentication set-up and exchange) and
// the transport by handing over a channel set of its own (setStreams); a
// subclass that overrides any of them calls shutdownThreads() first thing in
// its destructor.

#include "media/FrameSink.h"
#include "media/VideoConnection.h"
#include "platform/MainThread.h"
#include "platform/WorkerThread.h"
#include "session/AbortSignal.h"
#include "session/CommandSender.h"
#include "session/ConnectStatusRecord.h"
#include "session/ConnectionRecord.h"
#include "session/FrameHandoff.h"
#include "session/Handshake.h"
#include "session/LinkSecurity.h"
#include "session/SessionReceivers.h"
#include "session/veskMsg.h"
#include "transport/Channel.h"
#include "transport/StreamType.h"

#include <QSize>
#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QTimer;

namespace session {

class ReceiverFactory;
class SessionEntry;
class SessionHost;
class SessionWindowDelegate;
class veskCommand;

// The channel (stream) types are the transport's.
using transport::StreamType;
using transport::kStreamAuth;
using transport::kStreamControl;
using transport::kStreamVideo0;
using transport::kStreamVideo1;
using transport::kStreamAudio;
using transport::kStreamCommandOut;
using transport::kStreamCommandIn;
using transport::kStreamDataOut;
using transport::kStreamDataIn;

// Progress of an attempt.
enum ConnectionStepValue : int32_t {
    kStepStart = 0,
    kStepSetupThread = 2,
    kStepAuthSend = 5,
    kStepAuthRecv = 6,
    kStepControlChannel = 8,
    kStepVideoChannel = 9,
    kStepAudioChannel = 10,
    kStepVideoStart = 11,
    kStepCommandStart = 13,
    kStepDataStart = 14,
    kStepAudioStart = 15,
    kStepRunning = 16,
    kStepStopped = 17,
};

class veskConnection : public media::VideoConnection, public std::enable_shared_from_this<veskConnection> {
public:
    static constexpr int kDataPacketSize = 1460;
    static constexpr int kAuthTimeout = 15;

    veskConnection();
    ~veskConnection() override;
    veskConnection(const veskConnection&) = delete;
    veskConnection& operator=(const veskConnection&) = delete;

    // Both default to the shared instances; set before start.
    void setHost(SessionHost* host);
    void setReceiverFactory(ReceiverFactory* factory);
    SessionHost& host() const { return *host_; }

    // ---- Starting and stopping (main thread) ----
    void setSessionWindowDelegate(SessionWindowDelegate* delegate, const QString& forKey);
    SessionWindowDelegate* sessionWindowDelegate() const { return sessionWindowDelegate_; }
    void setEntry(SessionEntry* entry) { entry_ = entry; }
    // Chat records go to startChat, command-prompt records to startCmpt.
    // False only without a record.
    bool start(const ConnectionRecord* record);
    bool start(const ConnectionRecord* record, int withRunMode);
    bool startWithOrigRecord();
    bool startChat(const ConnectionRecord& record);
    bool startCmpt(const ConnectionRecord& record);
    // 0: the user ended or cancelled; anything else: a stream error.
    void stop(int code);
    void switchRunMode(int mode);

    // The command request of the connection manager, run on the caller's
    // thread: authenticates with the account digest and returns the reply
    // (empty on failure); the failure goes to handleAuthError on the main
    // thread unless cancelled is set by then.
    QVariantMap startCommandAuth(const ConnectionRecord& record,
                                 const std::atomic<bool>* cancelled = nullptr);

    // The security-code prompt ended (main thread).
    virtual void didEndInputPassword(bool confirmed, const QString& securityCode, bool savePassword);
    // The prompt about a streamer that showed another certificate than the
    // pinned one ended (main thread): accepted pins the new certificate and
    // connects again; refused closes the session window.
    virtual void didEndCertificatePrompt(bool accepted);

    // How this attempt reaches the streamer (any thread; Unknown until the
    // transport is set up). The direct connection is plain TCP.
    virtual LinkSecurity linkSecurity() const;

    // ---- Channel access (any thread) ----
    // Exact transfers with the channel type's time-outs; the byte count, or 0
    // after a failure (which raises the stream error once).
    virtual int readData(int socket, void* withBuff, int withSize, int withStreamType);
    virtual int writeData(int socket, const void* withBuff, int withSize, int withStreamType);
    int readAudioData(void* buffer, int withSize);
    int readControlData(void* buffer, int withSize);
    int sendControlData(const void* buffer, int withSize);
    int readCommandData(void* buffer, int withSize);
    int writeCommandData(const void* buffer, int withSize);
    QByteArray recvZRData();
    int sendZRData(const QByteArray& packet);
    int sendZRDataBytes(const void* bytes, int size);
    int audioDataProtocol() const { return 0; }

    // media::VideoConnection
    bool readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS, uint32_t* withDisplayID) override;
    int readVideoData(int stream, uint8_t* withBuff, int withSize) override;
    int sendToken(uint32_t token, uint32_t forDisplay) override;
    bool streamError() const override { return streamError_.load(); }
    bool enableAVSync() const override { return features_.enableAVSync != 0; }
    bool enableCommandChannel() const override { return features_.enableCommandChannel != 0; }
    bool enableMultiVideoStream() const override { return enableMultiVideoStream_ != 0; }
    bool useLanConnMode() const override { return useLanConnMode_.load(); }
    QString connKey() const override { return conn_key; }
    void firstFrameGet() override;
    void getConnectionStateFirstFramePre(int* pre, int* andFirstFramePost) const override;
    void postEstablishState(int step) override;
    void setWinVideoFrame(const media::VideoPicture& picture) override;
    std::shared_ptr<media::FrameSink> frameSinkFor(uint32_t displayID) override;
    void pictureWrittenToSink(uint32_t displayID) override;
    // Forgets which frame sink shows which display (main thread): the entry
    // calls it whenever it assigns displays to windows anew; the next picture
    // of each display is routed on the main thread again.
    void resetFrameSinks();
    // Pictures that went straight to a frame sink / through the main thread.
    uint64_t picturesToSinks() const { return picturesToSinks_.load(); }
    uint64_t picturesRouted() const { return picturesRouted_.load(); }
    void setVideoMS(uint32_t ms) override { videoMS = ms; }
    // Tells the windows (updateVideoNotice) on the main thread.
    // While the link is interrupted (below) that notice goes before the
    // decoder's, which comes back once data flows again.
    void setVideoNotice(const media::VideoNotice& notice) override;

    // A running remote-control session that has shown its first picture and
    // then receives nothing from the streamer on any channel for kLinkQuietMs
    // shows the LinkInterrupted notice over the picture until data flows
    // again (not while the window holds the video back).
    static constexpr int kLinkQuietMs = 2000;
    bool isLinkInterrupted() const { return linkInterrupted_; }

    // ---- Session commands (any thread) ----
    // Each goes to the session's command sender and returns at once: the
    // message size when queued, 0 when there is no command channel or the
    // message was refused (logged where a failure line exists). Messages
    // leave in the order they were queued.
    int sendPing(uint32_t ping, uint32_t framesSize, uint32_t framesRecvTime, uint32_t fps);
    int sendRtt();
    int setDefaultFps();
    int sendFps(uint32_t fps);
    int sendSmoothFps(uint32_t smooth, uint32_t andSharpFps);
    int sendCursorHide(bool hide);
    int sendCursorBlendingCapReq();
    int sendDisconnect();
    int sendAutoLogin();
    int sendSessionRequest(uint32_t subCode, uint32_t value);
    int sendSwitchMonitor(uint32_t displayID);
    int sendSwitchTerminalSession(uint32_t sessionID);
    int sendBlankScreen(bool blank);
    int sendLockInput(bool lock);
    int sendControlDisplay(uint32_t displayID);
    // The command reader's answer to the streamer's client information request.
    int sendClientInfoAnswer(const CommandMessage& request, const QString& item);
    const CommandSender& commandSender() const { return commandSender_; }
    // Forwarded to the receivers (main thread).
    // Kept for the audio a later session start creates.
    void setAudioMute(bool mute);
    void setAudioVolume(double volume);  // linear, 0..1
    void switchScreenMode();
    void switchSharpSmooth(bool sharp);
    void requestForIFrame();
    void sendClipboardString(const QString& text);
    void sendChatString(const QString& text);
    void sendCommandString(const QString& text);
    void sendCmptString(const QString& text);
    // Stops receiving a file the streamer pushes (session window).
    void cancelDownload(uint32_t transferId);
    // Sends a local file to the remote side (session window); the transfer
    // ID, 0 without a data channel or when the file cannot be sent.
    uint32_t uploadFile(const QString& localPath);
    void cancelUpload(uint32_t transferId);
    const ConnectionRecord* startRecord() const { return origRecord_ ? &*origRecord_ : &currentRecord_; }
    void setPing(double sentAt);
    void setBandWidth(uint32_t bandwidth);
    void showBenchConsole();
    void hideBenchConsole();

    // ---- Results from the command channel (reader thread) ----
    void setWinServerCursorBlendingCap(bool capable);
    void updateBackendSessionID(const QString& sessionID);
    QString backendSessionID() const;
    void setFileTransferStatus(int32_t status) { fileTransferStatus = status; }
    void setStreamerMultiSessionMode(bool on) { streamerMultiSessionMode = on; }
    void setStreamerControlDisplayID(uint32_t displayID);
    // What the command channel answers to the streamer's questions, taken on
    // the main thread when the attempt started.
    QVariantMap clientInfoForCommands() const;
    QString accountUserNameForCommands() const;
    QString displayNameForCommands() const;

    // Stream error: the first failure of any channel latches it; code 6 is a
    // dropped connection.
    void handleStreamError(int code = 6) override;
    // Posts "ConnectionErrorNotification" {"errorCode", "key"} for the
    // connection manager and tells the windows (connectionError).
    void raiseError(int code);

    // ---- Events for the session windows (any thread) ----
    // Runs fn on every window of this connection (the entry's windows, else
    // the window delegate), later on the main thread and in the order of the
    // calls; skipped when the connection is gone by then or, unless
    // evenAfterError, has a stream error.
    void tellWindows(std::function<void(SessionWindowDelegate&)> fn, bool evenAfterError = false);
    // From the command channel and the connection manager: the session ends.
    void forceDisconnect();
    // From the command channel.
    void updateUACStatus(int status);
    void streamerClientCountChanged();
    void streamerNoControl();
    // From the file-session handshake.
    void waitForPermission();

    // ---- State ----
    int32_t connectionStep() const { return ConnectionStep.load(); }
    bool isAborted() const { return abort.load(); }
    bool isSessionRunning() const { return sessionRunning.load(); }
    bool hasSessionStarted() const { return hasSessionStarted_.load(); }
    const handshake::SessionFeatures& features() const { return features_; }
    const ConnectionRecord& currentRecord() const { return currentRecord_; }
    const std::optional<ConnectionRecord>& origRecord() const { return origRecord_; }
    ConnectStatusRecord connectStatusRecord() const;
    BenchStatus benchStatus() const;
    int32_t runMode() const { return runMode_.load(); }
    bool isReConnect = false;

    // The socket of the authentication connection: the direct one, or the
    // one socket of a channel set that carries the authentication before the
    // session channels start; -1 when none.
    int authenSocket() const;
    // The socket under a channel type (the same one for every type on a
    // single stream); -1 when the type has no channel.
    int channelSocket(int type) const;

    // Smooth retry (connection manager, command channel).
    std::atomic<int32_t> smoothConnMode{0};
    std::atomic<int32_t> smoothRetryCount{0};
    std::atomic<int32_t> smoothTriedCount{0};
    std::atomic<int32_t> fileTransferStatus{0};
    std::atomic<bool> streamerMultiSessionMode{false};
    std::atomic<bool> isFile64{false};
    std::atomic<uint32_t> videoMS{0};
    int32_t enableCPUThrottleSetting = 1;
    int32_t enableFileTransfer = 0;
    int32_t enableChat = 0;
    int32_t enableDataChannelAck = 0;
    int32_t ErrorCode = 0;
    // The record's name asked for frame-latency tracing.
    bool frameLatencyTrace() const { return frameLatencyTrace_.load(); }

    QString conn_key = QStringLiteral("unknown");

protected:
    // ---- Handshake (set-up thread) ----
    virtual int connectionRecordCheck();
    virtual int authenSetup();
    virtual int authenCheck();
    int chatAuthenCheck();
    int cmptAuthenCheck();
    int commandAuthenCheck(QVariantMap* reply);
    virtual void authenSetFeatureMust(uint32_t* must, uint32_t* andOption);
    virtual int authenSendAndRecv(veskMsg& msg);
    int handleAuthenRetMsg(const veskMsg& reply, int withResIndex);
    void setAuthPass(veskMsg& msg) const;
    void setCommandAuthPass(veskMsg& msg) const;
    // Main thread: turns a set-up failure into a prompt or an error report;
    // true when the session may go on.
    bool handleAuthError(int code);
    virtual bool showInputPassword(int withError);
    // A refused streamer certificate that the user may accept: shows the
    // prompt and returns true; false when there is nothing to ask.
    virtual bool showCertificatePrompt() { return false; }
    void authenHangUp();
    virtual void authenClose();
    virtual void commandAuthenClose();
    virtual void stopAuth();

    // ---- Channels ----
    // Set-up thread: readies the session channels; 0 or -1. A channel set
    // handed over by the authentication set-up (setStreams) carries them;
    // without one the direct connection connects a socket per channel.
    virtual int sessionSocketSetup();
    int streamSetup(const QString& address, int withVideoPort, int withAudioPort, int withControlPort);
    // Shuts every channel down (blocked transfers return); closes them once
    // the receivers have ended.
    void sessionSocketHangUp();
    void sessionSocketClose();
    // Hands the connection the channel set every read and write goes
    // through; the set it replaces is closed. A set offered after the
    // attempt was stopped is closed and refused (false). Any thread.
    bool setStreams(std::shared_ptr<transport::ChannelSet> streams);
    std::shared_ptr<transport::ChannelSet> streams() const { return streams_.load(); }
    // The channel set carries the session channels (its start() succeeded).
    bool streamsStarted() const { return streamsStarted_.load(); }
    // A subclass's transport set-up in progress is cut short (stop).
    virtual void interruptTransportSetup() {}
    // Seconds; -1 waits without limit. Each counts from the last bytes the
    // session received on any channel (a test may shorten them).
    virtual int readTimeoutFor(int streamType) const;
    int writeTimeoutFor(int streamType) const;

    // ---- Helpers for subclasses ----
    void log(const QString& message) const;
    void setStep(int32_t step) { ConnectionStep = step; }
    // Keeps a socket made on the set-up thread unless the attempt was
    // stopped meanwhile (the socket is then closed); true when kept.
    bool adoptSocket(std::atomic<int>& slot, int sock);
    // The authentication connection is given up: the direct socket, or a
    // channel set that has carried only the authentication so far.
    void dropAuthConnection();
    // Stops the set-up thread; the destructor of a subclass calls it first.
    void shutdownThreads();
    void setUseLanConnMode(bool on) { useLanConnMode_ = on; }
    void clearStreamError();
    // Every connect of the set-up goes through here; it gives up at once when
    // the connection is stopped.
    virtual int connectInterruptible(const QString& host, int port, int timeoutSeconds) const;
    bool waitUnlessAborted(int ms) const { return !abortSignal_.waitFor(ms); }
    ConnectionRecord& workingRecord() { return currentRecord_; }
    void setStatus(uint16_t status, uint16_t code, const QString& message);
    // Milliseconds since the set-up began.
    uint32_t millisSinceSetup() const;
    // For a subclass that replaces the record check.
    void setFrameLatencyTrace(bool on) { frameLatencyTrace_ = on; }
    void setClientConnectionType(uint16_t type);
    // Set by stop() (and the destructor); for waits that watch a flag.
    const std::atomic<bool>& abortFlag() const { return abort; }
    // Lets decoders out of their hand-off, hangs the channels up, stops the
    // receivers and revokes their link to this connection (a thread that
    // outlived its stop finds no connection from then on). A subclass
    // destructor calls it after shutdownThreads(), so that no receiver is
    // inside the subclass's channel operations when its members go.
    void shutdownReceivers();
    // Closes the socket of a slot (once) and sets it to -1.
    void closeSocket(std::atomic<int>& slot);
    // A channel read that does not go through readData of this class got
    // bytes from the streamer (any thread).
    void noteReceived();
    // The command sender runs with the session's channels: started once they
    // are connected (when the session has a command channel), stopped with
    // the receivers.
    bool startCommandSender();
    void stopCommandSender();

    // What the set-up thread needs from the host, taken on the main thread.
    struct HostSnapshot {
        QString computerName;
        QString displayName;      // for the working record
        QString origDisplayName;  // for the record the attempt started with
        QVariantMap clientInfo;
        QString accountUser;
        QString accountPassword;
        QSize screenSize;
        int availableHosts = 0;
    };
    const HostSnapshot& snapshot() const { return snapshot_; }

    // The direct authentication connection.
    std::atomic<int> authenSocket_{-1};
    handshake::SessionFeatures features_;
    int32_t enableMultiVideoStream_ = 0;

private:
    enum class SessionKind { Remote, Chat, File, Cmpt };

    bool startAttempt(const ConnectionRecord& record, SessionKind kind, const char* threadName);
    void takeSnapshot();
    void setup(SessionKind kind, uint64_t attempt, const std::atomic<bool>& cancelled);
    void handleSetupRet(SessionKind kind, int result, uint64_t attempt);
    void sessionStart(SessionKind kind);
    void continueSessionStart(SessionKind kind, int socketResult, uint64_t attempt);
    int sessionStartRemote();
    int sessionStartOther(SessionKind kind);
    void finishSessionStart(int result);
    void markRunning(bool tellHost);
    void sessionStop();
    void stopReceivers();
    void reportStreamError(int code);
    void deliverFrame(const media::VideoPicture& picture);
    void startLinkWatch();
    void checkLink();
    void postVideoNotice();
    int queueCommand(const CommandMessage& message, const char* failLine = nullptr);
    int jsonAuthenCheck(uint16_t type, bool withOsAccount, QVariantMap* reply);
    // Runs fn(*this) on the main thread later, unless the connection is gone by then.
    template <typename Fn> void onMain(Fn fn) {
        std::weak_ptr<veskConnection> weak = weak_from_this();
        platform::runOnMain(
            [weak, fn = std::move(fn)]() mutable {
                if (auto self = weak.lock()) fn(*self);
            },
            false);
    }

    SessionHost* host_;
    ReceiverFactory* factory_;
    SessionWindowDelegate* sessionWindowDelegate_ = nullptr;
    SessionEntry* entry_ = nullptr;

    std::optional<ConnectionRecord> origRecord_;
    ConnectionRecord currentRecord_;
    HostSnapshot snapshot_;
    platform::WorkerThread setupThread;
    uint64_t attempt_ = 0;  // main thread; stale set-up results are dropped

    std::atomic<bool> abort{false};
    std::atomic<bool> sessionRunning{false};
    std::atomic<int32_t> runMode_{0};
    std::atomic<int32_t> ConnectionStep{0};
    std::atomic<bool> useLanConnMode_{true};
    std::atomic<bool> hasSessionStarted_{false};
    std::atomic<bool> frameLatencyTrace_{false};
    AbortSignal abortSignal_;

    mutable std::mutex statusLock_;
    ConnectStatusRecord connectStatusRecord_;
    BenchStatus benchStatus_;
    QString backendSessionID_;
    qint64 setupStartMs_ = 0;

    // The stream-error latch. channelsStarting_ marks the window between the
    // first channel connect and the session running, in which a failure is
    // kept and reported once the session runs.
    mutable std::mutex hErrLock;
    std::atomic<bool> streamError_{false};
    bool channelsStarting_ = false;
    int pendingStreamError_ = 0;
    bool toldHostRunning_ = false;

    std::recursive_mutex connLock_;  // start, stop, switchRunMode
    std::mutex sockLock_;            // adopting and closing sockets
    std::array<std::mutex, 9> writeLocks_;  // one per channel type, 32..40

    std::shared_ptr<SessionBench> bench;  // shared with the video threads
    std::unique_ptr<SessionVideo> video;
    std::unique_ptr<SessionAudio> audio;
    bool audioMute_ = false;      // main thread
    double audioVolume_ = 1.0;
    std::unique_ptr<veskCommand> command;
    CommandSender commandSender_;
    std::unique_ptr<SessionDataChannel> zrdata;
    std::unique_ptr<QTimer> dummyPingTimer;
    // Last bytes received on any channel (transport::StreamActivityClockMs);
    // a socket channel set moves it on with every byte it reads.
    std::shared_ptr<std::atomic<int64_t>> lastReceivedMs_ = std::make_shared<std::atomic<int64_t>>(0);
    // The channels of the session (and, on a single stream, of the
    // authentication before them). Readers take a reference for the length
    // of a transfer, so a set dropped by a stop lives until they are out.
    std::atomic<std::shared_ptr<transport::ChannelSet>> streams_;
    std::atomic<bool> streamsStarted_{false};
    // Main thread: the link watch, and the notice the decoders gave last.
    std::unique_ptr<QTimer> linkWatchTimer_;
    bool linkInterrupted_ = false;
    int64_t linkQuietFromMs_ = 0;  // a paused stream is not expected to send
    media::VideoNotice decoderNotice_;
    FrameHandoff handoff_;
    std::mutex sinkLock_;
    std::map<uint32_t, std::weak_ptr<media::FrameSink>> sinks_;
    std::atomic<uint64_t> picturesToSinks_{0};
    std::atomic<uint64_t> picturesRouted_{0};
};

} // namespace session
