// veskConnection: starting, the set-up thread, the session start, stop and
// the stream-error latch.

#include "session/veskConnection.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"
#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedExtensions.h"
#include "session/ReceiverFactory.h"
#include "session/SessionEntry.h"
#include "session/SessionHost.h"
#include "session/SessionNotifications.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskCommand.h"
#include "transport/StreamSocket.h"

#include <QDateTime>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace session {

namespace {
// Seconds that sessionStart and stop wait for the set-up thread. In sessionStart, a thread still
// running after this makes the start fail with -1; stop goes on either way.
constexpr double kSetupThreadWait = 3.0;
// A set-up thread that has been woken (socket shut down, abort raised) ends
// at once; this only bounds a look-up of the host name that hangs.
constexpr double kSetupThreadJoin = 15.0;
// Name of a marker whose presence turns the connection log switch on in connectionRecordCheck.
constexpr const char* kBenchmarkMarker = "com.quenlo-client.benchmark";
// How long the stop lets queued commands (the disconnect last) leave.
constexpr int kDisconnectDrainMs = 1000;

// Wall-clock time in seconds, with the milliseconds as a fraction, less a fixed offset. It is
// stored as connection_start_time.
double referenceSeconds() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
}

// Zeroes all 128 bytes first, so every byte after a shorter text stays zero. The copy is limited
// to the field's size.
void copyText(std::array<char, 128>& field, const QString& text) {
    field.fill(0);
    platform::strncpyFromNSString(text, field.data(), field.size());
}
} // namespace

// Host and factory default to the shared instances; setHost and setReceiverFactory can swap them,
// and passing null there restores the shared ones.
veskConnection::veskConnection() : host_(&SessionHost::shared()), factory_(&ReceiverFactory::shared()) {}

// Teardown order matters: threads first, then waiting decoders are released, sockets are hung up
// so blocked reads return, receivers are stopped, the video link is revoked, and only then are
// sockets closed. The host's running count is given back only if this connection took it.
veskConnection::~veskConnection() {
    shutdownThreads();
    handoff_.close();
    sessionSocketHangUp();
    stopReceivers();
    // A receiver thread that outlived its stop finds no connection from now on.
    revokeVideoLink();
    sessionSocketClose();
    closeSocket(authenSocket_);
    if (toldHostRunning_) host_->setSessionRunning(false);
}

// Wakes the set-up thread in every way it could be blocked: the abort flag and signal,
// cancellation, shutdown of the authentication socket (under sockLock_, so the descriptor is not
// swapped meanwhile) and hang-up of the channels. Only then does it join, for at most
// kSetupThreadJoin seconds.
void veskConnection::shutdownThreads() {
    abort = true;
    abortSignal_.raise();
    setupThread.cancel();
    {
        std::lock_guard lock(sockLock_);
        if (const int s = authenSocket_.load(); s >= 0) ::shutdown(s, SHUT_RDWR);
    }
    // The set-up thread may be in an exchange on the channels.
    if (const auto set = streams()) set->hangUp();
    if (!setupThread.join(kSetupThreadJoin)) log("Connection: Setup thread did not end");
}

void veskConnection::setHost(SessionHost* host) { host_ = host ? host : &SessionHost::shared(); }

void veskConnection::setReceiverFactory(ReceiverFactory* factory) {
    factory_ = factory ? factory : &ReceiverFactory::shared();
}

// Every line is tagged with conn_key, the key given with the window delegate.
void veskConnection::log(const QString& message) const {
    diagnostics::ConnectionLog::debugConsoleWithKey(conn_key, message);
}

// The cached frame sinks belong to the previous window's displays, so changing the delegate drops
// them.
void veskConnection::setSessionWindowDelegate(SessionWindowDelegate* delegate, const QString& forKey) {
    sessionWindowDelegate_ = delegate;
    conn_key = forKey;
    resetFrameSinks();
}

// Posts the error notification with code and key, then tells the windows with evenAfterError set.
// The error is usually raised after the stream-error latch is already set, which would otherwise
// silence tellWindows.
void veskConnection::raiseError(int code) {
    platform::NotificationCenter::shared().post(notify::ConnectionError, nullptr,
                                                {{notify::kErrorCode, code}, {notify::kKey, conn_key}});
    tellWindows([code](SessionWindowDelegate& w) { w.connectionError(code); }, true);
}

// Posted from the main thread with this connection as sender, so set-up-thread callers may use it.
void veskConnection::postEstablishState(int step) {
    onMain([step](veskConnection& self) {
        platform::NotificationCenter::shared().post(notify::ConnectionEstablishState, &self,
                                                    {{notify::kEstablishStep, step}});
    });
}

// Runs fn on the main thread for each window showing this connection: the entry's windows, or else
// the single delegate. Unless evenAfterError is set, nothing is told once a stream error is
// latched.
void veskConnection::tellWindows(std::function<void(SessionWindowDelegate&)> fn, bool evenAfterError) {
    onMain([fn = std::move(fn), evenAfterError](veskConnection& self) {
        if (!evenAfterError && self.streamError()) return;
        const auto windows = [&self] {
            std::vector<SessionWindowDelegate*> list;
            if (self.entry_) list = self.entry_->sessionWindows();
            if (list.empty() && self.sessionWindowDelegate_) list.push_back(self.sessionWindowDelegate_);
            return list;
        };
        const std::vector<SessionWindowDelegate*> told = windows();
        for (size_t i = 0; i < told.size(); ++i) {
            // A window may close others (through the manager): each is asked
            // only while it still shows this connection.
            if (i > 0) {
                // The list is fetched again before each later window, so a window closed by an
                // earlier call is skipped rather than called through a stale pointer.
                const auto now = windows();
                if (std::find(now.begin(), now.end(), told[i]) == now.end()) continue;
            }
            fn(*told[i]);
        }
    });
}

// Like the forwarders below, this goes through tellWindows without evenAfterError, so it is
// dropped once a stream error is latched.
void veskConnection::forceDisconnect() {
    tellWindows([](SessionWindowDelegate& w) { w.forceDisconnect(); });
}

void veskConnection::updateUACStatus(int status) {
    tellWindows([status](SessionWindowDelegate& w) { w.updateUACStatus(status); });
}

void veskConnection::streamerClientCountChanged() {
    tellWindows([](SessionWindowDelegate& w) { w.streamerClientCountChanged(); });
}

void veskConnection::streamerNoControl() {
    tellWindows([](SessionWindowDelegate& w) { w.streamerNoControl(); });
}

void veskConnection::waitForPermission() {
    tellWindows([](SessionWindowDelegate& w) { w.waitForPermission(); });
}

// The set-up thread and the main thread both write the record, so every field change happens under
// statusLock_.
void veskConnection::setStatus(uint16_t status, uint16_t code, const QString& message) {
    std::lock_guard lock(statusLock_);
    connectStatusRecord_.connection_status = status;
    connectStatusRecord_.connection_ret_code = code;
    copyText(connectStatusRecord_.connection_ret_msg, message);
}

// Returns a copy taken under the lock, so a reader never sees a half-written record.
ConnectStatusRecord veskConnection::connectStatusRecord() const {
    std::lock_guard lock(statusLock_);
    return connectStatusRecord_;
}

BenchStatus veskConnection::benchStatus() const {
    std::lock_guard lock(statusLock_);
    return benchStatus_;
}

void veskConnection::setClientConnectionType(uint16_t type) {
    std::lock_guard lock(statusLock_);
    connectStatusRecord_.client_connection_type = type;
}

// Does the same steps as the destructor's middle part, but leaves the sockets open.
void veskConnection::shutdownReceivers() {
    handoff_.close();
    sessionSocketHangUp();
    stopReceivers();
    revokeVideoLink();
}

// Clamped at zero, so a clock that moved back gives 0 instead of wrapping. For example, a start at
// 5000 ms and now at 4990 gives 0, not about 4.29 billion.
uint32_t veskConnection::millisSinceSetup() const {
    return uint32_t(std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - setupStartMs_));
}

// Reads everything the set-up thread and command code will need from the host once, before the
// thread starts. Those threads then use these copies. origDisplayName falls back to the current
// name when there is no original record.
void veskConnection::takeSnapshot() {
    snapshot_.computerName = host_->computerName();
    snapshot_.displayName = host_->getClientDisplayName(currentRecord_);
    snapshot_.origDisplayName = origRecord_ ? host_->getClientDisplayName(*origRecord_) : snapshot_.displayName;
    snapshot_.clientInfo = host_->clientInfoDict();
    snapshot_.accountUser = host_->accountUserName();
    snapshot_.accountPassword = host_->accountPassword();
    snapshot_.screenSize = host_->mainScreenSize();
    snapshot_.availableHosts = host_->getAvailableHosts();
}

// These return the values captured at start, not live host values.
QVariantMap veskConnection::clientInfoForCommands() const { return snapshot_.clientInfo; }
QString veskConnection::accountUserNameForCommands() const { return snapshot_.accountUser; }
QString veskConnection::displayNameForCommands() const { return snapshot_.displayName; }

// ---- Start --------------------------------------------------------------------

bool veskConnection::start(const ConnectionRecord* record) {
    // A null record fails. sessionType 1 is chat, 3 is command prompt, 2 is file, and any other
    // value is a remote-control session.
    if (!record) return false;
    if (record->sessionType == 1) return startChat(*record);
    if (record->sessionType == 3) return startCmpt(*record);
    if (sessionWindowDelegate_) {
        sessionWindowDelegate_->setIC(this);
        sessionWindowDelegate_->updateSessionState(1);
    }
    return startAttempt(*record, record->sessionType == 2 ? SessionKind::File : SessionKind::Remote,
                        "veskConnection - Setup thread");
}

// The run mode is set before starting so the session sees it, and it is put back to 0 if the start
// fails.
bool veskConnection::start(const ConnectionRecord* record, int withRunMode) {
    runMode_ = withRunMode;
    const bool ok = start(record);
    if (!ok) runMode_ = 0;
    return ok;
}

// Works on a local copy because startAttempt overwrites origRecord_ with the record it is given;
// passing the field itself would alias it.
bool veskConnection::startWithOrigRecord() {
    if (!origRecord_) return false;
    isReConnect = true;
    const ConnectionRecord record = *origRecord_;
    return start(&record);
}

bool veskConnection::startChat(const ConnectionRecord& record) {
    return startAttempt(record, SessionKind::Chat, "veskConnection - Setup chat thread");
}

bool veskConnection::startCmpt(const ConnectionRecord& record) {
    return startAttempt(record, SessionKind::Cmpt, "veskConnection - Setup cmpt thread");
}

// Serialised by connLock_. It refuses to start while an earlier set-up thread is still running
// after kSetupThreadJoin. It then resets the error latch, step, records, abort flag and snapshot
// before launching setup on a new thread. Bench status is cleared only when the thread started.
bool veskConnection::startAttempt(const ConnectionRecord& record, SessionKind kind, const char* threadName) {
    std::lock_guard lock(connLock_);
    resetFrameSinks();
    // A set-up thread of an earlier attempt has been woken by its stop; the
    // new one must not run beside it, as both use the same fields.
    if (!platform::waitForThreadEnd(&setupThread, kSetupThreadJoin)) {
        log("Connection: Previous setup thread still running, start refused");
        return false;
    }
    clearStreamError();
    ConnectionStep = kStepStart;
    const ConnectionRecord copy = record.copy();
    origRecord_ = copy;
    currentRecord_.updateWithRecord(copy);
    abort = false;
    abortSignal_.reset();
    hasSessionStarted_ = false;
    // Each start gets a new attempt number. Results posted by an older thread are dropped: a
    // thread of attempt 3 finishing after a restart finds attempt_ at 4, and handleSetupRet
    // ignores it.
    ++attempt_;
    takeSnapshot();
    const uint64_t attempt = attempt_;
    if (!setupThread.start(threadName, [this, kind, attempt](const std::atomic<bool>& cancelled) {
            setup(kind, attempt, cancelled);
        })) {
        log("Connection: Setup thread could not start");
        return false;
    }
    std::lock_guard status(statusLock_);
    benchStatus_ = {};
    return true;
}

// ---- Set-up thread ----------------------------------------------------------------

void veskConnection::setup(SessionKind kind, uint64_t attempt, const std::atomic<bool>& cancelled) {
    // Runs on the set-up thread. The steps are: reset the status record, check the record, copy
    // the streamer uid, open authentication, run the kind's authentication check and close it. A
    // nonzero result skips the remaining steps, and the result goes to the main thread.
    ConnectionStep = kStepSetupThread;
    setupStartMs_ = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard lock(statusLock_);
        connectStatusRecord_ = {};
        connectStatusRecord_.connection_start_time = referenceSeconds();
        connectStatusRecord_.connection_type = isReConnect ? 1 : 0;
        connectStatusRecord_.nic_type = 0;
        connectStatusRecord_.available_host = uint16_t(snapshot_.availableHosts);
    }
    int ret = connectionRecordCheck();
    if (ret == 0) {
        if (const auto& uid = currentRecord_.uid()) {
            std::lock_guard lock(statusLock_);
            // Copies at most the field's size. A longer uid is cut; a shorter one leaves the tail
            // zero from the reset above.
            std::memcpy(connectStatusRecord_.streamer_uuid.data(), uid->constData(),
                        std::min<size_t>(size_t(uid->size()), connectStatusRecord_.streamer_uuid.size()));
        }
        ret = authenSetup();
    }
    if (ret == 0) {
        {
            std::lock_guard lock(statusLock_);
            connectStatusRecord_.session_setup_network = millisSinceSetup();
        }
        switch (kind) {
        case SessionKind::Chat: ret = chatAuthenCheck(); break;
        case SessionKind::Cmpt: ret = cmptAuthenCheck(); break;
        default: ret = authenCheck(); break;
        }
        authenClose();
    }
    // A cancelled thread posts nothing, so a stopped attempt never reaches handleSetupRet.
    if (cancelled) return;
    onMain([kind, ret, attempt](veskConnection& self) { self.handleSetupRet(kind, ret, attempt); });
}

// Turns on the connection log for the benchmark marker or a "[zqmtest]" name, and frame latency
// tracing for a "framelatency" name. It returns -4 when the password is empty, except for chat
// (sessionType 1). On success it posts establish step 11.
int veskConnection::connectionRecordCheck() {
    const QString& name = currentRecord_.name;
    if (platform::markers::exists(QString::fromLatin1(kBenchmarkMarker)) || name.startsWith(u"[zqmtest]"))
        diagnostics::ConnectionLog::setSwitch(true);
    if (name.startsWith(u"framelatency")) frameLatencyTrace_ = true;
    // Chat sessions authenticate with the account, not the security code.
    if (currentRecord_.password.isEmpty() && currentRecord_.sessionType != 1) return -4;
    {
        std::lock_guard lock(statusLock_);
        connectStatusRecord_.client_connection_type = 0;
    }
    postEstablishState(11);
    return 0;
}

// ---- Main thread: set-up result and session start -------------------------------

void veskConnection::handleSetupRet(SessionKind kind, int result, uint64_t attempt) {
    // Stale attempts are ignored. handleAuthError decides whether a result lets the session go on.
    // A remote window is opened with the image size from features_ before the channels start.
    if (attempt != attempt_) return;
    if (!handleAuthError(result)) return;
    if (kind == SessionKind::Remote && sessionWindowDelegate_)
        sessionWindowDelegate_->startRemoteSessionWindowWithSize(true, features_.imageWidth, features_.imageHeight);
    sessionStart(kind);
}

// Main-thread start of the channels. SIGPIPE is ignored process-wide, so writing to a closed
// socket returns an error instead of ending the process. channelsStarting_ makes stream errors
// wait in pendingStreamError_ until markRunning.
void veskConnection::sessionStart(SessionKind kind) {
    log(QStringLiteral("Connection: Session Start."));
    std::signal(SIGPIPE, SIG_IGN);
    if (kind != SessionKind::Remote) {
        // Chat, file and command-prompt sessions always have both channels.
        features_.enableCommandChannel = 1;
        features_.enableDataChannel = 1;
    }
    {
        std::lock_guard lock(hErrLock);
        channelsStarting_ = true;
        pendingStreamError_ = 0;
    }
    handoff_.open();
    // The connects may each wait 15 seconds: they run on the set-up thread,
    // in the same order and with the same steps, and the rest of the start
    // continues on the main thread once they are done.
    const uint64_t attempt = attempt_;
    // setupThread is reused for the socket connects, so the authentication thread must have ended
    // first; if it has not after kSetupThreadWait, or the thread cannot start, the start fails
    // with -1.
    if (!platform::waitForThreadEnd(&setupThread, kSetupThreadWait) ||
        !setupThread.start("veskConnection - Setup thread", [this, kind, attempt](const std::atomic<bool>& cancelled) {
            const int rc = sessionSocketSetup();
            if (cancelled) return;
            onMain([kind, rc, attempt](veskConnection& self) { self.continueSessionStart(kind, rc, attempt); });
        })) {
        log(QStringLiteral("Connection: Setup fail"));
        finishSessionStart(-1);
    }
}

void veskConnection::continueSessionStart(SessionKind kind, int socketResult, uint64_t attempt) {
    // Returns quietly for a stale or aborted attempt.
    if (attempt != attempt_ || abort) return;  // stop() closes whatever was opened
    int result = -1;
    if (socketResult == 0) {
        // Chat, file and command-prompt sessions always have a command
        // channel; everything sent from here on queues for it, the window's
        // first requests included.
        if ((kind != SessionKind::Remote || features_.enableCommandChannel) && !startCommandSender()) {
            log(QStringLiteral("Connection: Command sender init fail"));
        } else {
            result = kind == SessionKind::Remote ? sessionStartRemote() : sessionStartOther(kind);
        }
    }
    finishSessionStart(result);
}

// Starts the remote receivers in a fixed order: bench, video, command reader, data, audio.
// ConnectionStep is advanced before each, so that on a -1 return finishSessionStart can map the
// error by the stage that failed. Receivers already started are stopped there.
int veskConnection::sessionStartRemote() {
    if (sessionWindowDelegate_) sessionWindowDelegate_->startRemoteVideoView();

    bench = factory_->createBench(*this);
    if (!bench) {
        log(QStringLiteral("Connection: Bench init fail"));
        return -1;
    }
    if (diagnostics::ConnectionLog::getSwitch()) {
        bench->showBenchConsole();
        log(QStringLiteral("Connection: Bench open ok"));
    }

    ConnectionStep = kStepVideoStart;
    // In LAN mode the connect mode is the low bit of capability (0 or 1); otherwise it is 2.
    bench->setConnectMode(useLanConnMode() ? (currentRecord_.capability & 1) : 2);
    video = factory_->createVideo(*this, bench);
    if (!video) {
        log(QStringLiteral("Connection: Video init fail"));
        return -1;
    }
    bench->start();

    if (features_.enableCommandChannel) {
        ConnectionStep = kStepCommandStart;
        command = veskCommand::initWithConnection(this);
        if (!command || !command->start()) {
            log(QStringLiteral("Connection: Command init fail"));
            return -1;
        }
    }
    if (features_.enableDataChannel) {
        ConnectionStep = kStepDataStart;
        // A factory without a data channel is only logged; the session still starts.
        if (factory_->providesDataChannel()) {
            zrdata = factory_->createDataChannel(*this);
            if (!zrdata || !zrdata->start()) {
                log(QStringLiteral("Connection: ZRData init fail"));
                return -1;
            }
        } else {
            log(QStringLiteral("Connection: ZRData channel not available"));
        }
    }

    ConnectionStep = kStepAudioStart;
    if (factory_->providesAudio()) {
        audio = factory_->createAudio(*this);
        if (audio) {
            audio->setAudioFramesInPacket(features_.audioFramesInPacket);
            audio->setAudioVolume(audioVolume_);
            audio->setAudioMute(audioMute_);
            // Only the first session of the application plays sound.
            if (!host_->sessionRunning()) audio->start();
        }
    } else {
        log(QStringLiteral("Connection: Audio not available"));
    }

    if (features_.enableCommandChannel) setDefaultFps();
    markRunning(true);
    return 0;
}

// Starts the command reader and data channel for chat, file and command-prompt sessions. These are
// not counted as running by the host and get no link watch. A 1-second timer sends an empty ping
// to keep the link alive.
int veskConnection::sessionStartOther(SessionKind kind) {
    (void)kind;
    ConnectionStep = kStepCommandStart;
    command = veskCommand::initWithConnection(this);
    if (!command || !command->start()) {
        log(QStringLiteral("Connection: Command init fail"));
        return -1;
    }
    ConnectionStep = kStepDataStart;
    if (factory_->providesDataChannel()) {
        zrdata = factory_->createDataChannel(*this);
        if (!zrdata || !zrdata->start()) {
            log(QStringLiteral("Connection: ZRData init fail"));
            return -1;
        }
    } else {
        log(QStringLiteral("Connection: ZRData channel not available"));
    }
    markRunning(false);
    dummyPingTimer = std::make_unique<QTimer>();
    dummyPingTimer->setInterval(1000);
    // The timer holds only a weak reference, so it never keeps the connection alive. If no
    // shared_ptr owns the connection, the lock fails and nothing is sent.
    std::weak_ptr<veskConnection> weak = weak_from_this();
    QObject::connect(dummyPingTimer.get(), &QTimer::timeout, [weak]() {
        if (auto self = weak.lock(); self && !self->streamError()) self->sendPing(0, 0, 0, 0);
    });
    dummyPingTimer->start();
    if (sessionWindowDelegate_) sessionWindowDelegate_->updateSessionState(2);
    return 0;
}

// Sets sessionRunning and takes any pending error in one locked step. An error arriving at the
// same moment is then either taken here or sees sessionRunning and reports itself; it is never
// lost or reported twice.
void veskConnection::markRunning(bool tellHost) {
    int pending = 0;
    {
        std::lock_guard lock(hErrLock);
        sessionRunning = true;
        channelsStarting_ = false;
        pending = pendingStreamError_;
        pendingStreamError_ = 0;
    }
    // Only remote-control sessions count as running for the application
    // (the first of them plays sound); the count is given back at the stop.
    if (tellHost) {
        host_->setSessionRunning(true);
        toldHostRunning_ = true;
        startLinkWatch();
    }
    // A channel that failed while the receivers were starting has nobody
    // else to report it.
    if (pending) reportStreamError(pending);
}

// Success only marks the step as running. Failure clears the starting state, shuts the channels,
// stops receivers, maps the error with the step reached, then records and raises it.
void veskConnection::finishSessionStart(int result) {
    if (result == 0) {
        ConnectionStep = kStepRunning;
        return;
    }
    {
        std::lock_guard lock(hErrLock);
        channelsStarting_ = false;
        pendingStreamError_ = 0;
    }
    // The receivers that did start are stopped by stop()/sessionStop; shut
    // the channels down now so that none of them waits on a live socket.
    sessionSocketHangUp();
    stopReceivers();
    const int mapped = host_->mapErrCode(result, ConnectionStep);
    setStatus(1, uint16_t(mapped), QStringLiteral("Core start fail."));
    raiseError(mapped);
}

// ---- Stream error -------------------------------------------------------------------

void veskConnection::clearStreamError() {
    // Called at each new attempt, so an earlier attempt's latch does not silence the new one.
    std::lock_guard lock(hErrLock);
    streamError_ = false;
    pendingStreamError_ = 0;
}

// Only the first error after a clear counts. It is reported at once while running, held while
// channels start, and just latched after a user stop or when neither applies. For example, an
// error during start is stored, and then reported by markRunning.
void veskConnection::handleStreamError(int code) {
    bool report = false;
    {
        std::lock_guard lock(hErrLock);
        if (streamError_) return;
        streamError_ = true;
        if (abort) return;  // the user stopped: nothing to report
        if (sessionRunning)
            report = true;
        else if (channelsStarting_)
            pendingStreamError_ = code;
    }
    if (report) reportStreamError(code);
}

// Records the code as a dropped connection, then raises it to the notification center and windows.
void veskConnection::reportStreamError(int code) {
    setStatus(1, uint16_t(code), QStringLiteral("Connection drop."));
    raiseError(code);
}

// ---- Stop -----------------------------------------------------------------------------

void veskConnection::stop(int code) {
    // abort is checked before and after taking connLock_, so of two concurrent stops only one
    // runs.
    if (abort) return;
    std::lock_guard lock(connLock_);
    if (abort) return;
    const int32_t stepAtStop = ConnectionStep;
    platform::NotificationCenter::shared().post(notify::RemoteSessionStopped, this);
    abort = true;
    abortSignal_.raise();
    setupThread.cancel();
    if (sessionWindowDelegate_) sessionWindowDelegate_->updateSessionState(0);

    // The window stays attached only for a coming retry.
    const int32_t smooth = smoothConnMode;
    // Only for these smooth-connection modes or stop codes is the delegate kept; otherwise it is
    // detached.
    if (smooth != 2 && smooth != 3 && code != 6 && code != 28) sessionWindowDelegate_ = nullptr;

    if (audio) audio->stopping();
    // Bench status is saved here because sessionStop later resets the bench.
    if (bench) {
        std::lock_guard status(statusLock_);
        benchStatus_ = bench->getStatus();
    }

    // The set-up thread was already woken above; the wait is bounded and its result not checked.
    platform::waitForThreadEnd(&setupThread, kSetupThreadWait);
    authenHangUp();
    sessionStop();

    // A nonzero code keeps the status that reportStreamError recorded. A user stop records a
    // normal quit if the session had reached running, otherwise a cancelled connection.
    if (code != 0) {
        log(QStringLiteral("Connection: Stream error -> stop connection"));
    } else {
        if (stepAtStop == kStepRunning)
            setStatus(0, 0, QStringLiteral("User normal quit."));
        else
            setStatus(1, 0, QStringLiteral("User cancel connecting."));
        log(QStringLiteral("Connection: User normal quit -> stop connection"));
    }
    // Logs a dashed separator and a blank line after each stop.
    log(QString(56, u'-'));
    log(QString());
    ConnectionStep = kStepStopped;
}

void veskConnection::sessionStop() {
    if (audio) audio->stopping();
    // A session that never reached running gets no disconnect message, only teardown.
    if (!sessionRunning) {
        handoff_.close();
        sessionSocketHangUp();
        stopReceivers();
        sessionSocketClose();
        return;
    }
    if (bench) {
        std::lock_guard status(statusLock_);
        benchStatus_ = bench->getStatus();
    }
    dummyPingTimer.reset();
    linkWatchTimer_.reset();
    // If the windows were showing a link interruption, the notice is posted again with the flag
    // cleared, so they return to the decoder's notice.
    if (linkInterrupted_) {
        linkInterrupted_ = false;
        postVideoNotice();
    }
    ConnectionStep = kStepStopped;
    if (toldHostRunning_) {
        host_->setSessionRunning(false);
        toldHostRunning_ = false;
    }
    sessionRunning = false;

    // The disconnect leaves after whatever is still queued; a channel that
    // does not drain in that time is shut down without it.
    sendDisconnect();
    // The disconnect is queued behind earlier commands and given kDisconnectDrainMs to leave.
    commandSender_.drain(kDisconnectDrainMs);
    // Decoders waiting for the main thread are let go first, then the
    // channels are shut down so that every blocked read returns; the
    // sockets are closed only once the receivers have ended, so that no
    // receiver can touch a descriptor number that is already reused.
    handoff_.close();
    sessionSocketHangUp();
    {
        std::lock_guard lock(hErrLock);
        // The error latch is set before the receivers stop, so reads that fail as their sockets
        // shut down are not reported as dropped connections.
        streamError_ = true;
    }
    stopReceivers();
    sessionSocketClose();
    closeSocket(authenSocket_);
}

// Each receiver is stopped before it is released. The command sender stops after the command
// reader.
void veskConnection::stopReceivers() {
    if (audio) {
        audio->stop();
        audio.reset();
    }
    if (video) {
        video->stop();
        video.reset();
    }
    if (command) {
        command->stop();
        command.reset();
    }
    commandSender_.stop();
    if (zrdata) {
        zrdata->stop();
        zrdata.reset();
    }
    if (bench) {
        bench->stop();
        bench.reset();
    }
}

// Under connLock_. Mode 1 pauses decoding, 0 and 2 resume it, and other values are only stored.
// Without video, only the mode is kept.
void veskConnection::switchRunMode(int mode) {
    std::lock_guard lock(connLock_);
    runMode_ = mode;
    if (!video) return;
    switch (mode) {
    case 0: video->streamDecodePauseSwitch(false); break;
    case 1: video->streamDecodePauseSwitch(true); break;
    case 2: video->streamDecodePauseSwitch(false); break;
    default: break;
    }
}

// ---- Results to the window ------------------------------------------------------

void veskConnection::setWinVideoFrame(const media::VideoPicture& picture) {
    // Called by the decoder. The picture goes through handoff_ by reference, which holds only
    // because the decoder waits for the main thread to finish with it.
    if (!sessionRunning) return;
    // Straight to the display's frame sink when it is known: the decoder
    // goes on at once. Otherwise the main thread routes the picture (and
    // learns the sink for the next ones) while the decoder waits.
    std::shared_ptr<media::FrameSink> sink;
    {
        std::lock_guard lock(sinkLock_);
        const auto it = sinks_.find(picture.displayID);
        if (it != sinks_.end()) sink = it->second.lock();
    }
    if (sink && sink->pushPicture(picture)) {
        picturesToSinks_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    handoff_.run([this, &picture]() { deliverFrame(picture); });
}

// Returns null when not running, when no sink is known for the display, or when the sink has
// expired.
std::shared_ptr<media::FrameSink> veskConnection::frameSinkFor(uint32_t displayID) {
    if (!sessionRunning) return nullptr;
    std::lock_guard lock(sinkLock_);
    const auto it = sinks_.find(displayID);
    return it != sinks_.end() ? it->second.lock() : nullptr;
}

// Counts pictures a decoder wrote to a sink on its own.
void veskConnection::pictureWrittenToSink(uint32_t) { picturesToSinks_.fetch_add(1, std::memory_order_relaxed); }

// Main thread. A zero-width picture is skipped. The entry's windows take precedence over the
// single delegate. The sink they name is cached for the display so later pictures take the fast
// path; with no sink, the entry is erased and pictures keep coming here.
void veskConnection::deliverFrame(const media::VideoPicture& picture) {
    if (!sessionRunning || picture.width == 0) return;
    picturesRouted_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<media::FrameSink> sink;
    if (entry_) {
        entry_->setVideoFrame(picture);
        sink = entry_->frameSinkForDisplay(picture.displayID);
    } else if (sessionWindowDelegate_) {
        sessionWindowDelegate_->setVideoFrame(picture);
        sink = sessionWindowDelegate_->frameSink();
    }
    std::lock_guard lock(sinkLock_);
    if (sink)
        sinks_[picture.displayID] = sink;
    else
        sinks_.erase(picture.displayID);
}

// Cached sinks are weak references keyed by display id.
void veskConnection::resetFrameSinks() {
    std::lock_guard lock(sinkLock_);
    sinks_.clear();
}

// The decoder's notice is stored on the main thread, so postVideoNotice can show it again after a
// link interruption ends.
void veskConnection::setVideoNotice(const media::VideoNotice& notice) {
    onMain([notice](veskConnection& self) {
        self.decoderNotice_ = notice;
        self.postVideoNotice();
    });
}

// A link interruption replaces the decoder's notice; once it clears, the stored decoder notice is
// shown again.
void veskConnection::postVideoNotice() {
    media::VideoNotice notice = decoderNotice_;
    if (linkInterrupted_) {
        notice = {};
        notice.kind = media::VideoNotice::LinkInterrupted;
    }
    tellWindows([notice](SessionWindowDelegate& w) { w.updateVideoNotice(notice); });
}

// ---- Link watch (main thread) ---------------------------------------------------------

void veskConnection::noteReceived() {
    // Only ever raises lastReceivedMs_ to now. The compare-exchange retries when another thread
    // changed it, and stops once the stored time is already at or after now.
    const int64_t now = transport::StreamActivityClockMs();
    int64_t seen = lastReceivedMs_->load();
    while (seen < now && !lastReceivedMs_->compare_exchange_weak(seen, now)) {
    }
}

// Polls at a quarter of kLinkQuietMs, so an interruption is noticed between kLinkQuietMs and one
// and a quarter times that after the last data.
void veskConnection::startLinkWatch() {
    noteReceived();
    linkQuietFromMs_ = lastReceivedMs_->load();
    linkInterrupted_ = false;
    linkWatchTimer_ = std::make_unique<QTimer>();
    linkWatchTimer_->setInterval(kLinkQuietMs / 4);
    std::weak_ptr<veskConnection> weak = weak_from_this();
    QObject::connect(linkWatchTimer_.get(), &QTimer::timeout, [weak]() {
        if (auto self = weak.lock()) self->checkLink();
    });
    linkWatchTimer_->start();
}

void veskConnection::checkLink() {
    // No checks while stopped or after a stream error; those cases are reported elsewhere.
    if (!sessionRunning || streamError_) return;
    const int64_t now = transport::StreamActivityClockMs();
    // Before the first picture the window shows its loading screen, and while
    // it holds the video back the streamer may well be quiet.
    if (!hasSessionStarted_ || runMode_ == 1) linkQuietFromMs_ = now;
    // Quiet time counts from the later of the last receipt and linkQuietFromMs_. For example, last
    // received at 10000, quiet-from at 12000 and now 15000 gives 3000 ms.
    const int64_t quietMs = now - std::max(lastReceivedMs_->load(), linkQuietFromMs_);
    const bool interrupted = quietMs >= kLinkQuietMs;
    // Only a change of state logs and posts, so windows are not re-told on every tick.
    if (interrupted == linkInterrupted_) return;
    linkInterrupted_ = interrupted;
    log(interrupted ? QStringLiteral("Connection: nothing received for %1 ms, the link is interrupted").arg(quietMs)
                    : QStringLiteral("Connection: data flows again"));
    postVideoNotice();
}

void veskConnection::setWinServerCursorBlendingCap(bool capable) {
    onMain([capable](veskConnection& self) {
        if (self.sessionWindowDelegate_) self.sessionWindowDelegate_->setRemoteCursorBlendingCap(capable);
    });
}

// Applied on the main thread, where entry_ is used.
void veskConnection::setStreamerControlDisplayID(uint32_t displayID) {
    onMain([displayID](veskConnection& self) {
        if (self.entry_) self.entry_->setStreamerControlDisplayID(displayID);
    });
}

// Guarded by statusLock_, as readers may be on other threads.
void veskConnection::updateBackendSessionID(const QString& sessionID) {
    std::lock_guard lock(statusLock_);
    backendSessionID_ = sessionID;
}

QString veskConnection::backendSessionID() const {
    std::lock_guard lock(statusLock_);
    return backendSessionID_;
}

// Records the total set-up time and marks the session started, which lets the link watch count
// quiet time. It clears the entry's retry start on the main thread and gives the authentication
// socket 10-second send and receive timeouts.
void veskConnection::firstFrameGet() {
    {
        std::lock_guard lock(statusLock_);
        connectStatusRecord_.session_setup_total = millisSinceSetup();
    }
    hasSessionStarted_ = true;
    onMain([](veskConnection& self) {
        if (self.entry_) self.entry_->clearRetryStartTime();
    });
    if (const int s = authenSocket_.load(); s >= 0) {
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

// LAN mode reports establish steps 12 and 13, otherwise 8 and 9. A null pointer is skipped.
void veskConnection::getConnectionStateFirstFramePre(int* pre, int* andFirstFramePost) const {
    const bool lan = useLanConnMode();
    if (pre) *pre = lan ? 12 : 8;
    if (andFirstFramePost) *andFirstFramePost = lan ? 13 : 9;
}

} // namespace session
