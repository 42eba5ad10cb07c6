// Exact transfers of the session socket, plain and over TLS, on real loopback
// connections: waits, peer closes, shutdown wake-ups, concurrent directions.
#include "transport/SecureSocket.h"
#include "transport/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

using transport::SecureSocket;

namespace {

// Deterministic for a given seed, so sender and checker build identical data; each byte is the low
// eight bits of one draw.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// `tcp` false selects a Unix-domain pair; no TLS-over-Unix mode is instantiated.
struct Mode {
    const char* name;
    bool tls;
    bool tcp;
};

// Lets gtest print a mode by its name instead of its raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class SecureSocketModes : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        // Each test gets a freshly connected pair.
        pair_ = testsupport::makeSocketPair(GetParam().tls, GetParam().tcp);
        ASSERT_TRUE(pair_.client && pair_.server);
    }
    testsupport::SocketPair pair_;
};

TEST_P(SecureSocketModes, ExactTransfersInBothDirectionsAtOnce) {
    // Both ends send and receive concurrently, so each TLS session is read
    // and written by two threads at once: the lock must keep them apart and
    // every byte must arrive in order.
    constexpr size_t kBytes = 3 * 1024 * 1024 + 17;
    const auto up = pattern(kBytes, 1);
    const auto down = pattern(kBytes, 2);
    std::vector<uint8_t> gotUp(kBytes), gotDown(kBytes);

    // Stops at the first short transfer and reports false through `ok`.
    auto sendChunks = [](SecureSocket& s, const std::vector<uint8_t>& data, size_t chunk, bool& ok) {
        for (size_t off = 0; off < data.size(); off += chunk) {
            const int n = int(std::min(chunk, data.size() - off));
            if (s.send(data.data() + off, n, 10) != n) { ok = false; return; }
        }
        ok = true;
    };
    auto receiveChunks = [](SecureSocket& s, std::vector<uint8_t>& out, size_t chunk, bool& ok) {
        for (size_t off = 0; off < out.size(); off += chunk) {
            const int n = int(std::min(chunk, out.size() - off));
            if (s.receive(out.data() + off, n, 10) != n) { ok = false; return; }
        }
        ok = true;
    };
    // Each flag is written by one thread only and read only after all the joins.
    bool ok[4] = {};
    // The senders' chunk sizes (70000 and 12) differ from the receivers' (1500 and 4096), so reads
    // cross write boundaries.
    std::thread t1(sendChunks, std::ref(*pair_.client), std::cref(up), 70000, std::ref(ok[0]));
    std::thread t2(receiveChunks, std::ref(*pair_.server), std::ref(gotUp), 1500, std::ref(ok[1]));
    std::thread t3(sendChunks, std::ref(*pair_.server), std::cref(down), 12, std::ref(ok[2]));
    std::thread t4(receiveChunks, std::ref(*pair_.client), std::ref(gotDown), 4096, std::ref(ok[3]));
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]);
    EXPECT_TRUE(up == gotUp);
    EXPECT_TRUE(down == gotDown);
}

TEST_P(SecureSocketModes, TimeoutZeroFailsWhenNothingWaitsAndSucceedsWhenItDoes) {
    uint8_t buf[8];
    // Nothing has been sent yet, so a zero timeout returns 0 at once.
    EXPECT_EQ(pair_.client->receive(buf, 8, 0), 0);
    ASSERT_EQ(pair_.server->send("abcdefgh", 8, 5), 8);
    // Readiness is not instant over TLS; a bounded wait then a zero wait.
    ASSERT_EQ(pair_.client->receive(buf, 4, 5), 4);
    ASSERT_EQ(pair_.client->receive(buf + 4, 4, 0), 4);
    EXPECT_EQ(std::memcmp(buf, "abcdefgh", 8), 0);
}

TEST_P(SecureSocketModes, PeerCloseMidReadFails) {
    ASSERT_EQ(pair_.server->send("half", 4, 5), 4);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair_.server->close();
    });
    uint8_t buf[10];
    // An unlimited wait for 10 bytes gets 4 and then the close, so it returns 0; the 4 bytes are
    // still in the buffer.
    EXPECT_EQ(pair_.client->receive(buf, 10, -1), 0);
    closer.join();
    EXPECT_EQ(std::memcmp(buf, "half", 4), 0);
    // Writes to the closed peer fail too rather than raising SIGPIPE.
    std::vector<uint8_t> big(1 << 20);
    bool failed = false;
    // The first writes may still fit into kernel buffers before the close is noticed, so up to 8
    // MiB is tried until one send returns 0.
    for (int i = 0; i < 8 && !failed; ++i) failed = pair_.client->send(big.data(), int(big.size()), 2) == 0;
    EXPECT_TRUE(failed);
}

TEST_P(SecureSocketModes, ShutdownWakesBlockedTransfers) {
    int received = -1, sent = -1;
    // 8 MiB is far more than the socket buffers hold, so the writer is sure to block.
    std::vector<uint8_t> big(8 << 20);
    std::thread reader([&] {
        uint8_t buf[4];
        received = pair_.client->receive(buf, 4, -1);
    });
    // Nobody reads the server end, so this send blocks once the buffers fill.
    std::thread writer([&] { sent = pair_.client->send(big.data(), int(big.size()), -1); });
    // Gives both threads time to block; nothing confirms that they have.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair_.client->shutdown();
    reader.join();
    writer.join();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(sent, 0);
    uint8_t b = 0;
    // After shutdown, even a zero-timeout send fails.
    EXPECT_EQ(pair_.client->send(&b, 1, 0), 0);
}

TEST_P(SecureSocketModes, CloseWhileAThreadIsBlockedLetsItFailFirst) {
    int received = -1;
    std::thread reader([&] {
        uint8_t buf[4];
        received = pair_.client->receive(buf, 4, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair_.client->close();
    reader.join();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(pair_.client->fd(), -1);
    EXPECT_FALSE(pair_.client->hasTls());
    pair_.client->close();  // idempotent
}

INSTANTIATE_TEST_SUITE_P(All, SecureSocketModes,
                         ::testing::Values(Mode{"PlainTcp", false, true}, Mode{"PlainUnix", false, false},
                                           Mode{"TlsTcp", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

TEST(SecureSocket, SizeBelowOneAndMissingSocket) {
    SecureSocket none;
    uint8_t buf[4];
    EXPECT_EQ(none.receive(buf, 0, 0), 0);
    // A size of 0 or less is returned as given, without touching the buffer; any positive size on
    // a missing socket gives 0.
    EXPECT_EQ(none.receive(buf, -3, 0), -3);
    EXPECT_EQ(none.receive(buf, 4, 0), 0);
    EXPECT_EQ(none.send(buf, 4, 0), 0);
    EXPECT_EQ(none.lastResult(), 0);
    EXPECT_EQ(none.lastSslError(), 0);
}

TEST(SecureSocket, ReadAheadServesSmallReadsInOrder) {
    auto pair = testsupport::makeSocketPair(false);
    ASSERT_TRUE(pair.client);
    pair.client->setReadAhead(true);
    const auto data = pattern(200000, 3);
    std::thread writer([&] { pair.server->send(data.data(), int(data.size()), 10); });
    std::vector<uint8_t> got(data.size());
    // Small, odd and large reads mixed, crossing the buffer's edges.
    const int sizes[] = {1, 3, 4, 1500, 7, 40000, 4, 65535, 2};
    size_t off = 0;
    for (int i = 0; off < got.size(); ++i) {
        // Cycles through the nine sizes and shortens the last read to what is left.
        const int n = int(std::min<size_t>(size_t(sizes[i % 9]), got.size() - off));
        ASSERT_EQ(pair.client->receive(got.data() + off, n, 10), n);
        off += size_t(n);
    }
    writer.join();
    EXPECT_TRUE(data == got);
}

TEST(SecureSocket, TlsFailureKeepsResultAndErrorCode) {
    auto pair = testsupport::makeSocketPair(true);
    ASSERT_TRUE(pair.client);
    // The peer's fd goes away without a TLS close: an abrupt end of the session.
    ::shutdown(pair.server->fd(), SHUT_RDWR);
    uint8_t buf[4];
    EXPECT_EQ(pair.client->receive(buf, 4, 5), 0);
    EXPECT_LE(pair.client->lastResult(), 0);
    // Any of the three error kinds is accepted for an abrupt end.
    EXPECT_TRUE(pair.client->lastSslError() == SSL_ERROR_SYSCALL || pair.client->lastSslError() == SSL_ERROR_SSL ||
                pair.client->lastSslError() == SSL_ERROR_ZERO_RETURN)
        << pair.client->lastSslError();
}

TEST(SecureSocket, DestroyTlsKeepsTheSocketOpen) {
    auto pair = testsupport::makeSocketPair(true);
    ASSERT_TRUE(pair.client);
    const int fd = pair.client->fd();
    pair.client->destroyTls();
    EXPECT_FALSE(pair.client->hasTls());
    EXPECT_EQ(pair.client->fd(), fd);
    // The quiet teardown sent nothing: the peer still sees a silent socket.
    uint8_t b;
    // With MSG_DONTWAIT, -1 means nothing is queued; 0 would mean the peer saw a close.
    EXPECT_EQ(::recv(pair.server->fd(), &b, 1, MSG_DONTWAIT), -1);
}

} // namespace
