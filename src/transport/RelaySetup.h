#pragma once
// Turns an address into the one socket a single-stream session runs over:
//  - a relay server of the cloud (optionally through an HTTP proxy): TLS with
//    the relay, a small HTTP request proving the relay key, then the text
//    handshake until the streamer has joined;
//  - a streamer on the LAN that speaks TLS: the same text handshake, no HTTP;
//  - tunnel mode, offered by the relay: an end-to-end TLS 1.2 session with the
//    streamer, negotiated inside the relay session and then continued on the
//    raw socket (see tools/relay/README.md for the exchange).
//
// The result is a SecureSocket that the multiplexer adopts. All transfers of
// the set-up go through that socket with per-wait time-outs; the connect
// (5 s) and each TLS handshake (15 s) are bounded as a whole. Keys, proxy
// credentials and the authorization value never reach the log.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace transport {

class SecureSocket;

// Results of the set-up (a positive result is the socket).
enum RelaySetupCode : int {
    kSetupPlatformException = -1,
    kRelayAlreadyConnected = -495,  // "HTTP/1.0 404"
    kRelayOtherStatus = -496,
    kTextHandshakeFailed = -497,
    kRelayForbidden = -498,         // "HTTP/1.0 403"
    kRelayUnreachable = -499,       // relay or proxy not reachable, or the proxy refused
    kRelayRequestFailed = -500,     // request not sent, or answer not read (or too long)
    kProxyAuthenticationRequired = -598,
    kProxyUnreachable = -599,
    // LAN TLS with a streamer whose certificate is pinned: another certificate,
    // or a failed handshake. Unlike -697 this must never fall back to plain TCP.
    kPinnedStreamerRefused = -696,
    kTlsHandshakeFailed = -697,
    kTlsSessionFailed = -698,
    kTlsContextFailed = -699,
    kTunnelCertificateChanged = -795,    // tunnel mode: not the pinned certificate
    kTunnelSwitchFailed = -796,
    kTunnelHandshakeFailed = -797,
    kTunnelSessionFailed = -798,
    kTunnelContextFailed = -799,         // also: the user aborted
};

// What the relay's answer head says. A pure function of the bytes, so that
// it can be fuzzed on its own.
struct RelayAnswer {
    enum class Status { Ok, Forbidden, AlreadyConnected, Other };
    Status status = Status::Other;
    bool tunnelOffered = false;  // a "SST:" followed, after any spaces, by "Ready"
};
RelayAnswer parseRelayAnswer(const char* data, size_t size);
// A 10-byte token compared on its first 9 bytes; got must hold 10 bytes.
bool isToken(const char* got, const char* token);

// Tunnel mode reads the streamer's TLS records from the relay session one
// whole record at a time, so that nothing past the streamer's Finished is
// ever taken from it. A record is a 5-byte header (type, version major 3 and
// minor, body length big-endian) and a body of 1 byte up to the largest TLS
// record (with its expansion).
inline constexpr size_t kTunnelRecordHeaderSize = 5;
inline constexpr size_t kMaxTunnelRecord = kTunnelRecordHeaderSize + 16384 + 2048;
struct TunnelRecordStep {
    enum class State { NeedMore, Complete, Bad };
    State state = State::NeedMore;
    // NeedMore: the bytes of the record needed before it can go on (the
    // header, then the whole record); Complete: the record's size.
    size_t size = kTunnelRecordHeaderSize;
    uint8_t type = 0;   // from the header, once it is there
    size_t length = 0;  // the body length the header gives
};
// What the first bytes of a record say: the bytes still to read, the whole
// record (bytes after it belong to the next one), or a header to refuse. A
// pure function of the bytes, so that it can be fuzzed on its own.
TunnelRecordStep readTunnelRecord(std::span<const uint8_t> have);

class RelaySetup {
public:
    static constexpr int kTokenSize = 10;
    static constexpr int kAnswerBufferSize = 1224;
    static constexpr int kRequestBufferSize = 4096;  // the relay key percent-encoded included
    static constexpr int kConnectSeconds = 5;
    static constexpr int kReadSeconds = 60;

    RelaySetup();
    ~RelaySetup();
    RelaySetup(const RelaySetup&) = delete;
    RelaySetup& operator=(const RelaySetup&) = delete;

    // Who the streamer is, for its certificate pin (StreamerPins); empty
    // gives "address:port".
    void setStreamerId(const QString& id) { streamerId_ = id; }
    // Checked before the tunnel handshake; may be set from another thread.
    void setAbortFlag(const std::atomic<bool>* flag) { aborted_ = flag; }

    // The whole set-up; returns the socket (> 0) or a RelaySetupCode.
    int SingleStreamSetupRelay(const QString& address, int withPort, const QString& withKey, bool withSSL,
                               bool withProxy, const QString& withProxyIp, int withProxyPort, const QString& withUser,
                               const QString& withPass, bool withLanConnMode, bool useSafeSSL);

    // A connected TCP socket to host:port (non-blocking), or -1.
    static int SingleStreamConnectRelayServer(const QString& host, int withPort);
    static int SingleStreamConnectRelayServer_mod(const QString& host, int withPort) {
        return SingleStreamConnectRelayServer(host, withPort);
    }
    // See ProxyTunnel::SingleStreamSetupProxy.
    static int SingleStreamSetupProxy(SecureSocket& sock, const QString& withIp, int withPort,
                                      const QString& withUser, const QString& withPass);
    static QString base64encode(const QString& user, const QString& andPass);
    static void SSLInit();

    // The steps on this object's socket; each returns 0 or a RelaySetupCode.
    int SingleStreamCreateSSL();
    int SingleStreamCreateRelayStream(const QString& withKey);
    int SingleStreamCreateSSLTunnel();
    // Closes the socket and tears its TLS sessions down; stream_sock becomes -1.
    void SingleStreamDestroyRelayStream();

    // The set-up's socket, for the multiplexer (nullptr after a failure).
    std::unique_ptr<SecureSocket> takeSocket();
    SecureSocket* socket() const { return sock_.get(); }
    int stream_sock() const { return stream_sock_; }
    bool useSSLTunnel() const { return useSSLTunnel_; }
    bool lanConnMode() const { return lanConnMode_; }
    bool useSafeSSL() const { return useSafeSSL_; }
    // After -696 or -795: the SHA-256 the streamer showed (when it showed one),
    // for StreamerPins::acceptNewCertificate.
    const QByteArray& presentedCertificate() const { return presentedCertificate_; }
    // After a TLS session with the streamer (LAN TLS or tunnel mode): the
    // SHA-256 of its certificate, and whether it matched a pin from an
    // earlier session (false: pinned now, on first use).
    const QByteArray& streamerCertificate() const { return streamerCertificate_; }
    bool streamerPinMatched() const { return streamerPinMatched_; }
    // The streamer's pin id: its unique id, else "address:port".
    QString pinId() const;

    // For tests of the single steps: adopt an already connected socket.
    void adoptSocket(std::unique_ptr<SecureSocket> sock, const QString& peerHost, int peerPort, bool lanConnMode,
                     bool safeSSL);

private:
    int setupSteps(const QString& withKey, bool withSSL);
    bool userAborted() const { return aborted_ && aborted_->load(); }

    std::unique_ptr<SecureSocket> sock_;
    int stream_sock_ = -1;
    QString peerHost_;  // the relay's (or streamer's) address, for the host check and the pin id
    int peerPort_ = 0;
    QString streamerId_;
    const std::atomic<bool>* aborted_ = nullptr;
    bool useSSLTunnel_ = false;
    bool lanConnMode_ = false;
    bool useSafeSSL_ = false;
    QByteArray presentedCertificate_;
    QByteArray streamerCertificate_;
    bool streamerPinMatched_ = false;
};

// One set-up from start to end, for callers that want the socket object.
struct RelaySetupResult {
    int code = kRelayUnreachable;  // > 0: the socket
    std::unique_ptr<SecureSocket> socket;
    bool useSSLTunnel = false;
    QByteArray presentedCertificate;  // after -696 / -795
    QByteArray streamerCertificate;   // after a TLS session with the streamer
    bool streamerPinMatched = false;
};
struct RelaySetupExtras {
    QString streamerId;
    const std::atomic<bool>* aborted = nullptr;
};
RelaySetupResult SingleStreamSetupRelay(const QString& address, int withPort, const QString& withKey, bool withSSL,
                                        bool withProxy, const QString& withProxyIp, int withProxyPort,
                                        const QString& withUser, const QString& withPass, bool withLanConnMode,
                                        bool useSafeSSL, const RelaySetupExtras& extras = {});

} // namespace transport
