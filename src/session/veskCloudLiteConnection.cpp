/*
 * Connects to a streamer over plain LAN, LAN TLS or a relay. For TLS and relay, the authentication
 * and every later session channel share one socket wrapped in a multiplexer. connectionRecordCheck
 * picks the transport. authenSetup then either hands plain LAN to the base class or builds the
 * relay stream with retries, falling back once to plain LAN when a LAN TLS handshake fails. On the
 * single stream each authentication message carries a 4-byte outer header. A certificate that
 * differs from the pinned one is kept with its pin id, so showCertificatePrompt and
 * didEndCertificatePrompt can let the user accept it. setupSocketLock_ guards the socket being set
 * up, so another thread can shut it down.
 */
#include "session/veskCloudLiteConnection.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"
#include "platform/MarkerFiles.h"
#include "platform/NotificationCenter.h"
#include "session/FileAuthentication.h"
#include "session/SessionHost.h"
#include "transport/ProxyTunnel.h"
#include "transport/RelaySetup.h"
#include "transport/MuxChannelSet.h"
#include "transport/SecureSocket.h"
#include "transport/StreamerPins.h"

#include <QStringList>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace session {

using transport::RelaySetup;
using transport::SecureSocket;
using transport::veskSingleStream;

namespace {

constexpr const char* kBenchmarkMarker = "com.quenlo-client.benchmark";
// Status of a file request: the remote user has not granted access yet.
constexpr int kFilePermissionPending = 16;
} // namespace

// Uses the shared proxy source unless setProxySource installs another; passing nullptr returns to
// the shared one.
veskCloudLiteConnection::veskCloudLiteConnection() : proxySource_(&RelayProxySource::shared()) {}

veskCloudLiteConnection::~veskCloudLiteConnection() {
    {
        // This takes the same lock as registerSetupSocket and interruptTransportSetup, so an
        // attempt blocked on the setup socket returns before shutdownThreads runs.
        std::lock_guard lock(setupSocketLock_);
        destroying_ = true;
        if (setupSocket_) setupSocket_->shutdown();
    }
    shutdownThreads();
    shutdownReceivers();
    sessionSocketClose();
    stopAuth();
}

void veskCloudLiteConnection::setProxySource(RelayProxySource* source) {
    proxySource_ = source ? source : &RelayProxySource::shared();
}

// ---- Choices ------------------------------------------------------------------------

veskCloudLiteConnection::Transport veskCloudLiteConnection::transportFor(const ConnectionRecord& record) {
    // The relay device type selects the relay whatever the record's capability bits say.
    if (record.dev_type == kRelayDeviceType) return Transport::Relay;
    return lanTransportFor(record);
}

veskCloudLiteConnection::Transport veskCloudLiteConnection::lanTransportFor(const ConnectionRecord& record) {
    // A streamer that has spoken TLS with us before is never spoken to in
    // the clear again, whatever the record says.
    if ((record.capability & 1) || transport::StreamerPins::hasPin(lanPinId(record))) return Transport::LanTls;
    return Transport::PlainLan;
}

QString veskCloudLiteConnection::lanPinId(const ConnectionRecord& record) {
    // The uid in hex is used when StreamerPins accepts it. Otherwise the id comes from address and
    // port, so a record without a uid is still pinned per address and port.
    const auto& uid = record.uid();
    const QString id = uid ? QString::fromLatin1(uid->toHex()) : QString();
    if (transport::StreamerPins::isValidId(id)) return id;
    return transport::StreamerPins::idForAddress(record.address, record.port);
}

bool veskCloudLiteConnection::relayUsesTls(const ConnectionRecord& record) {
    // Either port 443 or capability bit 0 makes the relay use TLS.
    return record.port == 443 || (record.capability & 1);
}

bool veskCloudLiteConnection::isNoLessThanVersion(const QString& version, const QString& compareTo) {
    const QStringList a = version.split(u'.');
    const QStringList b = compareTo.split(u'.');
    if (a.size() < 4 || b.size() < 4) return false;
    for (int i = 0; i < 4; ++i) {
        const long long x = a[i].trimmed().toLongLong();
        const long long y = b[i].trimmed().toLongLong();
        if (x != y) return x > y;
    }
    return true;
}

bool veskCloudLiteConnection::streamerCanUseSafeSSL(const ConnectionRecord& record) {
    if (!record.zrs_ver || record.zrs_ver->isEmpty()) return false;
    switch (record.type) {
    case 5: return isNoLessThanVersion(*record.zrs_ver, QStringLiteral("2.6.2.3"));
    case 3: return isNoLessThanVersion(*record.zrs_ver, QStringLiteral("2.6.2.7"));
    default: return false;
    }
}

bool veskCloudLiteConnection::checkIfStreamerCanUseSafeSSL() const {
    const ConnectionRecord& r = currentRecord();
    if (!r.zrs_ver || r.zrs_ver->isEmpty()) return false;
    log(QStringLiteral("Connection to Vivurizi version: %1, type:%2").arg(*r.zrs_ver).arg(r.type));
    return streamerCanUseSafeSSL(r);
}

std::array<uint8_t, 4> veskCloudLiteConnection::outerHeader(uint16_t innerSize) {
    // Layout is tag, zero, then the inner size low byte and high byte. Example: 0x0123 gives {tag,
    // 0, 0x23, 0x01}.
    return {kOuterTag, 0, uint8_t(innerSize & 0xff), uint8_t(innerSize >> 8)};
}

QString veskCloudLiteConnection::streamerPinId() const {
    const auto& uid = currentRecord().uid();
    return uid ? QString::fromLatin1(uid->toHex()) : QString();
}

QByteArray veskCloudLiteConnection::presentedCertificate() const {
    std::lock_guard lock(streamLock_);
    return presentedCertificate_;
}

// ---- Record check -------------------------------------------------------------------

int veskCloudLiteConnection::connectionRecordCheck() {
    // Cleared first so that the relay branch leaves LAN mode off.
    setUseLanConnMode(false);
    const ConnectionRecord& r = currentRecord();
    // A benchmark marker file or a test name prefix turns the connection log on; nothing here
    // turns it off.
    if (platform::markers::exists(QString::fromLatin1(kBenchmarkMarker)) || r.name.startsWith(u"[zqmtest]"))
        diagnostics::ConnectionLog::setSwitch(true);
    if (r.name.contains(u"framelatency")) setFrameLatencyTrace(true);

    int step;
    if (r.dev_type == kRelayDeviceType) {
        log(QStringLiteral("Connection: Connect use Relay mode(cloud)"));
        transport_ = Transport::Relay;
        step = 2;
        setClientConnectionType(6);
    } else {
        log(QStringLiteral("Connection: Connect use LAN mode(cloud)"));
        setUseLanConnMode(true);
        transport_ = lanTransportFor(r);
        step = 11;
        setClientConnectionType(0);
    }
    // The establish step is 2 for relay and 11 for LAN.
    postEstablishState(step);

    // Chat sessions authenticate with the account, not the security code.
    if (r.sessionType != 1 && r.password.isEmpty()) return -4;
    return 0;
}

// ---- Authentication connection ---------------------------------------------------------

int veskCloudLiteConnection::authenSetup() {
    // The transport follows the record check; the command request of the
    // connection manager comes without one and always goes through the relay.
    if (!useLanConnMode())
        transport_ = Transport::Relay;
    else
        transport_ = lanTransportFor(currentRecord());
    // Plain LAN takes the base class path without the multiplexer.
    if (transport_ == Transport::PlainLan) return veskConnection::authenSetup();

    // The abort flag is left alone, as in the base: a stop that came while
    // this thread was starting must hold.
    clearStreamError();
    log(QStringLiteral("Setup authen connection"));
    // A direct authentication socket of an earlier fallback is not ours.
    closeSocket(authenSocket_);
    // The channels of a refused attempt (the base keeps its authentication
    // connection for some streamers) are used again, as long as their socket
    // is still there.
    int sock = -1;
    // Reuse needs a channel set that has not started and whose authentication socket is still
    // positive. Otherwise any multiplexer is released and a new relay stream is built.
    if (const auto set = streams(); set && !streamsStarted()) sock = set->socketOf(kStreamAuth);
    if (sock <= 0) {
        releaseStream();
        sock = relayStreamSetup();
    }
    // Step 3 is posted whether or not the stream was built.
    postEstablishState(3);

    // Only a streamer on the LAN is tried again without TLS, and only one
    // that never showed a certificate (the transport answers -696 for the
    // others); a relay that failed TLS is never spoken to in the clear.
    if (sock == transport::kTlsHandshakeFailed && transport_ == Transport::LanTls) {
        log(QStringLiteral("Connection: Setup LAN SSL Failed, return to TCP connection!"));
        // Clearing bit 0 in the working record means its later checks see no TLS capability. The
        // base path is not retried here, so the fallback happens at most once per call.
        workingRecord().capability &= uint8_t(~1u);
        transport_ = Transport::PlainLan;
        releaseStream();
        return veskConnection::authenSetup();
    }
    // A positive socket means success; every other failure becomes -6.
    if (sock > 0) return 0;
    log(QString::asprintf("Connection: Relay Setup failed!!! [%d]", sock));
    return -6;
}

int veskCloudLiteConnection::relayStreamSetup() {
    // Reset on each call so that certificate data from an earlier attempt cannot reach the prompt.
    lastRelaySetupCode_ = 0;
    {
        std::lock_guard lock(streamLock_);
        presentedCertificate_.clear();
        streamerCertificate_.clear();
        streamerPinMatched_ = false;
        resolvedPinId_.clear();
    }
    RelayProxy proxy = proxySource_->autoProxy();
    // The proxy is used only with a non-empty server and a port from 1 to 65535. Otherwise the
    // whole struct is reset and no proxy credentials are used. The password is never logged.
    proxy.useProxy = proxy.useProxy && !proxy.server.isEmpty() && proxy.port > 0 && proxy.port < 65536;
    if (!proxy.useProxy) proxy = {};
    log(QStringLiteral("useProxy:%1,p_ip:%2,p_port:%3,p_user:%4,p_pass:xxxx")
            .arg(int(proxy.useProxy))
            .arg(proxy.server)
            .arg(proxy.port)
            .arg(proxy.user));

    const bool withSSL = relayUsesTls(currentRecord());
    relayUseSSL_ = withSSL;
    const bool safeSSL = checkIfStreamerCanUseSafeSSL();
    log(QString::asprintf("Vivurizi support SSL auto negotiation: %d", int(safeSSL)));
    if (setupStopped()) return -1;

    int code = transport::kRelayUnreachable;
    // Forbidden and already-connected answers wait 2n−1 seconds (1, 3, 5 …). Other unlisted
    // failures wait 50 ms. Certificate, proxy-authentication, text-handshake and other-status
    // codes return at once. A stop or aborted wait ends the loop with the last code.
    for (int n = 1; n <= kRelayAttempts; ++n) {
        // TLS is initialised again before every TLS attempt.
        if (withSSL) RelaySetup::SSLInit();
        Attempt attempt = relayAttempt(proxy, withSSL, safeSSL);
        code = attempt.code;
        lastRelaySetupCode_ = code;
        // A positive code is the socket descriptor. The certificate state is published under
        // streamLock_ before the socket is adopted.
        if (code > 0) {
            relayUseSSLTunnel_ = attempt.tunnel;
            {
                std::lock_guard lock(streamLock_);
                streamerCertificate_ = attempt.streamerCertificate;
                streamerPinMatched_ = attempt.streamerPinMatched;
                resolvedPinId_ = attempt.pinId;
            }
            const int sock = adoptStreamSocket(std::move(attempt.socket));
            return sock > 0 ? sock : -1;
        }
        switch (code) {
        case transport::kPinnedStreamerRefused:
        case transport::kTunnelCertificateChanged: {
            // The streamer showed another certificate than the pinned one: no
            // retry will change that, and nothing falls back to plain TCP.
            std::lock_guard lock(streamLock_);
            presentedCertificate_ = attempt.presentedCertificate;
            resolvedPinId_ = attempt.pinId;
            return code;
        }
        case transport::kProxyAuthenticationRequired:
        case transport::kTextHandshakeFailed:
        case transport::kRelayOtherStatus:
            return code;
        case transport::kRelayForbidden:
        case transport::kRelayAlreadyConnected: {
            const int seconds = 2 * n - 1;
            log(QString::asprintf("Connection: relay conn failed cause err:%d,(403,404)received, retry#%d after %ds",
                                  code, n, seconds));
            if (!waitUnlessAborted(seconds * 1000) || setupStopped()) return code;
            break;
        }
        default:
            if (!waitUnlessAborted(50) || setupStopped()) return code;
            break;
        }
        if (setupStopped()) break;
    }
    return code;
}

veskCloudLiteConnection::Attempt veskCloudLiteConnection::relayAttempt(const RelayProxy& proxy, bool withSSL,
                                                                         bool safeSSL) {
    Attempt out;
    const ConnectionRecord& r = currentRecord();
    // Declared in this order so that the socket is unregistered before
    // either owner frees it.
    RelaySetup setup;
    std::unique_ptr<SecureSocket> sock;
    struct Unregister {
        // Its destructor runs on every return and when an exception leaves the try block.
        veskCloudLiteConnection* connection;
        ~Unregister() { connection->unregisterSetupSocket(); }
    } unregister{this};

    try {
        setup.setStreamerId(streamerPinId());
        setup.setAbortFlag(&abortFlag());
        if (setupStopped()) {
            out.code = transport::kRelayUnreachable;
            return out;
        }
        const QString host = proxy.useProxy ? proxy.server : r.address;
        const int port = proxy.useProxy ? proxy.port : r.port;
        // Connects to the proxy when one is used, otherwise straight to the streamer's address.
        const int fd = connectInterruptible(host, port, RelaySetup::kConnectSeconds);
        if (fd < 0) {
            if (proxy.useProxy)
                log(QStringLiteral("Connection: proxy %1:%2 not reachable").arg(host).arg(port));
            out.code = proxy.useProxy ? transport::kProxyUnreachable : transport::kRelayUnreachable;
            return out;
        }
        const int one = 1;
        const int sendBuffer = 65536;
        // A failed socket option is only logged; the attempt goes on.
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
            log(QString::asprintf("fail to set no delay socket option for relay socket %d", fd));
        sock = std::make_unique<SecureSocket>(fd);
        // Registration is refused once setup has stopped, and sock's destructor then frees the
        // socket.
        if (!registerSetupSocket(sock.get())) {
            out.code = transport::kRelayUnreachable;
            return out;
        }

        if (proxy.useProxy) {
            // Through the proxy to the streamer's address. A request for proxy authentication is
            // reported separately so the caller stops retrying; any other non-positive answer
            // counts as unreachable and is retried.
            const int answer =
                RelaySetup::SingleStreamSetupProxy(*sock, r.address, r.port, proxy.user, proxy.password);
            if (answer <= 0) {
                out.code = answer == transport::ProxyTunnel::kAuthenticationRequired ? transport::kProxyAuthenticationRequired
                                                                          : transport::kRelayUnreachable;
                return out;
            }
        }

        // The registered pointer stays valid because moving the unique_ptr keeps the same
        // SecureSocket object.
        setup.adoptSocket(std::move(sock), r.address, r.port, useLanConnMode(), safeSSL);
        // The steps run in order: TLS when withSSL is set, the relay stream with the record's key
        // (empty when it has none), then the TLS tunnel when setup chose one. The first nonzero
        // code stops the chain.
        int code = withSSL ? setup.SingleStreamCreateSSL() : 0;
        if (code == 0) code = setup.SingleStreamCreateRelayStream(r.key.value_or(QString()));
        if (code == 0 && setup.useSSLTunnel()) code = setup.SingleStreamCreateSSLTunnel();
        if (code != 0) {
            out.code = code;
            // On failure the presented certificate and pin id are kept for the certificate prompt.
            out.presentedCertificate = setup.presentedCertificate();
            out.pinId = setup.pinId();
            return out;
        }
        out.tunnel = setup.useSSLTunnel();
        out.streamerCertificate = setup.streamerCertificate();
        out.streamerPinMatched = setup.streamerPinMatched();
        out.pinId = setup.pinId();
        out.socket = setup.takeSocket();
        // The taken socket's descriptor becomes the code; a missing socket counts as unreachable.
        out.code = out.socket ? out.socket->fd() : transport::kRelayUnreachable;
    } catch (const std::exception& e) {
        log(QStringLiteral("-[veskCloudLiteConnection] %1\n%2").arg(QString::fromLocal8Bit(e.what()), "relayStreamSetup"));
        // Any exception resets the result to kSetupPlatformException, which the retry loop handles
        // with its 50 ms default.
        out = {};
        out.code = transport::kSetupPlatformException;
    } catch (...) {
        log(QStringLiteral("-[veskCloudLiteConnection] unknown exception\nrelayStreamSetup"));
        out = {};
        out.code = transport::kSetupPlatformException;
    }
    return out;
}

int veskCloudLiteConnection::adoptStreamSocket(std::unique_ptr<SecureSocket> socket) {
    // A stop that came during setup drops the finished socket rather than adopting it.
    if (!socket || setupStopped()) return -1;
    const int fd = socket->fd();
    // The one socket carries the authentication now and, through the
    // multiplexer, every session channel later.
    auto mux = std::make_shared<veskSingleStream>(&owner_);
    mux->adoptSocket(std::move(socket));
    if (!setStreams(std::make_shared<transport::MuxChannelSet>(std::move(mux)))) return -1;
    return fd;
}

bool veskCloudLiteConnection::registerSetupSocket(SecureSocket* socket) {
    std::lock_guard lock(setupSocketLock_);
    // Refusing after a stop ensures interruptTransportSetup cannot miss a socket registered later.
    if (setupStopped()) return false;
    setupSocket_ = socket;
    return true;
}

void veskCloudLiteConnection::unregisterSetupSocket() {
    std::lock_guard lock(setupSocketLock_);
    setupSocket_ = nullptr;
}

void veskCloudLiteConnection::interruptTransportSetup() {
    std::lock_guard lock(setupSocketLock_);
    if (setupSocket_) setupSocket_->shutdown();
}

void veskCloudLiteConnection::releaseStream() {
    // Only a multiplexed set is dropped; the plain LAN path's channel sets are left to the base
    // class.
    if (dynamic_cast<transport::MuxChannelSet*>(streams().get())) setStreams(nullptr);
}

void veskCloudLiteConnection::authenClose() {
    // On one socket the authentication socket lives on as the session socket.
    if (!onSingleStream()) veskConnection::authenClose();
}

void veskCloudLiteConnection::commandAuthenClose() {
    releaseStream();
    veskConnection::commandAuthenClose();
}

void veskCloudLiteConnection::stopAuth() {
    releaseStream();
    veskConnection::stopAuth();
}

// ---- Handshake ------------------------------------------------------------------------

void veskCloudLiteConnection::authenSetFeatureMust(uint32_t* must, uint32_t* andOption) {
    if (must) *must = 0;
    // No feature is required; the cloud's optional set is offered.
    if (andOption) *andOption = kCloudOptionalFeatures;
}

int veskCloudLiteConnection::authenSendAndRecv(veskMsg& msg) {
    if (!onSingleStream()) return veskConnection::authenSendAndRecv(msg);
    const int sock = authenSocket();

    setStep(kStepAuthSend);
    const auto wire = msg.wire();
    // The outer header and the message's wire bytes are written as one buffer.
    std::vector<uint8_t> out(4 + wire.size());
    const auto header = outerHeader(uint16_t(wire.size()));
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(wire.begin(), wire.end(), out.begin() + 4);
    // A short write returns -2, as every failed receive below does.
    if (writeData(sock, out.data(), int(out.size()), kStreamAuth) != int(out.size())) {
        log(QString::asprintf("Connection: Authentication send Fail,authenSocket:%d\n", sock));
        return -2;
    }

    setStep(kStepAuthRecv);
    uint8_t outer[4] = {};
    // The reply is read in three parts: the outer header with its tag checked, the fixed-size
    // inner header, then a payload of the inner header's length.
    const int got = readData(sock, outer, 4, kStreamAuth);
    if (got != 4 || outer[0] != kOuterTag) {
        log(QString::asprintf("Connection: Authentication recv Fail with size = %d and header tag = %d\n", got,
                              int(outer[0])));
        return -2;
    }
    msg.clear();
    uint8_t inner[veskMsg::kHeaderSize] = {};
    const int innerGot = readData(sock, inner, int(sizeof inner), kStreamAuth);
    if (innerGot != int(sizeof inner)) {
        log(QString::asprintf("Connection: Authentication recv Fail with size = %d", innerGot));
        return -2;
    }
    handshake::WrappedHeader wrapped;
    const handshake::WrappedCheck check = handshake::checkWrappedReplyHeader(outer, inner, wrapped);
    const handshake::ReplyHeader& h = wrapped.inner;
    if (check == handshake::WrappedCheck::TooLong) {
        log(QString::asprintf("Connection: Authentication reply of %d bytes is longer than %d, refused",
                              int(h.length), int(veskMsg::kMaxPayload)));
        return -2;
    }
    // Whatever the outer size says beyond the inner message would be read
    // as multiplexer frames later: the two must agree.
    if (check != handshake::WrappedCheck::Ok) {
        log(QString::asprintf("Connection: Authentication reply's outer size %d does not match its inner message "
                              "of %d bytes, refused",
                              wrapped.outerSize, int(sizeof inner) + h.length));
        return -2;
    }
    // The inner header is copied into msg before the payload is read into msg.payload().
    std::copy(inner, inner + sizeof inner, msg.data());
    if (h.length > 0 && readData(sock, msg.payload(), h.length, kStreamAuth) != h.length) {
        log(QStringLiteral("Connection: Authentication recv fail with auth return data"));
        return -2;
    }
    return 0;
}

int veskCloudLiteConnection::authenCheck() {
    // Only sessionType 2 uses the file authentication.
    if (currentRecord().sessionType == 2) return authenCheckForFile();
    return veskConnection::authenCheck();
}

int veskCloudLiteConnection::authenCheckForFile() {
    const HostSnapshot& s = snapshot();
    FileAuthentication::Identity who;
    // Falls back to the account user when there is no display name, and to "Unknown" when the
    // computer name is empty.
    who.dispName = s.displayName.isEmpty() ? s.accountUser : s.displayName;
    who.deviceName = s.computerName.isEmpty() ? QStringLiteral("Unknown") : s.computerName;
    who.displayName = s.origDisplayName;
    who.uuid = s.clientInfo.value(QStringLiteral("UUID")).toString();
    who.qnid = s.accountUser;
    who.version = s.clientInfo.value(QStringLiteral("APPVERSION")).toString();

    // While the streamer answers pending, each round tells the windows, waits
    // kFilePermissionWaitMs and sends the request again. An aborted wait returns the pending
    // status.
    for (;;) {
        log(QStringLiteral("Connection: File Auth check"));
        veskMsg msg;
        if (!FileAuthentication::buildRequest(currentRecord(), who, msg)) {
            log(QStringLiteral("Connection: Authentication request too long"));
            return -3;
        }
        // Any nonzero exchange result, such as -2, ends the check with that value.
        if (const int ret = authenSendAndRecv(msg)) return ret;
        const handshake::JsonReply reply = handshake::readJsonReply(msg);
        if (reply.status == kFilePermissionPending) {
            waitForPermission();
            // No limit of its own: it ends when the streamer answers
            // otherwise, the exchange fails or the user stops.
            if (!waitUnlessAborted(kFilePermissionWaitMs)) return reply.status;
            continue;
        }
        if (reply.status != 0)
            log(QString::asprintf("Connection: File authentication check fail with reason = %d", int(reply.status)));
        // isFile64 is set from the reply even when the status is nonzero.
        isFile64 = FileAuthentication::isFile64(reply);
        return reply.status;
    }
}

LinkSecurity veskCloudLiteConnection::linkSecurity() const {
    LinkSecurity link;
    const int32_t step = connectionStep();
    // Before the authentication send, or once stopped, the default LinkSecurity is returned.
    if (step < kStepAuthSend || step == kStepStopped) return link;
    switch (transport_.load()) {
    case Transport::PlainLan: link.path = LinkSecurity::Path::PlainLan; return link;
    case Transport::LanTls: link.path = LinkSecurity::Path::LanTls; break;
    case Transport::Relay:
        // Relay without TLS is plain, with a tunnel it is the tunnel path, otherwise relay TLS.
        link.path = !relayUseSSL_.load()       ? LinkSecurity::Path::RelayPlain
                    : relayUseSSLTunnel_.load() ? LinkSecurity::Path::RelayTunnel
                                                : LinkSecurity::Path::RelayTls;
        break;
    }
    // The certificate hash and pin match are filled in only for end-to-end paths.
    if (link.endToEnd()) {
        std::lock_guard lock(streamLock_);
        link.certificateSha256 = streamerCertificate_;
        link.pinMatched = streamerPinMatched_;
    }
    return link;
}

bool veskCloudLiteConnection::showCertificatePrompt() {
    const int code = lastRelaySetupCode_.load();
    // Only the two certificate-refusal codes of the last relay setup lead to a prompt.
    if (code != transport::kPinnedStreamerRefused && code != transport::kTunnelCertificateChanged) return false;
    QByteArray presented;
    QString id;
    {
        std::lock_guard lock(streamLock_);
        presented = presentedCertificate_;
        id = resolvedPinId_;
    }
    // Without a certificate (the streamer no longer speaks TLS at all) there
    // is nothing the user could accept.
    if (presented.size() != 32 || !transport::StreamerPins::isValidId(id)) return false;
    // An empty pinned value is passed when no certificate is stored for the id.
    const QByteArray pinned = transport::StreamerPins::pinnedCertificate(id).value_or(QByteArray());
    return host().showCertificatePrompt(*this, sessionWindowDelegate(), id, pinned, presented);
}

void veskCloudLiteConnection::didEndCertificatePrompt(bool accepted) {
    if (accepted) {
        QByteArray presented;
        QString id;
        {
            std::lock_guard lock(streamLock_);
            presented = presentedCertificate_;
            id = resolvedPinId_;
        }
        // If the new certificate cannot be stored, a mapped -6 error is raised and the base is not
        // told of the answer.
        if (!transport::StreamerPins::acceptNewCertificate(id, presented)) {
            log(QStringLiteral("Connection: the new certificate of streamer %1 could not be stored").arg(id));
            raiseError(host().mapErrCode(-6, connectionStep()));
            return;
        }
        log(QStringLiteral("Connection: the user accepted the new certificate of streamer %1 (SHA-256 %2)")
                .arg(id, QString::fromLatin1(presented.toHex())));
    }
    // The base runs for both an accepted and a declined certificate.
    veskConnection::didEndCertificatePrompt(accepted);
}

bool veskCloudLiteConnection::showInputPassword(int withError) {
    // The prompt says the stored code was wrong only when there was one.
    return veskConnection::showInputPassword(currentRecord().password.isEmpty() ? -4 : withError);
}

} // namespace session
