// The HTTP CONNECT request and answer, and tunnels through a real tinyproxy
// on 127.0.0.1 to an echo server of the test.
#include "transport/ProxyTunnel.h"
#include "transport/RelaySetup.h"
#include "transport/SecureSocket.h"

#include "platform/XdgPaths.h"
#include "support/TestSupport.h"
#include "support/peers/EchoServer.h"
#include "support/peers/PeerProcess.h"
#include "support/peers/TinyProxy.h"

#include <gtest/gtest.h>

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using transport::ProxyTunnel;
using transport::RelaySetup;
using transport::SecureSocket;

namespace {

QByteArray logFile() { return testsupport::readFile(platform::xdg::logsDir() + "/QLClient.log"); }

int openDescriptors() { return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }

// ---- The request -----------------------------------------------------------

TEST(ProxyRequest, CredentialsAreBase64OfTheUtf8BytesOfUserColonPassword) {
    const struct {
        const char* user;
        const char* pass;
        const char* expected;
    } cases[] = {
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"user", "pässwörd", "dXNlcjpww6Rzc3fDtnJk"},  // Latin-1 letters as two UTF-8 bytes each
        {"josé", "密码", "am9zw6k65a+G56CB"},           // beyond Latin-1 nothing is cut off
        {"", "", "Og=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelaySetup::base64encode(QString::fromUtf8(c.user), QString::fromUtf8(c.pass)), c.expected)
            << c.user;
}

TEST(ProxyRequest, ExactTextWithCredentialsOnlyWhenBothAreGiven) {
    EXPECT_EQ(ProxyTunnel::connectRequest("relay.example.com", 443, "Aladdin", "open sesame").value(),
              "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
              "Proxy-Authorization:Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    const QByteArray bare = "CONNECT 10.0.0.7:6783 HTTP/1.1\r\nHost: 10.0.0.7:6783\r\n\r\n";
    EXPECT_EQ(ProxyTunnel::connectRequest("10.0.0.7", 6783, "", "").value(), bare);
    EXPECT_EQ(ProxyTunnel::connectRequest("10.0.0.7", 6783, "user", "").value(), bare);
    EXPECT_EQ(ProxyTunnel::connectRequest("10.0.0.7", 6783, "", "secret").value(), bare);
    // IPv6 targets need brackets in the authority, given with or without them.
    EXPECT_EQ(ProxyTunnel::connectRequest("::1", 443, "", "").value(), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    EXPECT_EQ(ProxyTunnel::connectRequest("[fe80::1]", 1, "", "").value(),
              "CONNECT [fe80::1]:1 HTTP/1.1\r\nHost: [fe80::1]:1\r\n\r\n");
}

TEST(ProxyRequest, RefusesTargetsThatCouldChangeTheRequest) {
    const char* bad[] = {"",           " relay.example.com", "relay example.com", "relay.example.com\r\nX-Evil: 1",
                         "relay\n",    "user@relay.example.com", "relay.example.com/path", "relay.example.com:80",
                         "[relay.example.com]", "-relay.example.com", "relay..example.com", "re%6cay.example.com",
                         "relay.example.com.", "1.2.3.4.5:6", "::1]",  "[::1"};
    for (const char* host : bad) {
        EXPECT_FALSE(ProxyTunnel::isValidTargetHost(QString::fromUtf8(host))) << host;
        EXPECT_FALSE(ProxyTunnel::connectRequest(QString::fromUtf8(host), 443, "u", "p")) << host;
    }
    EXPECT_FALSE(ProxyTunnel::isValidTargetHost(QString(64, 'a') + ".example.com"));  // label over 63
    EXPECT_FALSE(ProxyTunnel::isValidTargetHost(QString("a.").repeated(127) + "ab"));   // 256 characters
    EXPECT_FALSE(ProxyTunnel::isValidTargetHost(QString::fromUtf8("rélay.example.com")));
    EXPECT_FALSE(ProxyTunnel::isValidTargetHost(QString("relay") + QChar(0) + "x"));
    for (const int port : {0, -1, 65536, 100000})
        EXPECT_FALSE(ProxyTunnel::connectRequest("relay.example.com", port, "", "")) << port;

    const char* good[] = {"localhost", "127.0.0.1", "relay-1.example.com", "a_b.example", "::1", "[fe80::1]",
                          "2001:db8::8a2e:370:7334"};
    for (const char* host : good) EXPECT_TRUE(ProxyTunnel::isValidTargetHost(host)) << host;
    EXPECT_TRUE(ProxyTunnel::connectRequest("relay.example.com", 65535, "", ""));
}

TEST(ProxyRequest, MustFitTheRequestBuffer) {
    // Base64 makes 4 characters of every 3 bytes: about 730 password bytes
    // fill the 1024-byte buffer.
    const auto fits = [](int passwordBytes) {
        return ProxyTunnel::connectRequest("relay.example.com", 443, "user", QString(passwordBytes, 'p'));
    };
    ASSERT_TRUE(fits(600));
    EXPECT_FALSE(fits(800));
    int largest = 600;
    while (fits(largest + 1)) ++largest;
    EXPECT_LT(fits(largest)->size(), ProxyTunnel::kRequestBufferSize);
    EXPECT_GE(fits(largest)->size(), ProxyTunnel::kRequestBufferSize - 8);
}

// ---- The answer --------------------------------------------------------------

TEST(ProxyAnswer, StatusComesFromTheFirstTwentyCharacters) {
    const struct {
        const char* head;
        int expected;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\n", 1},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -407},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 0},
        {"HTTP/1.1 502 Bad Gateway, no 200 \r\n\r\n", 0},  // " 200 " only after 20 characters
        {"HTTP/1.1 200\r\n\r\n", 0},                       // the status must stand between spaces
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyTunnel::parseProxyAnswer(c.head, strlen(c.head)), c.expected) << c.head;
    EXPECT_EQ(ProxyTunnel::parseProxyAnswer(nullptr, 10), 0);
}

TEST(ProxyAnswer, HeadEndsAfterTheFirstEmptyLine) {
    const char text[] = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n";
    EXPECT_EQ(ProxyTunnel::headEnd(text, strlen(text)), strlen("HTTP/1.0 200 OK\r\nA: b\r\n\r\n"));
    EXPECT_EQ(ProxyTunnel::headEnd("HTTP/1.0 200 OK\r\n\r", 18), 0u);
    EXPECT_EQ(ProxyTunnel::headEnd(nullptr, 0), 0u);
}

// A peer on the other end of a socket pair sends `answer` and then closes
// (or keeps the socket open).
struct ScriptedAnswer {
    std::unique_ptr<SecureSocket> client;
    std::thread peer;
    int peerFd = -1;
    explicit ScriptedAnswer(QByteArray answer) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        client = std::make_unique<SecureSocket>(fds[0]);
        peerFd = fds[1];
        peer = std::thread([fd = fds[1], answer] {
            for (qsizetype sent = 0; sent < answer.size();) {
                const ssize_t n = ::send(fd, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
        });
    }
    ~ScriptedAnswer() {
        if (peer.joinable()) peer.join();
        client.reset();
        if (peerFd >= 0) ::close(peerFd);
    }
};

TEST(ProxyAnswer, ReadingStopsAtTheBufferBound) {
    const int capacity = ProxyTunnel::kAnswerBufferSize;
    {
        // Longer than the buffer without an end: refused, never written past it.
        ScriptedAnswer s(QByteArray("HTTP/1.0 200 OK\r\n") + QByteArray(5000, 'x'));
        std::vector<char> buf(size_t(capacity) + 16, '#');
        EXPECT_EQ(ProxyTunnel::readAnswerHead(*s.client, buf.data(), capacity, 5), -1);
        EXPECT_EQ(buf[size_t(capacity) - 1], '\0');
        for (size_t i = size_t(capacity); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << i;
    }
    {
        // A head that just fits, and the bytes after it stay on the socket.
        QByteArray head = "HTTP/1.0 200 OK\r\nX: " + QByteArray(capacity - 1 - 24, 'y') + "\r\n\r\n";
        ASSERT_EQ(head.size(), capacity - 1);
        ScriptedAnswer s(head + "tail");
        std::vector<char> buf(static_cast<size_t>(capacity), 0);
        EXPECT_EQ(ProxyTunnel::readAnswerHead(*s.client, buf.data(), capacity, 5), capacity - 1);
        char tail[4];
        EXPECT_EQ(s.client->receive(tail, 4, 5), 4);
        EXPECT_EQ(QByteArray(tail, 4), "tail");
    }
    {
        // The peer closes before the head is complete.
        ScriptedAnswer s("HTTP/1.0 200 OK\r\n");
        s.peer.join();
        ::shutdown(s.peerFd, SHUT_RDWR);
        char buf[64];
        EXPECT_EQ(ProxyTunnel::readAnswerHead(*s.client, buf, sizeof buf, 5), 0);
    }
}

// ---- Through tinyproxy --------------------------------------------------------

class TinyProxyTunnel : public ::testing::Test {
protected:
    std::unique_ptr<testpeers::PeerProcess> startProxy(const testpeers::TinyProxyOptions& options) {
        QString error;
        auto proxy = testpeers::startTinyProxy(options, &error);
        EXPECT_TRUE(proxy) << error.toStdString();
        return proxy;
    }
    // A tunnel through the proxy to the echo server; the proxy's verdict.
    int tunnel(int proxyPort, const QString& user, const QString& pass, std::unique_ptr<SecureSocket>* out = nullptr) {
        const int fd = RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", proxyPort);
        EXPECT_GE(fd, 0);
        if (fd < 0) return 0;
        auto sock = std::make_unique<SecureSocket>(fd);
        const int r = RelaySetup::SingleStreamSetupProxy(*sock, "127.0.0.1", echo.port(), user, pass);
        if (out) *out = std::move(sock);
        return r;
    }
    static void expectEcho(SecureSocket& sock) {
        const QByteArray ping = "bytes through the proxy tunnel";
        ASSERT_EQ(sock.send(ping.constData(), int(ping.size()), 10), ping.size());
        QByteArray back(ping.size(), '\0');
        ASSERT_EQ(sock.receive(back.data(), int(back.size()), 10), back.size());
        EXPECT_EQ(back, ping);
    }
    testpeers::EchoServer echo;
};

TEST_F(TinyProxyTunnel, WithoutAuthenticationTheTunnelCarriesBytesBothWays) {
    auto proxy = startProxy({});
    ASSERT_TRUE(proxy);
    std::unique_ptr<SecureSocket> sock;
    EXPECT_GT(tunnel(proxy->port(), "", "", &sock), 0) << proxy->output().toStdString();
    expectEcho(*sock);
    EXPECT_EQ(echo.connectionsSeen(), 1);
}

TEST_F(TinyProxyTunnel, BasicCredentialsAreCheckedByTheProxy) {
    // tinyproxy's configuration takes only [-a-z0-9._] in credentials; the
    // non-ASCII case follows with a proxy of the test.
    const QString user = "fd-user";
    const QString password = "s3cret.pass-word";
    auto proxy = startProxy({user, password});
    ASSERT_TRUE(proxy);
    // Without credentials tinyproxy asks for them (407); wrong ones it
    // refuses with 401, which is no request for credentials.
    const int asked = ProxyTunnel::kAuthenticationRequired;
    const struct {
        QString user, pass;
        int verdict;  // 1: the tunnel stands
    } cases[] = {
        {"", "", asked},
        {user, "", asked},  // half the credentials: none are sent
        {"", password, asked},
        {user, "wrong", 0},
        {"other", password, 0},
        {user, password, 1},
    };
    for (const auto& c : cases) {
        std::unique_ptr<SecureSocket> sock;
        const int r = tunnel(proxy->port(), c.user, c.pass, &sock);
        const std::string what = c.user.toStdString() + ":" + c.pass.toStdString();
        if (c.verdict == 1) {
            EXPECT_GT(r, 0) << what << "\n" << proxy->output().toStdString();
            if (r > 0) expectEcho(*sock);
        } else {
            EXPECT_EQ(r, c.verdict) << what;
        }
    }
    // Neither the password nor the header value reaches the log.
    const QByteArray log = logFile();
    EXPECT_FALSE(log.contains(password.toUtf8()));
    EXPECT_FALSE(log.contains(ProxyTunnel::base64encode(user, password).toLatin1()));
    EXPECT_TRUE(log.contains("Send Proxy Request OK, Recieve proxy response"));
}

// A proxy of the test that accepts exactly one Proxy-Authorization value,
// then echoes what comes through the tunnel.
class CheckingProxy {
public:
    explicit CheckingProxy(QByteArray expectedHeader) : expected_(std::move(expectedHeader)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~CheckingProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    QByteArray head() const { return head_; }

private:
    void serveOne() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c;
        while (head_.size() < 4096 && !head_.endsWith("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head_.append(c);
        const bool ok = head_.split('\n').contains(expected_ + "\r");
        const QByteArray answer = ok ? "HTTP/1.0 200 Connection established\r\n\r\n"
                                     : "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n";
        ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, size_t(n), MSG_NOSIGNAL);
        ::close(fd);
    }
    QByteArray expected_;
    QByteArray head_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(ProxyCredentials, ANonAsciiPasswordReachesTheProxyAsUtf8) {
    const QString user = QString::fromUtf8("josé");
    const QString password = QString::fromUtf8("Pässwörd-密码");
    // Base64 of the UTF-8 bytes of "josé:Pässwörd-密码".
    CheckingProxy proxy("Proxy-Authorization:Basic am9zw6k6UMOkc3N3w7ZyZC3lr4bnoIE=");
    const int fd = RelaySetup::SingleStreamConnectRelayServer("127.0.0.1", proxy.port());
    ASSERT_GE(fd, 0);
    SecureSocket sock(fd);
    ASSERT_GT(RelaySetup::SingleStreamSetupProxy(sock, "relay.example.com", 443, user, password), 0)
        << proxy.head().toStdString();
    const QByteArray ping = "after the tunnel";
    ASSERT_EQ(sock.send(ping.constData(), int(ping.size()), 10), ping.size());
    QByteArray back(ping.size(), '\0');
    ASSERT_EQ(sock.receive(back.data(), int(back.size()), 10), back.size());
    EXPECT_EQ(back, ping);
    EXPECT_TRUE(proxy.head().startsWith("CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"));
    EXPECT_FALSE(logFile().contains(password.toUtf8()));
}

TEST_F(TinyProxyTunnel, SetUpAnswers598AndClosesTheSocketWhenTheProxyWantsCredentials) {
    auto proxy = startProxy({"fd-user", "secret"});
    ASSERT_TRUE(proxy);
    const int before = openDescriptors();
    RelaySetup setup;
    const int code = setup.SingleStreamSetupRelay("127.0.0.1", echo.port(), "relay-key", false, true, "127.0.0.1",
                                                  proxy->port(), "", "", false, true);
    EXPECT_EQ(code, transport::kProxyAuthenticationRequired);
    EXPECT_EQ(setup.socket(), nullptr);
    EXPECT_EQ(setup.stream_sock(), -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(TinyProxyTunnel, SetUpCodesForAMissingProxyAndAnUnreachableTarget) {
    RelaySetup setup;
    const int nobody = testpeers::freeLoopbackPort();
    EXPECT_EQ(setup.SingleStreamSetupRelay("127.0.0.1", echo.port(), "k", false, true, "127.0.0.1", nobody, "", "",
                                           false, true),
              transport::kProxyUnreachable);

    auto proxy = startProxy({});
    ASSERT_TRUE(proxy);
    // The proxy cannot reach the target: it answers with an error status.
    EXPECT_EQ(setup.SingleStreamSetupRelay("127.0.0.1", nobody, "k", false, true, "127.0.0.1", proxy->port(), "", "",
                                           false, true),
              transport::kRelayUnreachable);
    // A target that is no host name is never asked for.
    EXPECT_EQ(setup.SingleStreamSetupRelay("127.0.0.1\r\nX: y", 443, "k", false, true, "127.0.0.1", proxy->port(), "",
                                           "", false, true),
              transport::kRelayUnreachable);
    EXPECT_EQ(setup.socket(), nullptr);
}

} // namespace
