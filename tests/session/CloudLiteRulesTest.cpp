// The choices of the cloud-brokered connection that need no peer: the
// transport a record asks for, the no-SSLv3 version rule, the outer header
// and the file request.

#include "session/ConnectionRecord.h"
#include "session/FileAuthentication.h"
#include "session/Handshake.h"
#include "session/veskCloudLiteConnection.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

using namespace session;
using Transport = veskCloudLiteConnection::Transport;

namespace {

// The port defaults to 6783.
ConnectionRecord recordWith(int32_t devType, uint8_t capability, int32_t port = 6783) {
    ConnectionRecord r;
    r.dev_type = devType;
    r.capability = capability;
    r.port = port;
    return r;
}

QString text(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

} // namespace

TEST(CloudLiteRules, TransportAndRelayTlsByRecord) {
    const struct {
        int32_t devType;
        uint8_t capability;
        int32_t port;
        Transport transport;
        bool relayTls;
    } cases[] = {
        {120, 0, 6790, Transport::Relay, false},
        {120, 0, 443, Transport::Relay, true},  // 443 means TLS even without the capability bit
        {120, 1, 6790, Transport::Relay, true},
        {65535, 1, 6783, Transport::LanTls, true},
        {65535, 3, 6783, Transport::LanTls, true},
        {65535, 2, 6783, Transport::PlainLan, false},
        {0, 0, 6783, Transport::PlainLan, false},
    };
    // The trace prints device type, capability and port, so a failing row can be found.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.devType << "/" << int(c.capability) << "/" << c.port);
        const ConnectionRecord r = recordWith(c.devType, c.capability, c.port);
        EXPECT_EQ(veskCloudLiteConnection::transportFor(r), c.transport);
        EXPECT_EQ(veskCloudLiteConnection::relayUsesTls(r), c.relayTls);
    }
}

TEST(CloudLiteRules, NoSslV3ByStreamerVersion) {
    const struct {
        uint16_t type;
        std::optional<QString> version;
        bool safe;
    } cases[] = {
        {5, "2.6.2.3", true},
        {5, "2.6.2", false},  // three parts
        {5, "2.6.2.2", false},
        {5, "2.6.10.0", true},  // parts compare as numbers, not as text
        {5, "3.0.0.0", true},
        {5, "2.5.9.9", false},
        {5, "2.6.2.3.1", true},  // only the first four parts count
        {3, "2.6.2.3", false},
        {3, "2.6.2.7", true},
        {3, "2.6.3.0", true},
        {2, "9.9.9.9", false},  // only Windows and Mac streamers
        {5, std::nullopt, false},
        {5, "", false},
        {5, "a.b.c.d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.version.value_or("(none)").toStdString());
        ConnectionRecord r;
        r.type = c.type;
        r.zrs_ver = c.version;
        EXPECT_EQ(veskCloudLiteConnection::streamerCanUseSafeSSL(r), c.safe);
    }
    // Equal versions count as no less; a version with only three parts never meets a four-part
    // one.
    EXPECT_TRUE(veskCloudLiteConnection::isNoLessThanVersion("2.6.2.7", "2.6.2.7"));
    EXPECT_FALSE(veskCloudLiteConnection::isNoLessThanVersion("2.6.2.7", "2.6.2"));
}

TEST(CloudLiteRules, OuterHeaderOfTheRemoteControlRequests) {
    // 72 and 200 bytes on the wire: header and payload of 68 or 196.
    EXPECT_EQ(veskCloudLiteConnection::outerHeader(72), (std::array<uint8_t, 4>{0x20, 0x00, 0x48, 0x00}));
    EXPECT_EQ(veskCloudLiteConnection::outerHeader(200), (std::array<uint8_t, 4>{0x20, 0x00, 0xc8, 0x00}));
    EXPECT_EQ(veskCloudLiteConnection::outerHeader(1560), (std::array<uint8_t, 4>{0x20, 0x00, 0x18, 0x06}));
}

// ---- File request ---------------------------------------------------------------

class FileRequest : public ::testing::Test {
protected:
    // Each test starts from this identity and a record holding only the hashed security code.
    FileRequest() {
        who.dispName = "Desk Tester";
        who.deviceName = "test-client";
        who.displayName = "Original Name";
        who.uuid = "0123456789abcdef";
        who.qnid = "tester@example.com";
        who.version = "1.2.3";
        record.password = transport::hashPassword("fielddesk");
    }
    FileAuthentication::Identity who;
    ConnectionRecord record;
};

TEST_F(FileRequest, WithoutTheOsAccountBitOnlyTheIdentity) {
    record.pw_require = 4;  // other bits do not ask for the account
    record.OSAccount = "admin";
    record.personalCode = "1234";
    // Field order is fixed: dispName, deviceName, displayName, uuid, qnid, version, then file64.
    EXPECT_EQ(text(FileAuthentication::requestJson(record, who)),
              QString(R"({"dispName":"Desk Tester","deviceName":"test-client","displayName":"Original Name",)"
                      R"("uuid":"0123456789abcdef","qnid":"tester@example.com","version":"1.2.3","file64":true})"));
}

TEST_F(FileRequest, TheOsAccountAndThePersonalCodeComeFirstWhenAsked) {
    // Bit 8 of pw_require adds the account fields ahead of the identity.
    record.pw_require = 8;
    record.OSAccount = "admin";
    record.OSDomain = "OFFICE";
    // The quote in the password checks that values are JSON-escaped, as "p\"w".
    record.setOSPasswordWithString("p\"w");
    record.personalCode = "1234";
    const QByteArray json = FileAuthentication::requestJson(record, who);
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(o.value("osPwd").toString(), QString("p\"w"));
    EXPECT_EQ(o.value("pCode").toString(), QString("7110eda4d09e062aa5e4a390b0a572ac0d2c0220"));  // SHA-1 of "1234"
    // The order is osAcct, osDomain, osPwd, then pCode when present.
    EXPECT_TRUE(json.startsWith(R"({"osAcct":"admin","osDomain":"OFFICE","osPwd":"p\"w","pCode":")"));
    EXPECT_TRUE(json.endsWith(R"("version":"1.2.3","file64":true})"));

    // Absent account fields are empty texts; no personal code, no "pCode".
    record.OSAccount.reset();
    record.OSDomain.reset();
    record.OSPassword.reset();
    record.personalCode = "";
    // Empty account fields still appear as empty texts at the front.
    EXPECT_TRUE(FileAuthentication::requestJson(record, who).startsWith(R"({"osAcct":"","osDomain":"","osPwd":"","dispName")"));
}

TEST_F(FileRequest, RequestRecordCarriesTheSecurityCodeDigestAndTheJson) {
    veskMsg msg;
    ASSERT_TRUE(FileAuthentication::buildRequest(record, who, msg));
    EXPECT_EQ(msg.type(), 29);
    EXPECT_EQ(msg.length(), 1556);
    // 4 header bytes plus 1556 gives 1560 on the wire.
    EXPECT_EQ(msg.wireSize(), 1560u);
    const handshake::Digest digest = handshake::securityCodeDigest(record.password);
    // The digest starts right after the 4-byte header.
    EXPECT_EQ(std::memcmp(msg.data() + 4, digest.data(), digest.size()), 0);
    const QByteArray json = FileAuthentication::requestJson(record, who);
    // The JSON starts at 24, which is 4 + 20, and ends at its NUL.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(msg.data() + 24)), json);

    // A JSON text past its 1535 bytes is refused, never cut.
    who.displayName = QString(1600, u'x');
    EXPECT_FALSE(FileAuthentication::buildRequest(record, who, msg));
    // A refused build leaves the message with length 0.
    EXPECT_EQ(msg.length(), 0);
}

TEST(CloudLiteRules, File64OnlyFromABooleanTrue) {
    const struct {
        const char* json;
        bool file64;
    } cases[] = {
        {R"({"file64":true})", true},
        {R"({"file64":false})", false},
        {R"({})", false},
        {R"({"file64":"true"})", false},
        {R"({"file64":1})", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        veskMsg reply;
        // The length counts the status byte plus the JSON.
        reply.setHeader(26, uint16_t(1 + std::strlen(c.json)));
        // The JSON goes at offset 5, after the 4-byte header and the status byte.
        std::memcpy(reply.data() + 5, c.json, std::strlen(c.json));
        // Only a JSON boolean true counts; a string, a number, a missing key or unparseable text
        // all give false.
        EXPECT_EQ(FileAuthentication::isFile64(handshake::readJsonReply(reply)), c.file64);
    }
}
