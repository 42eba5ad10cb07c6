// One instance per user: a later start hands its URL over and the running one
// receives it; stale and hostile sockets do not get in the way.
#include "app/SingleInstance.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

using app::LaunchMessage;
using app::SingleInstance;
using testsupport::waitUntil;

namespace {

// Builds a wire message: a 4-byte big-endian length, then the payload. The length is a separate
// argument so a test can claim a size the payload lacks; frame("", 0xffffffffu) announces
// 4294967295 bytes and sends none.
QByteArray frame(const QByteArray& payload, quint32 length) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(length, out.data());
    return out + payload;
}

// Each call gives a socket path in a fresh directory, so tests never meet one another's sockets.
QString freshName() { return testsupport::freshDir("instance") + "/instance"; }

// handOver blocks; the running instance needs this thread's event loop.
std::future<bool> handOverLater(const QString& name, const LaunchMessage& m) {
    // std::launch::async forces a new thread. name and m are captured by value because callers
    // pass temporaries such as {"u", false}, which would be gone while the thread still runs.
    return std::async(std::launch::async, [name, m] { return SingleInstance::handOver(name, m, 5000); });
}

// Polls the future with a zero wait inside waitUntil, up to 10000 ms, instead of blocking in get()
// right away. get() then returns the result of handOver, blocking until its thread ends.
bool finish(std::future<bool>& f) {
    waitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    return f.get();
}

// The first claim on a name becomes Primary and any later one Secondary. Three messages, including
// a default-built one, must reach onMessage unchanged and in order.
TEST(SingleInstance, TheSecondClaimFindsTheFirstAndHandsItsUrlOver) {
    const QString name = freshName();
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    QList<LaunchMessage> received;
    first.onMessage = [&](const LaunchMessage& m) { received << m; };

    SingleInstance second(name);
    EXPECT_EQ(second.claim(), SingleInstance::Role::Secondary);

    const LaunchMessage url{"fielddesk://com.quenlo.remote?ip=127.0.0.1&securitycode=x", false};
    const LaunchMessage fromHandler{"fielddesk://com.quenlo.remote?ip=127.0.0.2", true};
    const LaunchMessage forward{};
    // Each hand-over finishes before the next one starts, which is what lets the test expect the
    // received order to equal the send order.
    for (const LaunchMessage& m : {url, fromHandler, forward}) {
        auto sent = handOverLater(name, m);
        EXPECT_TRUE(finish(sent));
    }
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }, 5000));
    EXPECT_EQ(received[0], url);
    EXPECT_EQ(received[1], fromHandler);
    EXPECT_EQ(received[2], forward);
    // The socket is the user's alone.
    EXPECT_EQ(QFile::permissions(name) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST(SingleInstance, ASocketLeftByAnEndedInstanceIsReplaced) {
    const QString name = freshName();
    // A bound socket file that nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    // addr{} zeroes the whole struct, so the copied path, which has no terminator of its own, ends
    // in a zero byte.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(name));

    SingleInstance instance(name);
    EXPECT_EQ(instance.claim(), SingleInstance::Role::Primary);
    bool got = false;
    instance.onMessage = [&](const LaunchMessage&) { got = true; };
    auto sent = handOverLater(name, {"u", false});
    EXPECT_TRUE(finish(sent));
    EXPECT_TRUE(waitUntil([&] { return got; }, 5000));
}

// With no socket at a fresh path, handOver gives up and returns false within its 1000 ms limit.
TEST(SingleInstance, NobodyRunningMeansNoHandOver) {
    EXPECT_FALSE(SingleInstance::handOver(freshName(), {"u", false}, 1000));
}

TEST(SingleInstance, MalformedOversizedAndSilentSendersAreDropped) {
    const QString name = freshName();
    SingleInstance instance(name);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::Primary);
    int messages = 0;
    instance.onMessage = [&](const LaunchMessage&) { ++messages; };

    // Sends raw bytes and gathers whatever comes back until the instance closes the connection. An
    // empty result means the sender was dropped without any reply.
    auto rawSend = [&](const QByteArray& bytes) {
        return std::async(std::launch::async, [name, bytes] {
            QLocalSocket s;
            s.connectToServer(name);
            if (!s.waitForConnected(3000)) return QByteArray("no connection");
            s.write(bytes);
            s.waitForBytesWritten(3000);
            // Whatever comes back before the instance closes the connection.
            QByteArray answer;
            while (s.state() == QLocalSocket::ConnectedState && s.waitForReadyRead(3000)) answer += s.readAll();
            return answer + s.readAll();
        });
    };
    // In order: not JSON, a JSON array, a url that is not a string, a declared length of
    // kMaxMessageBytes + 1, and the largest 32-bit length. None may get a reply or reach
    // onMessage; the final count of 1 confirms the second part.
    const QByteArray cases[] = {
        frame("not json", 8),
        frame("[1,2]", 5),
        frame("{\"url\": 5}", 10),
        frame("", quint32(SingleInstance::kMaxMessageBytes + 1)),
        frame("", 0xffffffffu),
    };
    for (const QByteArray& bytes : cases) {
        auto answer = rawSend(bytes);
        waitUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
        EXPECT_TRUE(answer.get().isEmpty());
    }
    // A sender that never finishes its message is cut off, and the next one is served.
    auto silent = std::async(std::launch::async, [name] {
        QLocalSocket s;
        s.connectToServer(name);
        if (!s.waitForConnected(3000)) return false;
        // Announces 100 bytes but sends 7, so the instance waits for the rest. waitForDisconnected
        // is true only if the instance closes the connection within kReadTimeoutMs plus a 10 s
        // margin.
        s.write(frame("{\"url\":", 100));
        s.waitForBytesWritten(3000);
        return s.waitForDisconnected(SingleInstance::kReadTimeoutMs + 10000);
    });
    waitUntil([&] { return silent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              SingleInstance::kReadTimeoutMs + 15000);
    EXPECT_TRUE(silent.get());
    // After every bad sender, an ordinary hand-over must still work, and messages must end at
    // exactly 1.
    auto good = handOverLater(name, {"u", false});
    EXPECT_TRUE(finish(good));
    EXPECT_TRUE(waitUntil([&] { return messages == 1; }, 5000));
}

// A URL with a non-ASCII character survives encode and decode. fromUrlHandler defaults to false
// when absent. A non-boolean fromUrlHandler, a missing url, or input over kMaxMessageBytes makes
// decode return nothing.
TEST(SingleInstance, MessagesRoundTripAndBadPayloadsAreRefused) {
    const LaunchMessage m{QString::fromUtf8("fielddesk://com.quenlo.remote?ip=h&name=\xc3\xa9"), true};
    EXPECT_EQ(SingleInstance::decode(SingleInstance::encode(m)), m);
    EXPECT_EQ(SingleInstance::decode(R"({"url":"x"})"), (LaunchMessage{"x", false}));
    EXPECT_FALSE(SingleInstance::decode(R"({"url":"x","fromUrlHandler":"yes"})"));
    EXPECT_FALSE(SingleInstance::decode(R"({"fromUrlHandler":true})"));
    EXPECT_FALSE(SingleInstance::decode(QByteArray(SingleInstance::kMaxMessageBytes + 1, ' ')));
}

// The two ends of a socketpair belong to this process, so the peer is the same user. An invalid
// descriptor such as -1 gives false.
TEST(SingleInstance, PeersOfThisUserAreRecognised) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(SingleInstance::peerIsSameUser(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(SingleInstance::peerIsSameUser(-1));
}

} // namespace
