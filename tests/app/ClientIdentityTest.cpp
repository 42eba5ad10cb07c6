// The identifiers the client is known by, and the client information dictionary.
#include "app/ClientIdentity.h"

#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

using app::ClientIdentity;

namespace {

class ClientIdentityTest : public testing::Test {
protected:
    void SetUp() override { platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/p.conf"); }
    void TearDown() override { platform::Preferences::setFileForTesting({}); }
    platform::Preferences& prefs = platform::Preferences::shared();
};

// The key starts absent, so the first userUUID call has to create the value. It returns 16 raw
// bytes and stores them as a byte array. A second call returns those same bytes instead of drawing
// new random ones.
TEST_F(ClientIdentityTest, UserIdentifierIsMadeOnceAndKept) {
    EXPECT_FALSE(prefs.contains(ClientIdentity::kUserIdentifierKey));
    const QByteArray first = ClientIdentity::userUUID(prefs);
    EXPECT_EQ(first.size(), 16);
    EXPECT_EQ(prefs.value(ClientIdentity::kUserIdentifierKey).typeId(), QMetaType::QByteArray);
    EXPECT_EQ(ClientIdentity::userUUID(prefs), first);
    // Another user (another preference file) gets another one.
    platform::Preferences::setFileForTesting(testsupport::freshDir("prefs") + "/p.conf");
    // prefs still names the shared object, which now reads the new empty file. With no stored key,
    // a new random identifier is drawn, and two random 16-byte values are not expected to match.
    EXPECT_NE(ClientIdentity::userUUID(prefs), first);
}

// Each case seeds the key with an older or damaged form. A UUID written as text, with or without
// braces and dashes and in either letter case, is parsed into the same 16 bytes. Any other text,
// or bytes of another length than 16, is replaced by a new random identifier. That random value
// can only be checked for length, type and stability.
TEST_F(ClientIdentityTest, OlderOrDamagedStoredForms) {
    struct Case {
        const char* what;
        QVariant stored;
        QByteArray expected;  // empty: a new random identifier
    } cases[] = {
        {"UUID text", QString("{00112233-4455-6677-8899-aabbccddeeff}"),
         QByteArray::fromHex("00112233445566778899aabbccddeeff")},
        {"32 hex digits", QString("00112233445566778899AABBCCDDEEFF"),
         QByteArray::fromHex("00112233445566778899aabbccddeeff")},
        {"text that is no UUID", QString("hello"), {}},
        {"bytes of the wrong length", QByteArray("short"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prefs.setValue(ClientIdentity::kUserIdentifierKey, c.stored);
        const QByteArray got = ClientIdentity::userUUID(prefs);
        EXPECT_EQ(got.size(), 16);
        // An empty expected value marks the cases that get a random identifier, which has no fixed
        // value to compare.
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(got, c.expected);
        }
        // Always stored as bytes afterwards, and stable.
        EXPECT_EQ(prefs.value(ClientIdentity::kUserIdentifierKey).typeId(), QMetaType::QByteArray);
        // The second read returns what the first one wrote back, so the repair happens once and is
        // kept.
        EXPECT_EQ(ClientIdentity::userUUID(prefs), got);
    }
}

TEST_F(ClientIdentityTest, DerivationIsTheTruncatedDigestOfMacTagAndUser) {
    const QByteArray user = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // The digest input is the hardware address text, then the tag, then the user identifier as
    // lowercase hex, joined with no separators: "a1b2c3d4e5f6" + "AZRS" + 32 hex digits. SHA-1
    // gives 20 bytes, and only the first 16 are kept.
    const QByteArray expected =
        QCryptographicHash::hash("a1b2c3d4e5f6AZRS00112233445566778899aabbccddeeff", QCryptographicHash::Sha1)
            .left(16);
    EXPECT_EQ(ClientIdentity::deriveIdentifier("a1b2c3d4e5f6", "AZRS", user), expected);
    // An empty tag changes the digest input and so the result, but the truncation still gives 16
    // bytes.
    EXPECT_NE(ClientIdentity::deriveIdentifier("a1b2c3d4e5f6", "", user), expected);
    EXPECT_EQ(ClientIdentity::deriveIdentifier("a1b2c3d4e5f6", "", user).size(), 16);
}

TEST_F(ClientIdentityTest, TheHardwareAddressIsRememberedSoTheIdentifiersStay) {
    // Seeding the remembered address makes derive use it instead of reading the machine's own
    // address, so the outcome is the same on every host.
    prefs.setValue(ClientIdentity::kIdentifierMacKey, "0a0b0c0d0e0f");
    const ClientIdentity a = ClientIdentity::derive(prefs);
    EXPECT_EQ(a.macText, "0a0b0c0d0e0f");
    const ClientIdentity b = ClientIdentity::derive(prefs);
    EXPECT_EQ(a.userSpaceUUIDData, b.userSpaceUUIDData);
    EXPECT_EQ(a.azrsUUIDData, b.azrsUUIDData);
    EXPECT_NE(a.userSpaceUUIDData, a.azrsUUIDData);
    // The user-space identifier is the derivation with an empty tag over the stored user
    // identifier. The other identifier must differ from it.
    EXPECT_EQ(a.userSpaceUUIDData, ClientIdentity::deriveIdentifier("0a0b0c0d0e0f", "", a.userUUIDData));
    EXPECT_TRUE(a.streamerUUIDData.isEmpty());

    // A damaged remembered value is replaced by the current address (or nothing).
    prefs.setValue(ClientIdentity::kIdentifierMacKey, "not a mac");
    // Comparing against currentMacText rather than a literal keeps the check valid on any machine,
    // including one where that call yields no address.
    EXPECT_EQ(ClientIdentity::identifierMacText(prefs), ClientIdentity::currentMacText());
}

TEST_F(ClientIdentityTest, ClientInfoDictionaryHasExactlyTheKeysAsText) {
    const QByteArray id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QVariantMap info = ClientIdentity::buildClientInfoDict(id, "1.2.3", "desk");
    const QStringList keys{"UUID",       "BUNDLEID", "APPVERSION", "DEVICEID", "UPSELLINFO",
                           "USERACCOUNT", "OEMID",    "EXTRAID",    "CLIENTHOST"};
    // Comparing the key sets catches both a missing key and an extra one, in any order.
    EXPECT_EQ(QSet<QString>(info.keyBegin(), info.keyEnd()), QSet<QString>(keys.begin(), keys.end()));
    // Every value is text, including ones that look numeric, such as DEVICEID "3" and the sixteen
    // zeros of UPSELLINFO.
    for (const QString& k : keys) EXPECT_EQ(info.value(k).typeId(), QMetaType::QString) << k.toStdString();
    // The UUID entry is the 16 bytes as 32 lowercase hex digits with no dashes or braces.
    EXPECT_EQ(info["UUID"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(info["APPVERSION"], "1.2.3");
    EXPECT_EQ(info["DEVICEID"], "3");
    EXPECT_EQ(info["UPSELLINFO"], "0000000000000000");
    EXPECT_EQ(info["OEMID"], "");
    EXPECT_EQ(info["EXTRAID"], "");
    EXPECT_EQ(info["CLIENTHOST"], "desk");
    // USERACCOUNT depends on the running user and host, so only its shape is checked: one '@' with
    // non-empty parts on both sides and no whitespace anywhere.
    EXPECT_TRUE(QRegularExpression("^[^@\\s]+@[^@\\s]+$").match(info["USERACCOUNT"].toString()).hasMatch());
}

TEST_F(ClientIdentityTest, HostNameHasNoQuotes) {
    // The name is read from the live host, so only properties that hold for any host are checked.
    const QString name = ClientIdentity::getHostName();
    EXPECT_FALSE(name.isEmpty());
    EXPECT_FALSE(name.contains('"'));
}

} // namespace
