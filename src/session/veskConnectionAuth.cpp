// veskConnection: the authentication connection, the handshake requests and
// replies, and what a failed handshake leads to.

#include "session/veskConnection.h"

#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "session/SessionNotifications.h"
#include "session/SessionHost.h"
#include "session/SessionWindowDelegate.h"
#include "transport/CryptoHelpers.h"
#include "transport/StreamSocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace session {

using namespace handshake;

// ---- Sockets made on the set-up thread ---------------------------------------------

int veskConnection::connectInterruptible(const QString& host, int port, int timeoutSeconds) const {
    return abortSignal_.connect(host, port, timeoutSeconds);
}

// Taking sockLock_, which closeSocket and authenHangUp also take, makes the abort check and the
// store one step with respect to them. A socket that arrives after a stop is closed here, and the
// caller sees false just as for a failed connect.
bool veskConnection::adoptSocket(std::atomic<int>& slot, int sock) {
    std::lock_guard lock(sockLock_);
    if (abort) {
        ::close(sock);
        return false;
    }
    // A different descriptor already in the slot is closed so it does not leak. Re-adopting the
    // same one (slot 7, sock 7) closes nothing.
    if (const int old = slot.exchange(sock); old >= 0 && old != sock) ::close(old);
    return true;
}

void veskConnection::closeSocket(std::atomic<int>& slot) {
    std::lock_guard lock(sockLock_);
    // The slot is swapped to -1 before the close, so a second call finds -1 and closes nothing.
    if (const int s = slot.exchange(-1); s >= 0) ::close(s);
}

// ---- Authentication connection ---------------------------------------------------------

int veskConnection::authenSetup() {
    // The abort flag is left alone: start() cleared it, and clearing it here
    // would undo a stop that came while this thread was starting.
    clearStreamError();
    log(QStringLiteral("Connection: Auth setup"));
    const QString address = currentRecord_.address;
    const int port = currentRecord_.port;
    // The connect waits at most kAuthTimeout (15) seconds and goes through the abort signal, so
    // stop() cuts it short.
    const int sock = connectInterruptible(address, port, kAuthTimeout);
    if (sock < 0 || !adoptSocket(authenSocket_, sock)) {
        log(QStringLiteral("Connection: Authentication connect setup fail"));
        return -1;
    }
    log(QStringLiteral("Connection: authenSocket = %1,->adr:%2,port:%3").arg(sock).arg(address).arg(port));
    return 0;
}

void veskConnection::authenHangUp() {
    int sock;
    {
        // The shutdown happens under the same lock as closeSocket, so the descriptor cannot be
        // closed and its number reused between the load and the shutdown.
        std::lock_guard lock(sockLock_);
        sock = authenSocket_.load();
        if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    }
    // A channel set that carries only the authentication so far goes down
    // with it (a running session's channels are the session stop's).
    const auto set = streamsStarted() ? nullptr : streams();
    if (set) set->hangUp();
    // Neither a socket nor a set means the set-up thread holds nothing to wait for.
    if (sock < 0 && !set) return;
    // The set-up thread may still be reading it: it returns now that the
    // socket is shut down, and the descriptor is closed only after that.
    if (!setupThread.join(15.0)) {
        log(QStringLiteral("Connection: Setup thread still uses the authentication socket"));
        return;
    }
    closeSocket(authenSocket_);
}

// Here all three close the same direct socket. They are separate so that a subclass can close its
// own authentication transports differently.
void veskConnection::authenClose() { closeSocket(authenSocket_); }
void veskConnection::commandAuthenClose() { closeSocket(authenSocket_); }
void veskConnection::stopAuth() { closeSocket(authenSocket_); }

// ---- Requests ------------------------------------------------------------------------

void veskConnection::authenSetFeatureMust(uint32_t* must, uint32_t* andOption) {
    // The direct connection requires no features and offers kDirectOptionalFeatures. Null pointers
    // are skipped.
    if (must) *must = 0;
    if (andOption) *andOption = kDirectOptionalFeatures;
}

void veskConnection::setAuthPass(veskMsg& msg) const {
    const Digest digest = securityCodeDigest(currentRecord_.password);
    // The security-code digest overwrites the bytes from offset 4 of the built request, so it must
    // run after buildRemoteControlRequest.
    std::copy(digest.begin(), digest.end(), msg.data() + 4);
}

void veskConnection::setCommandAuthPass(veskMsg& msg) const {
    const Digest digest = accountDigest(currentRecord_, snapshot_.accountUser, snapshot_.accountPassword);
    std::copy(digest.begin(), digest.end(), msg.data() + 4);
}

int veskConnection::authenCheck() {
    log(QStringLiteral("Connection: Auth check"));
    const int R = currentRecord_.resolution;
    // Clearing features_ keeps nothing from an earlier attempt. The reply refills it in
    // handleAuthenRetMsg.
    features_ = {};
    // Every resolution choice except 800x600 starts at 1024x768. Best fit with an invalid snapshot
    // screen size also stays at 1024x768.
    features_.imageWidth = R == kResolution800x600 ? 800 : 1024;
    features_.imageHeight = R == kResolution800x600 ? 600 : 768;

    uint32_t must = 0, option = 0;
    authenSetFeatureMust(&must, &option);
    if (R == kResolutionBestFit) {
        if (snapshot_.screenSize.isValid()) {
            features_.imageWidth = snapshot_.screenSize.width();
            features_.imageHeight = snapshot_.screenSize.height();
        }
        log(QString::asprintf("Connection: Client request resolution %dx%d", features_.imageWidth,
                              features_.imageHeight));
    }
    RemoteControlRequest request;
    request.width = uint16_t(features_.imageWidth);
    request.height = uint16_t(features_.imageHeight);
    request.optionalFeatures = option;
    request.requiredFeatures = must;
    request.resolutionChoice = R;
    request.computerName = snapshot_.computerName;
    request.cmdline = currentRecord_.cmdline;
    veskMsg msg;
    buildRemoteControlRequest(request, msg);
    setAuthPass(msg);

    // A send or receive failure (-2) is returned as is. Otherwise msg now holds the reply.
    if (const int ret = authenSendAndRecv(msg)) return ret;
    return handleAuthenRetMsg(msg, R);
}

int veskConnection::handleAuthenRetMsg(const veskMsg& reply, int withResIndex) {
    // interpretAuthReply turns the reply into a result code and log lines, and fills features_
    // using the requested resolution index.
    const ReplyOutcome outcome = interpretAuthReply(readAuthReply(reply), withResIndex, features_);
    for (const QString& line : outcome.logLines) log(line);
    return outcome.code;
}

int veskConnection::authenSendAndRecv(veskMsg& msg) {
    const int sock = authenSocket_.load();
    // The step tells send from receive failures apart: handleAuthError passes ConnectionStep to
    // host_->mapErrCode.
    ConnectionStep = kStepAuthSend;
    const auto wire = msg.wire();
    if (transport::StreamWrite(sock, wire.data(), int(wire.size()), kAuthTimeout) != int(wire.size())) {
        log(QStringLiteral("Connection: Authentication send Fail,authenSocket:%1\n").arg(sock));
        return -2;
    }
    ConnectionStep = kStepAuthRecv;
    // The same message buffer carries the request out and the reply back.
    msg.clear();
    uint8_t header[veskMsg::kHeaderSize] = {};
    const int got = transport::StreamRead(sock, header, int(sizeof header), kAuthTimeout);
    ReplyHeader h;
    // A short header is treated like a bad type without being parsed.
    const HeaderCheck check = got == int(sizeof header) ? checkReplyHeader(header, true, h) : HeaderCheck::BadType;
    if (check == HeaderCheck::BadType) {
        log(QString::asprintf("Connection: Authentication recv fail with size = %d and header type = %d\n", got,
                              int(h.type)));
        return -2;
    }
    // A declared length above kMaxPayload is refused before any payload is read into msg.
    if (check == HeaderCheck::TooLong) {
        log(QString::asprintf("Connection: Authentication reply of %d bytes is longer than %d, refused",
                              int(h.length), int(veskMsg::kMaxPayload)));
        return -2;
    }
    // The header is copied into msg so that the reply readers see header and payload together. A
    // zero length skips the payload read.
    std::copy(header, header + sizeof header, msg.data());
    if (h.length > 0 && transport::StreamRead(sock, msg.payload(), h.length, kAuthTimeout) != h.length) {
        log(QStringLiteral("Connection: Authentication recv fail with auth return data"));
        return -2;
    }
    return 0;
}

int veskConnection::jsonAuthenCheck(uint16_t type, bool withOsAccount, QVariantMap* reply) {
    OrderedJson json;
    if (type == veskMsg::kTypeCommand) {
        // Session types 0 to 3 map to these names, and anything else asks for "remote". For
        // example, 3 gives "cmpt" and 7 gives "remote".
        static const char* const kTypes[] = {"remote", "chat", "file", "cmpt"};
        const int t = currentRecord_.sessionType;
        json.emplace_back("command", QStringLiteral("newSession"));
        json.emplace_back("type", QString::fromLatin1(t >= 0 && t <= 3 ? kTypes[t] : "remote"));
    } else {
        // Only the cmpt request carries the OS account. An unset account or domain is sent as an
        // empty string.
        if (withOsAccount) {
            json.emplace_back("osAcct", currentRecord_.OSAccount.value_or(QString()));
            json.emplace_back("osDomain", currentRecord_.OSDomain.value_or(QString()));
            json.emplace_back("osPwd", currentRecord_.getOSPasswordString());
        }
        json.emplace_back("deviceName", snapshot_.computerName);
        json.emplace_back("displayName", snapshot_.displayName);
        json.emplace_back("uuid", snapshot_.clientInfo.value("UUID").toString());
        json.emplace_back("qnid", snapshot_.accountUser);
        json.emplace_back("version", snapshot_.clientInfo.value("APPVERSION").toString());
    }
    veskMsg msg;
    // An oversized request returns -3, which handleAuthError reports as a bare "Authentication
    // fail:".
    if (!buildJsonRequest(type, {}, orderedJsonText(json), msg)) {
        log(QStringLiteral("Connection: Authentication request too long"));
        return -3;
    }
    // Every JSON request is authenticated with the account digest, not the security code.
    setCommandAuthPass(msg);
    if (const int ret = authenSendAndRecv(msg)) return ret;
    const JsonReply answer = readJsonReply(msg);
    // The reply map is filled only on status 0, so the caller's map stays empty on failure.
    if (reply && answer.status == 0) *reply = answer.answer;
    return answer.status;
}

int veskConnection::chatAuthenCheck() { return jsonAuthenCheck(veskMsg::kTypeChat, false, nullptr); }
int veskConnection::cmptAuthenCheck() { return jsonAuthenCheck(veskMsg::kTypeCmpt, true, nullptr); }
int veskConnection::commandAuthenCheck(QVariantMap* reply) {
    return jsonAuthenCheck(veskMsg::kTypeCommand, false, reply);
}

QVariantMap veskConnection::startCommandAuth(const ConnectionRecord& record, const std::atomic<bool>* cancelled) {
    const ConnectionRecord copy = record.copy();
    // The lambda holds the local copy by reference and the call passes true. The snapshot it takes
    // supplies the account user and password that setCommandAuthPass digests.
    platform::runOnMain(
        [this, &copy]() {
            origRecord_ = copy;
            currentRecord_.updateWithRecord(copy);
            takeSnapshot();
        },
        true);
    // Clearing abort, the abort signal and the stream error keeps an earlier stop from failing
    // this request at once.
    abort = false;
    abortSignal_.reset();
    clearStreamError();
    useLanConnMode_ = false;
    QVariantMap reply;
    int ret = authenSetup();
    if (ret == 0) ret = commandAuthenCheck(&reply);
    // The authentication connection is closed whether or not the request succeeded.
    commandAuthenClose();
    // Every result goes to handleAuthError, including 0, which simply returns true there.
    if (!(cancelled && cancelled->load())) onMain([ret](veskConnection& self) { self.handleAuthError(ret); });
    return reply;
}

// ---- Failures (main thread) ---------------------------------------------------------

bool veskConnection::showInputPassword(int withError) {
    return host_->showInputPassword(*this, sessionWindowDelegate_, withError);
}

bool veskConnection::handleAuthError(int code) {
    // After a stop, no failure is reported or prompted for.
    if (abort) {
        log(QStringLiteral("Connection: Terminal handle setup,cause user exit"));
        return false;
    }
    if (code == 0) return true;
    // A -4 on session type 1, which jsonAuthenCheck names "chat", counts as success.
    if (code == -4 && currentRecord_.sessionType == 1) return true;

    const QString fail = QStringLiteral("Authentication fail:");
    QString text = fail;
    bool raise = true;
    // For example, code 2 leaves raise set and reports "Authentication fail: busy." under the
    // host's mapped code. Code 1 raises only when no password prompt was shown.
    switch (code) {
    case 1:
        raise = !showInputPassword(code);
        break;
    case 2: text = fail + QStringLiteral(" busy."); break;
    case 3: text = fail + QStringLiteral(" feature not support."); break;
    case 12:
    case 13:
    case 17:
    case 18:
    case -4:
        // With nobody to ask, the failure is reported rather than dropped.
        raise = !showInputPassword(code);
        break;
    case 15:
        // These values are what the connection manager's smooth retry reads.
        smoothRetryCount = 30;
        smoothConnMode = 2;
        text = fail + QStringLiteral(" wait for admin elevation.");
        break;
    case -1: text = QStringLiteral("Unreachable."); break;
    case -2: text = fail + QStringLiteral(" read/write fail."); break;
    case -3:
    case -5: break;
    case -6:
        text = QStringLiteral("Relay(cloud) setup fail.");
        // A streamer that showed another certificate than before: the user
        // decides whether to trust it.
        raise = !showCertificatePrompt();
        break;
    default: text = fail + QStringLiteral(" unknown."); break;
    }

    if (raise) {
        int mapped = host_->mapErrCode(code, ConnectionStep);
        // A mapped 3 becomes 23 when bit 4 of pw_require is set. For example, pw_require 5 gives
        // 23.
        if (mapped == 3 && (currentRecord_.pw_require & 4)) mapped = 23;
        setStatus(1, uint16_t(mapped), text);
        raiseError(mapped);
    } else {
        // When a prompt took over, the status keeps the raw code and no error is raised.
        setStatus(1, uint16_t(code), text);
    }

    // The authentication connection is kept for records with capability bit 0x200000 or type 3.
    // Every other failure drops it.
    const bool keepSocket = (currentRecord_.backendCapability & 0x200000) || currentRecord_.type == 3;
    if (!keepSocket) dropAuthConnection();
    return false;
}

void veskConnection::didEndInputPassword(bool confirmed, const QString& securityCode, bool savePassword) {
    // A cancelled prompt closes the session window with exit code 1.
    if (!confirmed) {
        platform::NotificationCenter::shared().post(notify::StreamWindowClose, nullptr,
                                                    {{notify::kKey, conn_key}, {notify::kExitCode, 1}});
        return;
    }
    // The new code is stored hashed in the working record and is used by setAuthPass on the next
    // attempt.
    currentRecord_.password = transport::hashPassword(securityCode);
    if (savePassword) {
        platform::NotificationCenter::shared().post(notify::SaveRecord, nullptr,
                                                    {{notify::kSaveRecord, QVariant::fromValue(currentRecord_.copy())}});
    }
    const ConnectionRecord record = currentRecord_.copy();
    // The retry is a fresh attempt built from a copy of the updated working record.
    start(&record);
}

void veskConnection::didEndCertificatePrompt(bool accepted) {
    if (!accepted) {
        log(QStringLiteral("Connection: the user refused the streamer's new certificate"));
        platform::NotificationCenter::shared().post(notify::StreamWindowClose, nullptr,
                                                    {{notify::kKey, conn_key}, {notify::kExitCode, 1}});
        return;
    }
    // Accepting retries with a copy of the unchanged working record.
    const ConnectionRecord record = currentRecord_.copy();
    start(&record);
}

LinkSecurity veskConnection::linkSecurity() const {
    LinkSecurity link;
    const int32_t step = ConnectionStep.load();
    // From the authentication send up to the stop, the direct link reports PlainLan. For example,
    // step 8 gives PlainLan, while steps 0 or 17 leave LinkSecurity at its default.
    if (step >= kStepAuthSend && step != kStepStopped) link.path = LinkSecurity::Path::PlainLan;
    return link;
}

} // namespace session
