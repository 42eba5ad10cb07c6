// The wake-up primitives that send nothing: the packet, the derived address,
// the interface queries on loopback, the broadcast socket and the choice of
// broadcast interfaces. Everything that sends is in WakeupNetnsTest.
#include "wakeup/Broadcast.h"
#include "wakeup/InterfaceAddress.h"
#include "wakeup/WakeOnLan.h"
#include "wakeup/networkInterfaces.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wakeup;

namespace {

// The result is in network byte order, exactly as inet_pton writes it. Text that does not parse
// leaves the zeroed address, so a typo in a test shows up as 0.
uint32_t ip(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Reads the whole connection log. If the file cannot be opened it returns an empty string, so a
// contains() check fails instead of crashing.
QString logText() {
    QFile f(diagnostics::ConnectionLog::getRootLog().logFolder() + "/" + diagnostics::ConnectionLog::kLogName);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(WakeOnLanPacket, SyncBytesThenSixteenCopiesOfTheMac) {
    const std::array<uint8_t, 6> mac = {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6};
    const MagicPacket p = magicPacket(mac);
    // 6 sync bytes plus 16 copies of a 6-byte address give 6 + 96 = 102.
    ASSERT_EQ(p.size(), 102u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF) << i;
    // From index 6 onward the address repeats. For example, i = 13 gives mac[(13 - 6) % 6] =
    // mac[1] = 0x1b.
    for (size_t i = 6; i < p.size(); ++i) ASSERT_EQ(p[i], mac[(i - 6) % 6]) << i;
}

TEST(WakeOnLanPacket, SecondAddressIsTheSlash24Broadcast) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"192.168.1.20", "192.168.1.255"}, {"10.0.0.255", "10.0.0.255"}, {"172.16.5.0", "172.16.5.255"}};
    for (const auto& c : cases) EXPECT_EQ(secondWakeAddress(ip(c.in)), ip(c.out)) << c.in;
}

TEST(InterfaceQueries, Loopback) {
    uint32_t addr = 0, mask = 0, brd = 1;
    ASSERT_EQ(getInterfaceAddress("lo", &addr, &mask, &brd), 0);
    EXPECT_EQ(addr, ip("127.0.0.1"));
    EXPECT_EQ(mask, ip("255.0.0.0"));
    // Each output pointer is optional; with all three null the call still reports success.
    EXPECT_EQ(getInterfaceAddress("lo", nullptr, nullptr, nullptr), 0);

    const auto mac = getMacAddress("lo");
    ASSERT_TRUE(mac.has_value());
    // Loopback reports a hardware address of all zero bytes, which is what the value-initialized
    // MacAddress{} holds.
    EXPECT_EQ(*mac, (MacAddress{}));
}

TEST(InterfaceQueries, UnknownOrOverlongNames) {
    uint32_t addr = 0;
    // "abcdefghijklmnop" has 16 characters, one more than the 15-byte limit on interface names.
    for (const char* name : {"", "fdnosuchif0", "abcdefghijklmnop"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getInterfaceAddress(name, &addr, nullptr, nullptr), -1);
        EXPECT_FALSE(getMacAddress(name).has_value());
    }
    // Names that the kernel would read as "lo": cut at 15 bytes or at a zero.
    for (const QString& name : {QStringLiteral("lo").leftJustified(16, QLatin1Char('\0')), QString::fromLatin1("lo\0x", 4)}) {
        EXPECT_EQ(getInterfaceAddress(name, &addr, nullptr, nullptr), -1);
        EXPECT_FALSE(getMacAddress(name).has_value());
    }
}

TEST(BroadcastSocket, BoundToAnyAddressWithBroadcastAllowed) {
    const int sock = getBoundBroadcastSocket(0);
    ASSERT_GE(sock, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_NE(on, 0);
    // The descriptor must carry close-on-exec, so programs started by exec do not inherit it.
    EXPECT_TRUE(::fcntl(sock, F_GETFD) & FD_CLOEXEC);
    sockaddr_in local{};
    len = sizeof local;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    // Asking for port 0 means the kernel picks one, so a nonzero port proves the socket is bound.
    EXPECT_NE(local.sin_port, 0);

    // The port is taken now: a second socket on it fails and leaks nothing.
    EXPECT_EQ(getBoundBroadcastSocket(ntohs(local.sin_port)), -1);
    // 70000 is above 65535, the largest port, so it is rejected rather than wrapped.
    EXPECT_EQ(getBoundBroadcastSocket(70000), -1);
    ::close(sock);
}

class BroadcastInterfacesTest : public ::testing::Test {
protected:
    // Removing the key after each test leaves the default choice for the tests that follow.
    void TearDown() override { platform::Preferences::shared().remove(kBroadcastInterfacesKey); }
};

TEST_F(BroadcastInterfacesTest, PreferenceNamesTheInterfaces) {
    platform::Preferences::shared().setValue(kBroadcastInterfacesKey, " eth9, wlan3,,eth9 ");
    // Spaces are trimmed, empty entries are dropped and the repeated "eth9" appears once, with
    // first-seen order kept.
    EXPECT_EQ(broadcastInterfaceNames(), (QStringList{"eth9", "wlan3"}));
}

TEST_F(BroadcastInterfacesTest, DefaultSkipsLoopback) {
    const QStringList names = broadcastInterfaceNames();
    // Without the preference, at most two interfaces are chosen and loopback is never among them.
    EXPECT_LE(names.size(), 2);
    EXPECT_FALSE(names.contains("lo"));
}

// Neither named interface has a broadcast address, so nothing can be sent.
TEST_F(BroadcastInterfacesTest, NoBroadcastAddressIsLogged) {
    platform::Preferences::shared().setValue(kBroadcastInterfacesKey, "fdnosuchif0,lo");
    const int sock = getBoundBroadcastSocket(0);
    ASSERT_GE(sock, 0);
    EXPECT_FALSE(sendBroadcastMessage(sock, 6783, "x", 1));
    ::close(sock);
    // The refused send leaves this text in the root connection log.
    EXPECT_TRUE(logText().contains("Broadcast address get error"));
}

// The medium as sysfs shows it, from folders laid out like /sys/class/net/<if>.
TEST(InterfaceMedium, FromSysfsFolders) {
    // Builds a tree laid out like /sys/class/net, so the medium can be derived without real
    // devices.
    const QString root = testsupport::freshDir("sysnet");
    auto make = [&](const QString& name, const QByteArray& type, bool wireless) {
        const QString dir = root + "/" + name;
        QDir().mkpath(dir);
        // A null type means no type file at all, which is the "bare0" case below.
        if (!type.isNull()) testsupport::writeFile(dir + "/type", type);
        if (wireless) QDir().mkpath(dir + "/wireless");
        return dir;
    };
    using M = networkInterfaces::Medium;
    // Type 1 with a wireless folder is Wireless, type 1 without one is Ethernet, and 65534 is
    // Other. A non-numeric type, a missing type file or a missing folder all give Unknown.
    EXPECT_EQ(networkInterfaces::mediumOf(make("wlan0", "1\n", true)), M::Wireless);
    EXPECT_EQ(networkInterfaces::mediumOf(make("eth0", "1\n", false)), M::Ethernet);
    EXPECT_EQ(networkInterfaces::mediumOf(make("tun0", "65534\n", false)), M::Other);
    EXPECT_EQ(networkInterfaces::mediumOf(make("odd0", "ether\n", false)), M::Unknown);
    EXPECT_EQ(networkInterfaces::mediumOf(make("bare0", QByteArray(), false)), M::Unknown);
    EXPECT_EQ(networkInterfaces::mediumOf(root + "/missing0"), M::Unknown);
}

TEST(NetworkInterfaces, ListNeverHoldsLoopbackOrMoreThanThree) {
    const QVariantList list = networkInterfaces::sharedInstance().getNetworkInterfaces();
    EXPECT_LE(list.size(), 3);
    for (const QVariant& v : list) {
        const QVariantMap e = v.toMap();
        EXPECT_NE(e.value("name").toString(), "lo");
        EXPECT_FALSE(e.value("ip").toString().startsWith("127."));
    }
    // networks() must return the same list that getNetworkInterfaces() built.
    EXPECT_EQ(networkInterfaces::sharedInstance().networks(), list);
}

} // namespace
