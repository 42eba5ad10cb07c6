#pragma once
// The session connection made for every computer of the cloud list. It
// chooses one of three transports by the record:
//  - relay (device type 120): one socket through the relay service, TLS when
//    the relay port is 443 or the record's capability bit 0 is set,
//    optionally through the system's HTTP proxy and in tunnel mode;
//  - TLS on the LAN (capability bit 0): one TLS socket to the streamer;
//  - plain LAN: the direct connection of veskConnection, unchanged.
// On one socket the set-up hands the connection a channel set on the
// single-stream multiplexer (transport/MuxChannelSet.h): the handshake
// travels on the socket itself before the multiplexer starts, inside a
// 4-byte outer header (tag 0x20, 0, the inner size little-endian), and every
// session channel runs as one of its sub-streams. File sessions authenticate
// with their own request.
//
// Peer checks are the transport's: relays by the trust store plus the
// "RelayCAFile" CA file and their name; streamers by the certificate they
// showed the first time (pinned under the record's uid in hex, else under
// address:port). A failed LAN TLS handshake falls back to the plain
// connection only when the streamer has no pinned certificate.
//
// Create with std::make_shared, as the base class asks.

#include "session/RelayProxySource.h"
#include "session/veskConnection.h"
#include "transport/veskSingleStream.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace transport {
class SecureSocket;
}

namespace session {

class veskCloudLiteConnection : public veskConnection {
public:
    static constexpr uint32_t kCloudOptionalFeatures = 0x00222336;
    static constexpr int kRelayDeviceType = 120;
    static constexpr uint8_t kOuterTag = handshake::kWrappedReplyTag;
    static constexpr int kRelayAttempts = 3;
    static constexpr int kFilePermissionWaitMs = 3000;

    enum class Transport { PlainLan, LanTls, Relay };

    veskCloudLiteConnection();
    ~veskCloudLiteConnection() override;

    // The proxy look-up; defaults to RelayProxySource::shared(). Set before start.
    void setProxySource(RelayProxySource* source);

    // The transport a record asks for (before any fallback): the relay for
    // device type 120; on the LAN, TLS when capability bit 0 is set or the
    // streamer has a pinned certificate, else plain TCP.
    static Transport transportFor(const ConnectionRecord& record);
    static Transport lanTransportFor(const ConnectionRecord& record);
    // The name a LAN streamer's certificate is pinned under: its unique id
    // in hex, else "address:port".
    static QString lanPinId(const ConnectionRecord& record);
    // TLS through the relay: port 443 or capability bit 0.
    static bool relayUsesTls(const ConnectionRecord& record);
    // Whether the streamer's version lets the TLS set-up forbid SSLv3: a
    // Windows streamer (type 5) from 2.6.2.3, a Mac streamer (type 3) from 2.6.2.7.
    static bool streamerCanUseSafeSSL(const ConnectionRecord& record);
    // Both texts "a.b.c.d" (at least four parts, else NO); the first four
    // parts compared as integers from the left.
    static bool isNoLessThanVersion(const QString& version, const QString& compareTo);
    // The outer header for an inner message of innerSize bytes.
    static std::array<uint8_t, 4> outerHeader(uint16_t innerSize);

    // The transport of the current attempt (a failed LAN TLS handshake
    // without a pin turns it into PlainLan).
    Transport transport() const { return transport_.load(); }
    bool relayUseSSL() const { return relayUseSSL_.load(); }
    bool relayUseSSLTunnel() const { return relayUseSSLTunnel_.load(); }
    // The last relay set-up result (a socket or a code of RelaySetup.h) and,
    // after a refused certificate (-696, -795), the SHA-256 the streamer
    // showed, for a prompt that lets the user accept it.
    int lastRelaySetupCode() const { return lastRelaySetupCode_.load(); }
    QByteArray presentedCertificate() const;

    LinkSecurity linkSecurity() const override;
    void didEndCertificatePrompt(bool accepted) override;

    QString userInputPW;

protected:
    int connectionRecordCheck() override;
    int authenSetup() override;
    int authenCheck() override;
    void authenSetFeatureMust(uint32_t* must, uint32_t* andOption) override;
    int authenSendAndRecv(veskMsg& msg) override;
    void authenClose() override;
    void commandAuthenClose() override;
    void stopAuth() override;
    bool showInputPassword(int withError) override;
    bool showCertificatePrompt() override;
    // A relay set-up in progress is cut short.
    void interruptTransportSetup() override;

    // The file request, repeated while the streamer asks the client to wait.
    int authenCheckForFile();
    // The relay (or LAN TLS) socket with up to three attempts; its
    // descriptor (> 0) or a code of RelaySetup.h (-1: the user stopped).
    int relayStreamSetup();
    bool checkIfStreamerCanUseSafeSSL() const;

private:
    struct StreamOwner : transport::SingleStreamOwner {
        explicit StreamOwner(veskCloudLiteConnection& c) : connection(c) {}
        void raiseStreamError() override { connection.handleStreamError(); }
        bool enableLowerBW() const override { return connection.features_.enableLowerBW != 0; }
        bool enableMultiVideoStream() const override { return connection.enableMultiVideoStream_ != 0; }
        veskCloudLiteConnection& connection;
    };
    struct Attempt {
        int code = 0;
        std::unique_ptr<transport::SecureSocket> socket;
        bool tunnel = false;
        QByteArray presentedCertificate;
        QByteArray streamerCertificate;
        bool streamerPinMatched = false;
        QString pinId;
    };

    bool onSingleStream() const { return transport_.load() != Transport::PlainLan; }
    Attempt relayAttempt(const RelayProxy& proxy, bool withSSL, bool safeSSL);
    // Hands the set-up's socket to the connection as a channel set on the
    // multiplexer (the authentication first, the session channels later);
    // its descriptor, or -1 when the attempt was stopped meanwhile.
    int adoptStreamSocket(std::unique_ptr<transport::SecureSocket> socket);
    // The socket of a relay set-up in progress, for interruptTransportSetup().
    bool registerSetupSocket(transport::SecureSocket* socket);
    void unregisterSetupSocket();
    // The user stopped the attempt, or the connection is going away.
    bool setupStopped() const { return isAborted() || destroying_.load(); }
    // Drops the multiplexed channel set (stops it and closes its socket).
    void releaseStream();
    QString streamerPinId() const;

    StreamOwner owner_{*this};
    RelayProxySource* proxySource_;
    std::atomic<Transport> transport_{Transport::PlainLan};
    std::atomic<bool> relayUseSSL_{false};
    std::atomic<bool> relayUseSSLTunnel_{false};
    std::atomic<int> lastRelaySetupCode_{0};

    mutable std::mutex streamLock_;  // the certificates and pin id below
    QByteArray presentedCertificate_;
    // The streamer's certificate of this attempt and its pin id.
    QByteArray streamerCertificate_;
    bool streamerPinMatched_ = false;
    QString resolvedPinId_;

    std::mutex setupSocketLock_;
    transport::SecureSocket* setupSocket_ = nullptr;
    std::atomic<bool> destroying_{false};
};

} // namespace session
