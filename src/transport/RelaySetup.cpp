/*
 * Builds the one socket a single-stream session runs over, either to a relay server or to a
 * streamer on the LAN. SingleStreamSetupRelay clears all per-attempt state, then opens TCP
 * (directly, or to a proxy that tunnels onward) and hands the owned SecureSocket to setupSteps.
 * setupSteps runs TLS with the peer, then the HTTP request and 10-byte token handshake, then, only
 * if that step set useSSLTunnel_, the end-to-end TLS session with the streamer. Any failing step
 * tears the socket down, so a negative code never leaves a socket behind. The free
 * SingleStreamSetupRelay wraps one such object and hands the socket out only on success.
 */
#include "transport/RelaySetup.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/SharedExtensions.h"
#include "transport/ProxyTunnel.h"
#include "transport/SecureSocket.h"
#include "transport/StreamerPins.h"
#include "transport/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

namespace transport {

namespace {

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

// Each token is 9 characters; on the wire it takes kTokenSize (10) bytes, the tenth being the zero
// left by Token's initialiser, and isToken compares only the first 9.
constexpr char kZrcReady[] = "ZRC:Ready";
constexpr char kCstReady[] = "CST:Ready";
constexpr char kZrsReady[] = "ZRS:Ready";
constexpr char kZrcAck[] = "ZRC:Ackdy";
constexpr char kCsdReady[] = "CSD:Ready";
constexpr char kSsdReady[] = "SSD:Ready";

// The largest record TLS allows, header included.
constexpr int kMaxInnerRecord = int(kMaxTunnelRecord);

// The array is zeroed first and only kTokenSize - 1 bytes are copied, so the last byte is always
// 0; the source must hold at least 9 readable bytes.
struct Token {
    char bytes[RelaySetup::kTokenSize] = {};
    explicit Token(const char* text) { memcpy(bytes, text, RelaySetup::kTokenSize - 1); }
};

// A received token for a log line: printable characters only.
QString printable(const char* data, int size) {
    QString out;
    // Stops at the first zero byte or at size, and turns each byte outside printable ASCII into
    // '.', so a corrupt reply such as "SSD:R" followed by 0x01 logs as "SSD:R.".
    for (int i = 0; i < size && data[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        out += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar('.');
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// Whole seconds, truncated, and never below 1: with 1.9 s left the wait is 1 s, and a deadline
// already passed still gives the next send or receive a 1 s wait instead of 0 or a negative value.
int secondsLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(1, left));
}

} // namespace

// A null pointer gives the defaults: status Other and no tunnel offered.
RelayAnswer parseRelayAnswer(const char* data, size_t size) {
    RelayAnswer answer;
    if (!data) return answer;
    const std::string_view text(data, size);
    // Only the first 12 bytes decide the status; substr clamps, so a shorter answer such as
    // "HTTP/1.0" matches nothing and stays Other, as does "HTTP/1.1 200".
    const std::string_view status = text.substr(0, 12);
    if (status == "HTTP/1.0 403") answer.status = RelayAnswer::Status::Forbidden;
    else if (status == "HTTP/1.0 404") answer.status = RelayAnswer::Status::AlreadyConnected;
    else if (status == "HTTP/1.0 200") answer.status = RelayAnswer::Status::Ok;
    // Every "SST:" is tried in turn until one is followed, after any spaces, by "Ready": in
    // "SST:Busy SST:  Ready" the first fails and the second sets tunnelOffered.
    for (size_t at = text.find("SST:"); at != std::string_view::npos; at = text.find("SST:", at + 4)) {
        size_t i = at + 4;
        while (i < text.size() && text[i] == ' ') ++i;
        if (text.substr(i, 5) == "Ready") {
            answer.tunnelOffered = true;
            break;
        }
    }
    return answer;
}

// A null on either side is never a match; the tenth byte is ignored, so a received token need not
// end in zero.
bool isToken(const char* got, const char* token) {
    return got && token && memcmp(got, token, RelaySetup::kTokenSize - 1) == 0;
}

// Called again with more bytes each time: with fewer than 5 bytes it returns NeedMore with size 5,
// so the caller first reads the header.
TunnelRecordStep readTunnelRecord(std::span<const uint8_t> have) {
    TunnelRecordStep step;
    if (have.size() < kTunnelRecordHeaderSize) return step;
    step.type = have[0];
    // The body length is bytes 3 and 4 big-endian; the header 16 03 03 00 40 gives length 64.
    step.length = size_t(have[3]) << 8 | have[4];
    // Refused: a major version other than 3, an empty body, or a whole record beyond
    // kMaxTunnelRecord (5 + 16384 + 2048 = 18437 bytes); the reader then stops rather than waiting
    // for a length it will not take.
    if (have[1] != 3 || step.length == 0 || kTunnelRecordHeaderSize + step.length > kMaxTunnelRecord) {
        step.state = TunnelRecordStep::State::Bad;
        return step;
    }
    // For the 64-byte example, size is 69: with only the 5 header bytes the state stays NeedMore
    // (69 to have), and with 69 or more it is Complete.
    step.size = kTunnelRecordHeaderSize + step.length;
    if (have.size() >= step.size) step.state = TunnelRecordStep::State::Complete;
    return step;
}

RelaySetup::RelaySetup() = default;

// Closes the socket unless takeSocket has already moved it out.
RelaySetup::~RelaySetup() { SingleStreamDestroyRelayStream(); }

void RelaySetup::SSLInit() { TlsContext::SSLInit(); }

QString RelaySetup::base64encode(const QString& user, const QString& andPass) {
    return ProxyTunnel::base64encode(user, andPass);
}

int RelaySetup::SingleStreamSetupProxy(SecureSocket& sock, const QString& withIp, int withPort,
                                       const QString& withUser, const QString& withPass) {
    return ProxyTunnel::SingleStreamSetupProxy(sock, withIp, withPort, withUser, withPass);
}

// Returns the first address of the name that connects within kConnectSeconds; the socket stays
// non-blocking, with 60 s send and receive time-outs set.
int RelaySetup::SingleStreamConnectRelayServer(const QString& host, int withPort) {
    QString bare = host.trimmed();
    // A bracketed IPv6 literal such as "[::1]" becomes "::1", which getaddrinfo accepts.
    if (bare.startsWith('[') && bare.endsWith(']')) bare = bare.mid(1, bare.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const QByteArray name = bare.toUtf8();
    const QByteArray port = QByteArray::number(withPort);
    // A name with an embedded zero byte is refused, since getaddrinfo would read it only up to
    // that byte and resolve some other name.
    if (bare.isEmpty() || name.contains('\0') || withPort < 1 || withPort > 65535 ||
        getaddrinfo(name.constData(), port.constData(), &hints, &found) != 0 || !found) {
        logLine("cannot get address info");
        return -1;
    }
    // Every address of the name in turn, each with its own bounded connect.
    int connected = -1;
    for (addrinfo* ai = found; ai && connected < 0; ai = ai->ai_next) {
        // Non-blocking, so the connect below returns at once and its wait can be bounded by poll.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            logLine("cannot create socket for relay");
            continue;
        }
        const int one = 1;
        const int sendBuffer = 65536;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            logLine(QString("fail to set no delay socket option for relay socket %1").arg(fd));
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
            logLine(QString("fail to set no delay socket option for relay socket %1").arg(fd));
        // The results are not checked; a failure only leaves that socket without the 60 s limit.
        const timeval sixty{kReadSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sixty, sizeof sixty);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &sixty, sizeof sixty);
        // Peer closes never raise SIGPIPE: every send on this socket uses
        // MSG_NOSIGNAL (Linux has no per-socket switch for it).

        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; any other errno gives up on
        // this address and tries the next.
        if (errno != EINPROGRESS) {
            logLine(QString("fail connecting to relay server: %1:%2, errorno: %3").arg(bare).arg(withPort).arg(errno));
            ::close(fd);
            continue;
        }
        // Each address gets its own 5 s; the remaining time is recomputed on each pass so an EINTR
        // restart never extends it.
        const auto until = Clock::now() + std::chrono::seconds(kConnectSeconds);
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            ready = poll(&p, 1, static_cast<int>(left));
            if (ready >= 0 || errno != EINTR) break;
        }
        // 0 means the time ran out, a negative value a poll error; either way this address is
        // dropped.
        if (ready <= 0) {
            logLine(QString("fail on select when connecting to relay server %1").arg(fd));
            ::close(fd);
            continue;
        }
        int error = 0;
        socklen_t len = sizeof error;
        // Writability alone does not mean success: SO_ERROR holds the result of the asynchronous
        // connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            logLine(QString("fail connecting to relay server: %1:%2, errorno: %3").arg(bare).arg(withPort).arg(error));
            ::close(fd);
            continue;
        }
        connected = fd;
    }
    freeaddrinfo(found);
    return connected;
}

// Returns the socket's fd on success or a negative RelaySetupCode; every failure path leaves no
// socket open.
int RelaySetup::SingleStreamSetupRelay(const QString& address, int withPort, const QString& withKey, bool withSSL,
                                       bool withProxy, const QString& withProxyIp, int withProxyPort,
                                       const QString& withUser, const QString& withPass, bool withLanConnMode,
                                       bool useSafeSSL) {
    try {
        // Everything from an earlier attempt, including certificates and the tunnel flag, is
        // reset, so the getters only ever report this attempt.
        SingleStreamDestroyRelayStream();
        lanConnMode_ = withLanConnMode;
        useSafeSSL_ = useSafeSSL;
        useSSLTunnel_ = false;
        presentedCertificate_.clear();
        streamerCertificate_.clear();
        streamerPinMatched_ = false;
        peerHost_ = address;
        peerPort_ = withPort;

        if (withProxy) {
            const int fd = SingleStreamConnectRelayServer(withProxyIp, withProxyPort);
            // Through a proxy, the TCP connect goes to the proxy, and failing to reach it is told
            // apart from failing to reach the relay.
            if (fd < 0) return kProxyUnreachable;
            sock_ = std::make_unique<SecureSocket>(fd);
            stream_sock_ = fd;
            const int proxied = SingleStreamSetupProxy(*sock_, address, withPort, withUser, withPass);
            // A result of 0 or less from the proxy step is a failure; only the proxy's demand for
            // credentials keeps its own code, all others count as the relay being unreachable.
            if (proxied <= 0) {
                SingleStreamDestroyRelayStream();
                return proxied == ProxyTunnel::kAuthenticationRequired ? kProxyAuthenticationRequired
                                                                       : kRelayUnreachable;
            }
        } else {
            const int fd = SingleStreamConnectRelayServer(address, withPort);
            if (fd < 0) return kRelayUnreachable;
            sock_ = std::make_unique<SecureSocket>(fd);
            stream_sock_ = fd;
        }

        // The fd is returned only after all steps succeed; a step's code is returned after the
        // socket is torn down.
        const int code = setupSteps(withKey, withSSL);
        if (code != 0) {
            SingleStreamDestroyRelayStream();
            return code;
        }
        return stream_sock_;
    } catch (const std::exception& e) {
        logLine(QString("-[RelaySetup] %1\n%2").arg(QString::fromLocal8Bit(e.what()), "SingleStreamSetupRelay"));
    } catch (...) {
        logLine("-[RelaySetup] unknown exception\nSingleStreamSetupRelay");
    }
    // Reached only after an exception; whatever a step had set up is torn down and -1 returned.
    SingleStreamDestroyRelayStream();
    return kSetupPlatformException;
}

// The order matters: the relay step needs TLS already on the socket to accept tunnel mode, and
// sets useSSLTunnel_ which decides whether the tunnel step runs at all.
int RelaySetup::setupSteps(const QString& withKey, bool withSSL) {
    if (withSSL) {
        if (const int r = SingleStreamCreateSSL()) return r;
    }
    if (const int r = SingleStreamCreateRelayStream(withKey)) return r;
    if (useSSLTunnel_) {
        if (const int r = SingleStreamCreateSSLTunnel()) return r;
    }
    return 0;
}

// For tests; unlike the full set-up it leaves the certificate fields and the streamer id as they
// were.
void RelaySetup::adoptSocket(std::unique_ptr<SecureSocket> sock, const QString& peerHost, int peerPort,
                             bool lanConnMode, bool safeSSL) {
    SingleStreamDestroyRelayStream();
    sock_ = std::move(sock);
    stream_sock_ = sock_ ? sock_->fd() : -1;
    peerHost_ = peerHost;
    peerPort_ = peerPort;
    lanConnMode_ = lanConnMode;
    useSafeSSL_ = safeSSL;
    useSSLTunnel_ = false;
}

// After this the object no longer owns or closes the socket, though stream_sock() still returns
// its fd number.
std::unique_ptr<SecureSocket> RelaySetup::takeSocket() { return std::move(sock_); }

// Without a valid explicit id the pin follows the address, so the same streamer reached at another
// address or port gets a separate pin.
QString RelaySetup::pinId() const {
    if (StreamerPins::isValidId(streamerId_)) return streamerId_;
    return StreamerPins::idForAddress(peerHost_, peerPort_);
}

// A relay is checked by its host name; a LAN streamer has no name to check and is checked by its
// pinned certificate after the handshake instead.
int RelaySetup::SingleStreamCreateSSL() {
    if (!sock_) return kTlsSessionFailed;
    SSLInit();
    const TlsContext::Peer peer = lanConnMode_ ? TlsContext::Peer::Streamer : TlsContext::Peer::Relay;
    SSL_CTX* ctx = TlsContext::newClientContext(peer, useSafeSSL_);
    if (!ctx) {
        logLine("SSL_CTX new failed");
        return kTlsContextFailed;
    }
    SSL* ssl = SSL_new(ctx);
    BIO* bio = ssl ? TlsContext::newSocketBio(sock_->fd()) : nullptr;
    if (!ssl || !bio) {
        logLine("SSL new failed");
        // After SSL_set_bio the SSL owns the BIO, so the fail lambda frees only the SSL and the
        // context; on success neither is freed here, both go to the socket.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return kTlsSessionFailed;
    }
    SSL_set_bio(ssl, bio, bio);
    auto fail = [&](int code) {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return code;
    };
    if (!lanConnMode_ && !TlsContext::setExpectedHost(ssl, peerHost_)) {
        logLine("SSL new failed");
        logLine("TLS: the relay's name cannot be checked against its certificate");
        return fail(kTlsSessionFailed);
    }

    int sslError = 0;
    const int r = TlsContext::handshake(ssl, sock_->fd(), TlsContext::kHandshakeSeconds, &sslError);
    if (r != 1) {
        QString why;
        // A result of 0 with a want-read or want-write error is reported as the handshake's time
        // limit having run out; otherwise OpenSSL's queued errors are the reason.
        if (r == 0 && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE))
            why = QString("no answer within %1 s").arg(TlsContext::kHandshakeSeconds);
        else
            why = TlsContext::drainErrors();
        if (!lanConnMode_ && SSL_get_verify_result(ssl) != X509_V_OK)
            why += ", relay certificate: " + TlsContext::verifyResultText(ssl);
        logLine("SSL connect failed");
        logLine(QString("TLS: handshake with %1 failed (R=%2 E=%3): %4").arg(peerHost_).arg(r).arg(sslError).arg(why));
        // A pinned streamer returns -696 instead of -697, which callers must not answer with a
        // plain TCP retry.
        if (lanConnMode_ && StreamerPins::hasPin(pinId())) {
            // It has spoken TLS with us before: a failure now is no reason
            // to try it without TLS.
            logLine(QString("TLS: streamer %1 has a pinned certificate; refused, no fallback to plain TCP").arg(pinId()));
            return fail(kPinnedStreamerRefused);
        }
        return fail(kTlsHandshakeFailed);
    }

    if (lanConnMode_) {
        const QByteArray sha = TlsContext::peerCertificateSha256(ssl);
        const QString id = pinId();
        // On first use the certificate is pinned now; Match and FirstUse both continue, and
        // streamerPinMatched_ tells them apart for the caller.
        const StreamerPins::Verdict verdict = StreamerPins::checkAndPin(id, sha);
        switch (verdict) {
        case StreamerPins::Verdict::FirstUse:
        case StreamerPins::Verdict::Match:
            streamerCertificate_ = sha;
            streamerPinMatched_ = verdict == StreamerPins::Verdict::Match;
            break;
        case StreamerPins::Verdict::Changed:
            // Changed and Failed keep the shown certificate in presentedCertificate_ so the user
            // can accept it, and the TLS session is discarded.
            presentedCertificate_ = sha;
            logLine(QString("SSL connect failed: streamer %1 shows another certificate than before (SHA-256 %2); "
                            "refused until the user accepts it")
                        .arg(id, QString::fromLatin1(sha.toHex())));
            return fail(kPinnedStreamerRefused);
        case StreamerPins::Verdict::Failed:
            presentedCertificate_ = sha;
            logLine(QString("SSL connect failed: the certificate of streamer %1 cannot be checked").arg(id));
            return fail(kPinnedStreamerRefused);
        }
    }
    sock_->attachTls(ssl, ctx);
    logLine("SSL connect ok");
    logLine(QString("TLS: %1 with %2").arg(QString::fromLatin1(SSL_get_version(ssl)), peerHost_));
    return 0;
}

// On the LAN the HTTP request is skipped and the token handshake starts at once; through a relay
// the request must come back "HTTP/1.0 200" first.
int RelaySetup::SingleStreamCreateRelayStream(const QString& withKey) {
    if (!sock_) return kTextHandshakeFailed;
    const int fd = sock_->fd();
    bool tunnel = false;
    if (!lanConnMode_) {
        // The key is a secret: it goes on the wire percent-encoded and nowhere else.
        QByteArray request = "GET /api/zrc_connect.json?zrc_key=" + platform::encodedUrlString(withKey).toLatin1() +
                             " HTTP/1.0\r\n\r\n";
        // A request of kRequestBufferSize bytes or more is not sent at all, and a partial send
        // counts as a failure.
        const bool sent = request.size() < kRequestBufferSize &&
                          sock_->send(request.constData(), static_cast<int>(request.size()), kReadSeconds) ==
                              request.size();
        // The request holds the key, so it is wiped whether or not it was sent.
        OPENSSL_cleanse(request.data(), static_cast<size_t>(request.size()));
        if (!sent) {
            logLine("SingleStreamCreateRelayStream:Relay Request error");
            return kRelayRequestFailed;
        }
        char answer[kAnswerBufferSize];
        const int n = ProxyTunnel::readAnswerHead(*sock_, answer, kAnswerBufferSize, kReadSeconds);
        // 0 means no answer head was read; a negative count means it did not fit in the buffer.
        if (n <= 0) {
            logLine(QString("SingleStreamCreateRelayStream:Relay Response error, ret is %1").arg(n));
            if (n < 0)
                logLine(QString("SingleStreamCreateRelayStream: answer longer than %1 bytes, refused")
                            .arg(kAnswerBufferSize - 1));
            return kRelayRequestFailed;
        }
        const RelayAnswer parsed = parseRelayAnswer(answer, static_cast<size_t>(n));
        switch (parsed.status) {
        case RelayAnswer::Status::Forbidden:
            logLine("SingleStreamCreateRelayStream:Create Relay stream fail[403]!");
            return kRelayForbidden;
        case RelayAnswer::Status::AlreadyConnected:
            logLine("SingleStreamCreateRelayStream:Create Relay stream already connected[404]!");
            return kRelayAlreadyConnected;
        case RelayAnswer::Status::Other:
            logLine("SingleStreamCreateRelayStream:Create Relay stream fail[200]!");
            return kRelayOtherStatus;
        case RelayAnswer::Status::Ok:
            break;
        }
        if (parsed.tunnelOffered && !sock_->hasTls())
            logLine("SingleStreamCreateRelayStream: tunnel mode offered on a connection without TLS, declined");
        // Tunnel mode is only taken when the relay session itself has TLS, since the inner
        // session's records travel inside it.
        tunnel = parsed.tunnelOffered && sock_->hasTls();
    }
    useSSLTunnel_ = tunnel;
    if (tunnel) logLine(QString("SingleStreamCreateRelayStream: SOCKET(%1) peer support tunnel").arg(fd));

    // The first token tells the peer which mode follows: the tunnel token when tunnel mode was
    // taken, else the plain one.
    const Token ready(tunnel ? kCstReady : kZrcReady);
    if (sock_->send(ready.bytes, kTokenSize, kReadSeconds) != kTokenSize) {
        logLine(QString("SingleStreamCreateRelayStream:Send ZRC/CST Ready error, useSSLTunnel:%1?").arg(tunnel ? 1 : 0));
        return kTextHandshakeFailed;
    }
    char got[kTokenSize];
    if (sock_->receive(got, kTokenSize, kReadSeconds) != kTokenSize) {
        logLine("SingleStreamCreateRelayStream:Received ZRS Ready error");
        return kTextHandshakeFailed;
    }
    // Any other token is a heartbeat: it is echoed back unchanged and the next token read, each
    // read waiting up to 60 s; the abort flag is checked on every round.
    while (!isToken(got, kZrsReady)) {
        if (userAborted()) {
            logLine("Connection: Terminal single stream,cause user exit");
            return kTextHandshakeFailed;
        }
        logLine("SingleStreamCreateRelayStream:Received HeartBeat, send back to ZRS");
        const int echoed = sock_->send(got, kTokenSize, kReadSeconds);
        if (echoed != kTokenSize) {
            logLine(QString("SingleStreamCreateRelayStream:Send HeartBeat to ZRC error, ret is %1").arg(echoed));
            return kTextHandshakeFailed;
        }
        logLine("SingleStreamCreateRelayStream:Send HeartBeat back to ZRS OK, Enter remote session");
        if (sock_->receive(got, kTokenSize, kReadSeconds) != kTokenSize) {
            logLine("SingleStreamCreateRelayStream:Received ZRS Ready error");
            return kTextHandshakeFailed;
        }
    }
    logLine("SingleStreamCreateRelayStream:Received ZRS ready message");
    // A LAN streamer expects no acknowledgement; only the relay gets one.
    if (lanConnMode_) return 0;

    logLine("Start to send ZRC ACK");
    const Token ack(kZrcAck);
    const int acked = sock_->send(ack.bytes, kTokenSize, kReadSeconds);
    if (acked != kTokenSize) {
        logLine(QString("SingleStreamCreateRelayStream:Send ZRC:Ackdy error, ret is %1").arg(acked));
        return kTextHandshakeFailed;
    }
    logLine("Send ZRC ACK ok, enter remote session");
    return 0;
}

// Runs a second TLS session with the streamer whose records are carried inside the relay's TLS
// session, then moves that session onto the raw socket.
int RelaySetup::SingleStreamCreateSSLTunnel() {
    if (!sock_ || !sock_->hasTls()) return kTunnelContextFailed;
    SSL_CTX* ctx = TlsContext::newClientContext(TlsContext::Peer::TunnelStreamer, useSafeSSL_);
    if (!ctx) {
        logLine("SSL_CTX(tunnel mode) new failed");
        return kTunnelContextFailed;
    }
    SSL* ssl = SSL_new(ctx);
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    // Each half of the pair buffers twice the largest record, so one whole record always fits when
    // written to the outer half.
    if (!ssl || BIO_new_bio_pair(&inner, 2 * kMaxInnerRecord, &outer, 2 * kMaxInnerRecord) != 1) {
        logLine("SSL(tunnel mode) new failed");
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return kTunnelSessionFailed;
    }
    // The end-to-end session reads and writes the pair's inner half; its
    // records are carried through the relay session from the outer half.
    SSL_set_bio(ssl, inner, inner);
    // Needed because the handshake is driven by SSL_do_handshake, which must know this end is the
    // client.
    SSL_set_connect_state(ssl);
    auto fail = [&](int code) {
        SSL_free(ssl);
        BIO_free(outer);
        SSL_CTX_free(ctx);
        return code;
    };

    if (userAborted()) {
        logLine("Connection: Terminal single stream,cause user exit");
        return fail(kTunnelContextFailed);
    }
    // The streamer's certificate is pinned by its id; peerHost_ names the relay here, so an
    // address-based pin id would be the wrong one.
    if (!StreamerPins::isValidId(streamerId_)) {
        // Behind a relay the address names the relay, not the streamer.
        logLine("SSL(tunnel mode) connect error: no streamer id to check its certificate against");
        return fail(kTunnelHandshakeFailed);
    }

    // One deadline for the whole handshake; every send and receive below waits only for the
    // seconds left of it.
    const auto until = Clock::now() + std::chrono::seconds(TlsContext::kHandshakeSeconds);
    std::vector<char> record(kMaxInnerRecord);
    int r = 0;
    int sslError = 0;
    for (;;) {
        r = SSL_do_handshake(ssl);
        sslError = r == 1 ? 0 : SSL_get_error(ssl, r);
        // Whatever the session wrote goes out through the relay session.
        bool sendFailed = false;
        // The outer half is drained in chunks of up to one record size, each sent through the
        // relay session before anything is read.
        while (!sendFailed && BIO_ctrl_pending(outer) > 0) {
            const int n = BIO_read(outer, record.data(), static_cast<int>(record.size()));
            if (n <= 0) break;
            sendFailed = sock_->send(record.data(), n, secondsLeft(until)) != n;
        }
        if (sendFailed) {
            sslError = SSL_ERROR_SYSCALL;
            r = -1;
            break;
        }
        if (r == 1) break;
        // Want-write only means the pair was full, and it has just been drained, so the handshake
        // is simply resumed.
        if (sslError == SSL_ERROR_WANT_WRITE) continue;  // flushed above
        // Only a want-read leads to reading; success, other errors, the deadline or an abort end
        // the loop.
        if (sslError != SSL_ERROR_WANT_READ || Clock::now() >= until || userAborted()) break;
        // One whole record at a time, so that nothing past the streamer's
        // Finished is ever read from the relay session.
        // The header first, then the body it announces.
        size_t have = 0;
        // An empty span gives NeedMore with size 5, so the first receive reads the header; for the
        // 64-byte example the second then reads the 64 remaining bytes.
        TunnelRecordStep step = readTunnelRecord({});
        while (step.state == TunnelRecordStep::State::NeedMore) {
            const int want = static_cast<int>(step.size - have);
            // A short or failed receive leaves the step at NeedMore, which is reported below as a
            // system error.
            if (sock_->receive(record.data() + have, want, secondsLeft(until)) != want) break;
            have = step.size;
            step = readTunnelRecord({reinterpret_cast<const uint8_t*>(record.data()), have});
        }
        if (step.state == TunnelRecordStep::State::Bad) {
            logLine(QString("SSL(tunnel mode) bad record from the streamer (type %1, length %2)")
                        .arg(step.type)
                        .arg(step.length));
            sslError = SSL_ERROR_SSL;
            break;
        }
        const int size = static_cast<int>(step.size);
        // The whole record goes into the outer half in one write, where the session reads it on
        // its next handshake call.
        if (step.state != TunnelRecordStep::State::Complete || BIO_write(outer, record.data(), size) != size) {
            sslError = SSL_ERROR_SYSCALL;
            break;
        }
    }
    // Any failure frees the inner session and both BIO halves through fail; the relay session on
    // the socket is left as it was.
    if (r != 1) {
        logLine(QString("SSL(tunnel mode) connect error,R=%1 E=%2").arg(r).arg(sslError));
        if (sslError == SSL_ERROR_SSL) logLine("TLS(tunnel mode): " + TlsContext::drainErrors());
        return fail(kTunnelHandshakeFailed);
    }

    // Same rules as the LAN pin check: first use or a match continues; a changed or uncheckable
    // certificate is kept for the user and the connection refused.
    const QByteArray sha = TlsContext::peerCertificateSha256(ssl);
    const StreamerPins::Verdict verdict = StreamerPins::checkAndPin(streamerId_, sha);
    if (verdict == StreamerPins::Verdict::FirstUse || verdict == StreamerPins::Verdict::Match) {
        streamerCertificate_ = sha;
        streamerPinMatched_ = verdict == StreamerPins::Verdict::Match;
    }
    if (verdict == StreamerPins::Verdict::Changed || verdict == StreamerPins::Verdict::Failed) {
        presentedCertificate_ = sha;
        logLine(QString("SSL(tunnel mode) connect error: streamer %1 %2 (SHA-256 %3); refused until the user accepts it")
                    .arg(streamerId_,
                         verdict == StreamerPins::Verdict::Changed ? "shows another certificate than before"
                                                                   : "has a certificate that cannot be checked",
                         QString::fromLatin1(sha.toHex())));
        return fail(kTunnelCertificateChanged);
    }

    // Switch-over: from here the end-to-end session runs on the raw socket.
    // Nothing may be left over in either session, or the byte streams of the
    // two ends would no longer line up.
    SSL* relaySsl = sock_->currentSsl();
    // Each end must switch at the same byte; a record already read but not yet consumed by either
    // session would be lost or misread after the switch.
    if (BIO_ctrl_pending(inner) > 0 || SSL_has_pending(ssl) || SSL_pending(relaySsl) > 0 || SSL_has_pending(relaySsl)) {
        logLine("SSL(tunnel mode) switch-over failed: bytes left in a session");
        return fail(kTunnelSwitchFailed);
    }
    BIO* raw = TlsContext::newSocketBio(sock_->fd());
    if (!raw) {
        logLine("SSL(tunnel mode) switch-over failed");
        return fail(kTunnelSwitchFailed);
    }
    // Ownership now: ssl and ctx go to the socket, and the fail lambda is no longer used, since it
    // would free them a second time.
    SSL_set_bio(ssl, raw, raw);  // frees the inner half
    // The outer half belongs to no SSL, so it is freed here.
    BIO_free(outer);
    outer = nullptr;
    sock_->attachTunnelTls(ssl, ctx);
    logLine("SSL(tunnel mode) connect ok");
    logLine(QString("TLS(tunnel mode): %1 with streamer %2").arg(QString::fromLatin1(SSL_get_version(ssl)), streamerId_));

    // The first exchange over the moved session confirms that both ends switched at the same
    // point.
    const Token csd(kCsdReady);
    if (sock_->send(csd.bytes, kTokenSize, kReadSeconds) != kTokenSize) {
        logLine("SSL(tunnel mode) handshake send failed");
        return kTunnelSwitchFailed;
    }
    // Zeroed so the log line has no stale bytes when the receive falls short.
    char got[kTokenSize] = {};
    // A wrong token and a short read both fail here; the socket is not closed in this step, but
    // its caller tears it down.
    if (sock_->receive(got, kTokenSize, kReadSeconds) != kTokenSize || !isToken(got, kSsdReady)) {
        logLine(QString("SSL(tunnel mode) handshake response error, buf is %1").arg(printable(got, kTokenSize)));
        return kTunnelSwitchFailed;
    }
    logLine("SSL(tunnel mode) handshake with streamer ok");
    return 0;
}

// Safe to call again: with no socket it only resets stream_sock_ to -1.
void RelaySetup::SingleStreamDestroyRelayStream() {
    if (sock_) {
        sock_->close();
        sock_.reset();
    }
    stream_sock_ = -1;
}

// Certificate fields are copied out for every result, so a caller sees the presented certificate
// after -696 or -795.
RelaySetupResult SingleStreamSetupRelay(const QString& address, int withPort, const QString& withKey, bool withSSL,
                                        bool withProxy, const QString& withProxyIp, int withProxyPort,
                                        const QString& withUser, const QString& withPass, bool withLanConnMode,
                                        bool useSafeSSL, const RelaySetupExtras& extras) {
    RelaySetup setup;
    setup.setStreamerId(extras.streamerId);
    setup.setAbortFlag(extras.aborted);
    RelaySetupResult result;
    result.code = setup.SingleStreamSetupRelay(address, withPort, withKey, withSSL, withProxy, withProxyIp,
                                               withProxyPort, withUser, withPass, withLanConnMode, useSafeSSL);
    result.useSSLTunnel = setup.useSSLTunnel();
    result.presentedCertificate = setup.presentedCertificate();
    result.streamerCertificate = setup.streamerCertificate();
    result.streamerPinMatched = setup.streamerPinMatched();
    // Only a positive code moves the socket out; otherwise the local object's destructor closes
    // whatever is left.
    if (result.code > 0) result.socket = setup.takeSocket();
    return result;
}

} // namespace transport
