// TLS with real peers (openssl s_server on 127.0.0.1) and throw-away
// certificates: the relay's chain and name are checked, streamers are pinned
// on first use, old protocol versions are refused, handshakes are bounded.
#include "transport/RelaySetup.h"
#include "transport/SecureSocket.h"
#include "transport/StreamerPins.h"
#include "transport/TlsContext.h"

#include "platform/Preferences.h"
#include "platform/XdgPaths.h"
#include "support/TestSupport.h"
#include "support/peers/OpenSslServer.h"
#include "support/peers/RelayPkiTest.h"
#include "support/peers/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFileInfo>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace transport;
using testpeers::CertFiles;
using testpeers::sha256OfPem;

namespace {

class TlsPeer : public ::testing::Test {
protected:
    // Built once and shared by every test in the suite; freshDir gives the PKI its own directory.
    static void SetUpTestSuite() {
        pki_ = new testpeers::TestPki(testsupport::freshDir("pki"));
        // Each relay certificate carries a single subject alternative name, so a host check passes
        // for one and fails for the other.
        relayByName_ = pki_->serverCert("relay-name", {"DNS:localhost"});
        relayByAddress_ = pki_->serverCert("relay-address", {"IP:127.0.0.1"});
        streamerA_ = pki_->selfSigned("streamer-a");
        streamerB_ = pki_->selfSigned("streamer-b");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Every test stops at once if the PKI could not make a certificate, printing its error.
    void SetUp() override {
        ASSERT_TRUE(relayByName_.ok() && relayByAddress_.ok() && streamerA_.ok() && streamerB_.ok())
            << pki_->error().toStdString();
        platform::Preferences::shared().setValue(TlsContext::kRelayCAFilePreference, pki_->ca().cert);
    }
    void TearDown() override { platform::Preferences::shared().remove(TlsContext::kRelayCAFilePreference); }

    // The port argument lets a new server take over the port of one that was stopped, as the
    // pinning test does. A failed start yields a null pointer and a recorded failure.
    std::unique_ptr<testpeers::PeerProcess> server(const CertFiles& cert, bool tls10Only = false, int port = 0) {
        QString error;
        auto p = testpeers::startOpenSslServer({cert, true, tls10Only, port}, &error);
        EXPECT_TRUE(p) << error.toStdString();
        return p;
    }

    // Connects to 127.0.0.1:port and runs the TLS step as the set-up would,
    // with host as the name the relay is known by.
    static int tlsStep(RelaySetup& setup, const QString& host, int port, bool lan, const QString& streamerId = {}) {
        const int fd = RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        if (fd < 0) return 0;
        // The SecureSocket wrapping fd is handed over to the setup.
        setup.adoptSocket(std::make_unique<SecureSocket>(fd), host, port, lan, true);
        setup.setStreamerId(streamerId);
        return setup.SingleStreamCreateSSL();
    }

    // s_server -rev answers each line reversed.
    static void expectReversedEcho(SecureSocket& sock) {
        // s_server -rev sends back the text reversed with the newline kept, so "checked peer\n"
        // returns as "reep dekcehc\n".
        const QByteArray line = "checked peer\n";
        // A full echo through the TLS socket proves the handshake left a working channel.
        ASSERT_EQ(sock.send(line.constData(), int(line.size()), 10), line.size());
        QByteArray back(line.size(), '\0');
        ASSERT_EQ(sock.receive(back.data(), int(back.size()), 10), back.size());
        EXPECT_EQ(back, QByteArray("reep dekcehc\n"));
    }

    static testpeers::TestPki* pki_;
    static CertFiles relayByName_, relayByAddress_, streamerA_, streamerB_;
};

testpeers::TestPki* TlsPeer::pki_ = nullptr;
CertFiles TlsPeer::relayByName_, TlsPeer::relayByAddress_, TlsPeer::streamerA_, TlsPeer::streamerB_;

TEST_F(TlsPeer, RelayCertificateMustChainToATrustedCaAndNameTheRelay) {
    // Both servers run at once on their own ports, so every case below reuses them.
    auto byName = server(relayByName_);
    auto byAddress = server(relayByAddress_);
    ASSERT_TRUE(byName && byAddress);
    const struct {
        const char* what;
        int port;
        QString host;
        bool trustTestCa;
        int expected;
    } cases[] = {
        {"name matches", byName->port(), "localhost", true, 0},
        {"name is not in the certificate", byName->port(), "relay.example.com", true, kTlsHandshakeFailed},
        {"address asked, only a name certified", byName->port(), "127.0.0.1", true, kTlsHandshakeFailed},
        {"address matches", byAddress->port(), "127.0.0.1", true, 0},
        {"address certified, name asked", byAddress->port(), "localhost", true, kTlsHandshakeFailed},
        {"CA not trusted", byName->port(), "localhost", false, kTlsHandshakeFailed},
    };
    for (const auto& c : cases) {
        // Removing the trusted CA affects every later case in this loop, which is why that row
        // comes last.
        if (!c.trustTestCa) platform::Preferences::shared().remove(TlsContext::kRelayCAFilePreference);
        RelaySetup setup;
        EXPECT_EQ(tlsStep(setup, c.host, c.port, false), c.expected) << c.what;
        if (c.expected == 0) {
            // On success the setup holds a socket with TLS. On failure the socket is still there
            // but has no TLS.
            ASSERT_TRUE(setup.socket() && setup.socket()->hasTls()) << c.what;
            expectReversedEcho(*setup.socket());
        } else {
            EXPECT_FALSE(setup.socket()->hasTls()) << c.what;
        }
    }
    // Across the rows the client log must show a success, a failure and both kinds of name
    // mismatch.
    const QByteArray log = testpeers::clientLog();
    EXPECT_TRUE(log.contains("SSL connect ok"));
    EXPECT_TRUE(log.contains("SSL connect failed"));
    EXPECT_TRUE(log.contains("hostname mismatch"));
    EXPECT_TRUE(log.contains("IP address mismatch"));
}

TEST_F(TlsPeer, StreamerIsPinnedOnFirstUseAndAChangedCertificateIsRefusedUntilAccepted) {
    const QString id = "5f3c0a9e7b214d6c";
    const QByteArray shaA = sha256OfPem(streamerA_.cert);
    const QByteArray shaB = sha256OfPem(streamerB_.cert);
    // A SHA-256 fingerprint is 32 bytes, and the two streamer certificates must differ.
    ASSERT_EQ(shaA.size(), 32);
    ASSERT_NE(shaA, shaB);

    auto a = server(streamerA_);
    ASSERT_TRUE(a);
    const int port = a->port();
    {
        RelaySetup setup;
        // On the LAN path with an id, the first handshake pins certificate A under that id.
        ASSERT_EQ(tlsStep(setup, "127.0.0.1", port, true, id), 0);
        expectReversedEcho(*setup.socket());
        EXPECT_EQ(StreamerPins::pinnedCertificate(id).value_or(QByteArray()), shaA);
    }
    {
        RelaySetup setup;  // the same certificate again
        EXPECT_EQ(tlsStep(setup, "127.0.0.1", port, true, id), 0);
    }
    a.reset();

    // Server B takes the same port, so the same id now presents a different certificate.
    auto b = server(streamerB_, false, port);  // the same streamer, a new certificate
    ASSERT_TRUE(b);
    {
        RelaySetup setup;
        EXPECT_EQ(tlsStep(setup, "127.0.0.1", port, true, id), kPinnedStreamerRefused);
        // The refusal exposes B's fingerprint while the stored pin stays A.
        EXPECT_EQ(setup.presentedCertificate(), shaB);
        EXPECT_FALSE(setup.socket()->hasTls());
        EXPECT_EQ(StreamerPins::pinnedCertificate(id).value_or(QByteArray()), shaA);  // the pin is kept
    }
    // Accepting B replaces the pin, so the next handshake succeeds.
    ASSERT_TRUE(StreamerPins::acceptNewCertificate(id, shaB));
    {
        RelaySetup setup;
        ASSERT_EQ(tlsStep(setup, "127.0.0.1", port, true, id), 0);
        expectReversedEcho(*setup.socket());
    }
    {
        // Without a streamer id the address and port name it.
        RelaySetup setup;
        EXPECT_EQ(tlsStep(setup, "127.0.0.1", port, true), 0);
        EXPECT_EQ(StreamerPins::pinnedCertificate(QString("127.0.0.1:%1").arg(port)).value_or(QByteArray()), shaB);
    }
    EXPECT_TRUE(testpeers::clientLog().contains("refused until the user accepts it"));

    EXPECT_EQ(QFileInfo(StreamerPins::filePath()).fileName(), "known_streamers");
    struct stat st {};
    ASSERT_EQ(::stat(StreamerPins::filePath().toLocal8Bit().constData(), &st), 0);
    // The pins file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TlsPeer, ATls10OnlyServerIsRefusedOnBothPaths) {
    auto old = server(relayByName_, true);
    ASSERT_TRUE(old);
    {
        // The server really speaks TLS 1.0 to a client that allows it.
        const int fd = RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", old->port());
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);  // blocking for this plain OpenSSL client
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        EXPECT_EQ(SSL_connect(ssl), 1);
        EXPECT_EQ(SSL_version(ssl), TLS1_VERSION);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }
    // Both the relay path (lan false) and the streamer path must refuse the old server.
    for (const bool lan : {false, true}) {
        RelaySetup setup;
        EXPECT_EQ(tlsStep(setup, "localhost", old->port(), lan, "old-streamer"), kTlsHandshakeFailed) << lan;
    }
    // A failed handshake must not create a pin.
    EXPECT_FALSE(StreamerPins::hasPin("old-streamer"));
    // A streamer that spoke TLS 1.2 before gets the code that rules out a
    // fallback to plain TCP.
    ASSERT_TRUE(StreamerPins::acceptNewCertificate("downgraded-streamer", sha256OfPem(streamerA_.cert)));
    RelaySetup setup;
    EXPECT_EQ(tlsStep(setup, "localhost", old->port(), true, "downgraded-streamer"), kPinnedStreamerRefused);
    EXPECT_TRUE(testpeers::clientLog().contains("no fallback to plain TCP"));
}

TEST_F(TlsPeer, APeerThatClosesMidTransferFailsTheTransferAndNotTheProcess) {
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    // With SIGPIPE ignored this test would prove nothing.
    ASSERT_EQ(old.sa_handler, SIG_DFL);

    auto s = server(streamerA_);
    ASSERT_TRUE(s);
    RelaySetup setup;
    ASSERT_EQ(tlsStep(setup, "127.0.0.1", s->port(), true, "closing-streamer"), 0);
    s.reset();  // killed

    const QByteArray chunk(256 * 1024, 'z');
    int result = 1;
    // Up to 64 sends of 256 KiB. The first may still fit in buffers before the dead peer shows, so
    // the loop stops at the first 0.
    for (int i = 0; i < 64 && result != 0; ++i) result = setup.socket()->send(chunk.constData(), int(chunk.size()), 5);
    EXPECT_EQ(result, 0);
}

TEST(TlsContexts, VersionFloorEverywhereCeilingInTheTunnelAndVerificationForTheRelay) {
    const struct {
        TlsContext::Peer peer;
        int maxVersion;  // 0: the library's newest
        int verifyMode;
    } cases[] = {
        {TlsContext::Peer::Relay, 0, SSL_VERIFY_PEER},
        {TlsContext::Peer::Streamer, 0, SSL_VERIFY_NONE},  // checked by the pin
        {TlsContext::Peer::TunnelStreamer, TLS1_2_VERSION, SSL_VERIFY_NONE},
    };
    for (const auto& c : cases) {
        // The noSslV3 flag must not change the floor, ceiling or verify mode.
        for (const bool noSslV3 : {false, true}) {
            SSL_CTX* ctx = TlsContext::newClientContext(c.peer, noSslV3);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
            // 0 means no ceiling; only the tunnel is capped at TLS 1.2.
            EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.maxVersion);
            EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), c.verifyMode);
            SSL_CTX_free(ctx);
        }
    }
}

TEST(TlsSocketEndpoint, WritingToAClosedPeerFailsWithoutSigpipe) {
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    ASSERT_EQ(old.sa_handler, SIG_DFL);
    int fds[2];
    // A connected AF_UNIX pair with the far end closed makes writes fail with EPIPE and reads see
    // end of stream.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    BIO* bio = TlsContext::newSocketBio(fds[0]);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_write(bio, "x", 1), -1);  // EPIPE, which would otherwise raise SIGPIPE
    // The failed write counts as final, not as retryable.
    EXPECT_FALSE(BIO_should_retry(bio));
    char c;
    EXPECT_EQ(BIO_read(bio, &c, 1), 0);
    EXPECT_EQ(BIO_eof(bio), 1);
    int fd = -1;
    // BIO_get_fd both returns the descriptor and stores it through the pointer.
    EXPECT_EQ(BIO_get_fd(bio, &fd), fds[0]);
    EXPECT_EQ(fd, fds[0]);
    BIO_free(bio);
    // close succeeds only if BIO_free left the descriptor open.
    EXPECT_EQ(::close(fds[0]), 0);  // the endpoint does not own the socket
}

// The listener never calls accept, but the kernel completes the TCP connect into the backlog. The
// client then waits on a handshake that never gets an answer.
TEST_F(TlsPeer, AHandshakeWithASilentPeerEnds) {
    // Accepts the connection and never says anything.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    RelaySetup setup;
    EXPECT_EQ(tlsStep(setup, "localhost", ntohs(a.sin_port), false), kTlsHandshakeFailed);
    // The failure log must name the handshake limit as kHandshakeSeconds followed by " s".
    EXPECT_TRUE(testpeers::clientLog().contains(QByteArray::number(TlsContext::kHandshakeSeconds) + " s"));
    ::close(listener);
}

TEST(StreamerPinsFile, IdsAndFingerprintsAreCheckedAndForeignLinesKept) {
    const QByteArray sha(32, '\x11');
    // Empty ids, ids with a space or newline, a 257-character id and a 20-byte fingerprint are
    // each rejected with Failed.
    EXPECT_EQ(StreamerPins::checkAndPin("", sha), StreamerPins::Verdict::Failed);
    EXPECT_EQ(StreamerPins::checkAndPin("has space", sha), StreamerPins::Verdict::Failed);
    EXPECT_EQ(StreamerPins::checkAndPin("new\nline", sha), StreamerPins::Verdict::Failed);
    EXPECT_EQ(StreamerPins::checkAndPin(QString(257, 'x'), sha), StreamerPins::Verdict::Failed);
    EXPECT_EQ(StreamerPins::checkAndPin("ok-id", QByteArray(20, '\x11')), StreamerPins::Verdict::Failed);

    // A line this version does not understand survives a rewrite.
    const QString path = StreamerPins::filePath();
    const QByteArray before = testsupport::readFile(path);
    // Appends a line the pins code does not write itself, to check that rewrites keep it.
    ASSERT_TRUE(testsupport::writeFile(path, before + "# a comment from elsewhere\n"));
    // The same id and fingerprint gives FirstUse and then Match; a different fingerprint gives
    // Changed until it is accepted.
    EXPECT_EQ(StreamerPins::checkAndPin("[fe80::1]:6783", sha), StreamerPins::Verdict::FirstUse);
    EXPECT_EQ(StreamerPins::checkAndPin("[fe80::1]:6783", sha), StreamerPins::Verdict::Match);
    EXPECT_EQ(StreamerPins::checkAndPin("[fe80::1]:6783", QByteArray(32, '\x22')), StreamerPins::Verdict::Changed);
    EXPECT_TRUE(StreamerPins::acceptNewCertificate("[fe80::1]:6783", QByteArray(32, '\x22')));
    EXPECT_EQ(StreamerPins::checkAndPin("[fe80::1]:6783", QByteArray(32, '\x22')), StreamerPins::Verdict::Match);
    const QByteArray after = testsupport::readFile(path);
    EXPECT_TRUE(after.contains("# a comment from elsewhere\n"));
    // Acceptance replaces the entry, so the id followed by a space appears exactly once.
    EXPECT_EQ(after.count("[fe80::1]:6783 "), 1);
}

} // namespace
