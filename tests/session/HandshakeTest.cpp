// The handshake messages: request bytes, digests, and how replies are read.

#include "session/ConnectionRecord.h"
#include "session/Handshake.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

using namespace session;
using namespace session::handshake;

namespace {

// Copies the wire bytes (header followed by payload) into a QByteArray so that tests can compare
// hex strings.
QByteArray wireOf(const veskMsg& msg) {
    const auto w = msg.wire();
    return QByteArray(reinterpret_cast<const char*>(w.data()), qsizetype(w.size()));
}

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// The digest is the 40 hex digits read back as 20 bytes. The next test pins every byte this
// request produces.
RemoteControlRequest sampleRequest() {
    RemoteControlRequest r;
    r.digest = securityCodeDigest("00112233445566778899aabbccddeeff01234567");
    r.width = 1024;
    r.height = 768;
    r.optionalFeatures = kDirectOptionalFeatures;
    r.resolutionChoice = kResolution1024x768;
    r.computerName = "desk";
    return r;
}

} // namespace

// Byte layout traced: a 4-byte header (type 2, length 0x44 = 68), a 20-byte digest, width and
// height as 16-bit big-endian values (0x0400 = 1024, 0x0300 = 768), two 32-bit feature words, a
// 16-bit code, two flag bytes and a 32-byte name: 4 + 20 + 4 + 4 + 4 + 2 + 2 + 32 = 72.
TEST(HandshakeRequest, RemoteControlRequestWithoutCommandLineIs72ExactBytes) {
    veskMsg msg;
    buildRemoteControlRequest(sampleRequest(), msg);
    QByteArray expected = hex("00020044"                                   // type 2, 68 bytes
                              "00112233445566778899aabbccddeeff01234567"   // digest
                              "04000300"                                   // 1024 x 768
                              "00000136"                                   // optional features
                              "00000000"                                   // required
                              "0003"                                       // device code
                              "0000");                                     // native, best fit
    // The name field is "desk" padded with 28 zero bytes.
    QByteArray name(32, '\0');
    std::memcpy(name.data(), "desk", 4);
    expected += name;
    ASSERT_EQ(expected.size(), 72);
    EXPECT_EQ(wireOf(msg).toHex(), expected.toHex());
}

// A command line adds 128 bytes after the name, giving 72 + 128 = 200 bytes. The header length
// 0xc4 = 196 is those 200 bytes minus the 4-byte header. The text and its zero occupy bytes 72 to
// 79, and 120 zero bytes fill the rest.
TEST(HandshakeRequest, CommandLineMakesA200ByteRequest) {
    RemoteControlRequest r = sampleRequest();
    r.cmdline = "--kiosk";
    veskMsg msg;
    buildRemoteControlRequest(r, msg);
    const QByteArray wire = wireOf(msg);
    ASSERT_EQ(wire.size(), 200);
    EXPECT_EQ(wire.left(4).toHex(), QByteArray("000200c4"));
    EXPECT_EQ(wire.mid(72, 8), QByteArray("--kiosk\0", 8));
    EXPECT_EQ(wire.mid(80), QByteArray(120, '\0'));
}

// The flag bytes sit at 4 + 20 + 4 + 4 + 4 + 2 = 38 and 39. Choice 2 sets only the native flag,
// choice 3 only the best-fit flag, and choices 0 and 1 set neither.
TEST(HandshakeRequest, ResolutionChoiceSetsItsFlagByte) {
    struct Case {
        int choice;
        uint8_t native, bestFit;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 0, 1}};
    for (const Case& c : cases) {
        RemoteControlRequest r = sampleRequest();
        r.resolutionChoice = c.choice;
        veskMsg msg;
        buildRemoteControlRequest(r, msg);
        EXPECT_EQ(msg.data()[38], c.native) << c.choice;
        EXPECT_EQ(msg.data()[39], c.bestFit) << c.choice;
    }
}

// The name field begins at byte 40 and holds at most 31 bytes of UTF-8 plus a terminating zero.
// Forty 'n' become 31 'n' and a zero. Thirty 'n' plus a two-byte character would need 32 bytes, so
// the character is left out and two zeros follow.
TEST(HandshakeRequest, ComputerNameIsCutTo31BytesAndAZero) {
    RemoteControlRequest r = sampleRequest();
    r.computerName = QString(40, u'n');
    veskMsg msg;
    buildRemoteControlRequest(r, msg);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(msg.data() + 40), 32), QByteArray(31, 'n') + '\0');

    // A multi-byte character is dropped whole rather than cut in half.
    r.computerName = QString(30, u'n') + QString::fromUtf8("\xc3\xa9");
    buildRemoteControlRequest(r, msg);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(msg.data() + 40), 32), QByteArray(30, 'n') + QByteArray(2, '\0'));

    r.computerName.clear();
    buildRemoteControlRequest(r, msg);
    EXPECT_STREQ(reinterpret_cast<const char*>(msg.data() + 40), "Unknown");
}

TEST(HandshakeDigest, SecurityCodeDigestReadsTheLast40HexDigits) {
    struct Case {
        QString password;
        const char* digestHex;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF01234567", "00112233445566778899aabbccddeeff01234567"},
        // Only the last 40 characters count.
        {"zz00112233445566778899aabbccddeeff01234567", "00112233445566778899aabbccddeeff01234567"},
        // A non-hex character counts as 0.
        {"g0112233445566778899aabbccddeeff0123456x", "00112233445566778899aabbccddeeff01234560"},
        // A short text is read as if it had leading zeros.
        {"abc", "0000000000000000000000000000000000000abc"},
        {"", "0000000000000000000000000000000000000000"},
    };
    // The digest is compared as lowercase hex, so the uppercase digits of the first password come
    // out lowercase.
    for (const Case& c : cases) {
        const Digest d = securityCodeDigest(c.password);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(d.data()), 20).toHex(), QByteArray(c.digestHex))
            << c.password.toStdString();
    }
}

// The expected digests are computed here with SHA1_Hash. An own record hashes the lowercased
// account followed by the password. A shared record ignores both arguments and hashes the token's
// bytes followed by the hex-decoded credential. With sharedCategory 9, rmmSessionPwd takes the
// token's place, and when it is unset only the credential is hashed.
TEST(HandshakeDigest, AccountDigestDependsOnTheKindOfRecord) {
    auto sha1 = [](const QByteArray& bytes) {
        Digest d{};
        transport::SHA1_Hash(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), 0, d.data());
        return d;
    };
    ConnectionRecord own;
    // Adjacent string literals join into one, so the hash input is the account immediately
    // followed by the password with no separator.
    EXPECT_EQ(accountDigest(own, "User@Example.COM", "pw"), sha1("user@example.com" "pw"));

    ConnectionRecord shared;
    shared.isShared = true;
    shared.sharedToken = "tok";
    shared.sharedCredential = "0a0b";
    EXPECT_EQ(accountDigest(shared, "ignored", "ignored"), sha1(QByteArray("tok") + hex("0a0b")));

    // rmm is a copy of shared, so its token is still set; the two results show that category 9
    // does not use the token.
    ConnectionRecord rmm = shared;
    rmm.sharedCategory = 9;
    rmm.rmmSessionPwd = "rmm";
    EXPECT_EQ(accountDigest(rmm, "ignored", "ignored"), sha1(QByteArray("rmm") + hex("0a0b")));
    rmm.rmmSessionPwd.reset();
    EXPECT_EQ(accountDigest(rmm, "ignored", "ignored"), sha1(hex("0a0b")));
}

TEST(HandshakeRequest, JsonRequestCarriesDigestAndOrderedText) {
    // The pairs come out in the order given, with the embedded quote escaped, and the result must
    // still parse as a JSON object.
    const QByteArray json = orderedJsonText({{"osAcct", "a\"b"}, {"deviceName", "d"}, {"file64", true}});
    EXPECT_EQ(json, QByteArray(R"({"osAcct":"a\"b","deviceName":"d","file64":true})"));
    EXPECT_TRUE(QJsonDocument::fromJson(json).isObject());

    Digest digest{};
    digest.fill(0x5a);
    veskMsg msg;
    ASSERT_TRUE(buildJsonRequest(veskMsg::kTypeChat, digest, json, msg));
    // On the wire the message is 1560 bytes: type 27, the digest at bytes 4 to 23, and the text
    // from byte 24 ending in a zero. That leaves 1560 - 24 = 1536 bytes including the zero, so
    // 1535 characters fit and 1536 are refused.
    EXPECT_EQ(msg.wireSize(), 1560u);
    EXPECT_EQ(msg.type(), 27);
    EXPECT_EQ(msg.data()[4], 0x5a);
    EXPECT_EQ(msg.data()[23], 0x5a);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(msg.data() + 24)), json);

    // A text that does not fit is refused, never cut into invalid JSON.
    EXPECT_TRUE(buildJsonRequest(veskMsg::kTypeChat, digest, QByteArray(1535, 'x'), msg));
    EXPECT_FALSE(buildJsonRequest(veskMsg::kTypeChat, digest, QByteArray(1536, 'x'), msg));
}

// A direct connection accepts only types 0 and 26 (0x1a); other connections accept any type. For
// both kinds the largest accepted length is 0x650 = 1616. A span shorter than 4 bytes reads as
// BadType.
TEST(HandshakeReply, HeaderCheck) {
    struct Case {
        const char* header;
        bool direct;
        HeaderCheck expected;
    } cases[] = {
        {"00000028", true, HeaderCheck::Ok},
        {"001a0028", true, HeaderCheck::Ok},
        {"00050028", true, HeaderCheck::BadType},   // only 0 and 26 on a direct connection
        {"00050028", false, HeaderCheck::Ok},
        {"00000650", true, HeaderCheck::Ok},        // 1616: the whole body
        {"00000651", true, HeaderCheck::TooLong},   // 1617: past the body
        {"0000ffff", false, HeaderCheck::TooLong},
    };
    for (const Case& c : cases) {
        const QByteArray h = hex(c.header);
        ReplyHeader out;
        EXPECT_EQ(checkReplyHeader({reinterpret_cast<const uint8_t*>(h.constData()), 4}, c.direct, out), c.expected)
            << c.header;
    }
    ReplyHeader out;
    const uint8_t shortHeader[2] = {0, 0};
    EXPECT_EQ(checkReplyHeader(shortHeader, true, out), HeaderCheck::BadType);
}

// The cloud connection's single stream: outer header, then the reply header.
TEST(HandshakeReply, WrappedHeaderCheck) {
    // The outer header is the tag 0x20, one byte that is not checked, and a 16-bit little-endian
    // size that must equal the inner length plus 4; for example, 2c00 is 44 = 40 + 4. The inner
    // length has the same 1616 cap. An inner length over the cap reads as TooLong even when the
    // size also disagrees.
    struct Case {
        const char* outer;
        const char* inner;
        WrappedCheck expected;
    } cases[] = {
        {"20002c00", "00000028", WrappedCheck::Ok},            // 44 = 4 + 40, little-endian
        {"20ff2c00", "00000028", WrappedCheck::Ok},            // the reserved byte is not looked at
        {"20002c00", "00050028", WrappedCheck::Ok},            // any inner type
        {"20000400", "00000000", WrappedCheck::Ok},            // an empty reply
        {"20005406", "00000650", WrappedCheck::Ok},            // 1616: the whole body
        {"21002c00", "00000028", WrappedCheck::BadTag},
        {"00002c00", "00000028", WrappedCheck::BadTag},
        {"20005506", "00000651", WrappedCheck::TooLong},       // 1617: past the body
        {"2000ffff", "0000ffff", WrappedCheck::TooLong},
        {"20002d00", "00000028", WrappedCheck::SizeMismatch},  // one byte more than the inner message
        {"20002b00", "00000028", WrappedCheck::SizeMismatch},
        {"2000002c", "00000028", WrappedCheck::SizeMismatch},  // the size big-endian
        {"20002800", "00000028", WrappedCheck::SizeMismatch},  // the inner header left out
    };
    for (const Case& c : cases) {
        const QByteArray o = hex(c.outer);
        const QByteArray i = hex(c.inner);
        WrappedHeader out;
        EXPECT_EQ(checkWrappedReplyHeader({reinterpret_cast<const uint8_t*>(o.constData()), 4},
                                          {reinterpret_cast<const uint8_t*>(i.constData()), 4}, out),
                  c.expected)
            << c.outer << " " << c.inner;
    }

    // Traced: tag 0x20, outer size 0x2d = 45, inner type 0x1a = 26, inner length 0x29 = 41, and 41
    // + 4 = 45. A 3-byte outer span reads as BadTag and a 2-byte inner span as TooLong.
    const uint8_t outer[4] = {0x20, 0, 0x2d, 0};
    const uint8_t inner[4] = {0, 0x1a, 0, 0x29};
    WrappedHeader out;
    ASSERT_EQ(checkWrappedReplyHeader(outer, inner, out), WrappedCheck::Ok);
    EXPECT_EQ(out.tag, 0x20);
    EXPECT_EQ(out.outerSize, 45);
    EXPECT_EQ(out.inner.type, 26);
    EXPECT_EQ(out.inner.length, 41);
    EXPECT_EQ(checkWrappedReplyHeader(std::span(outer).first(3), inner, out), WrappedCheck::BadTag);
    EXPECT_EQ(checkWrappedReplyHeader(outer, std::span(inner).first(2), out), WrappedCheck::TooLong);
}

namespace {
// Lays out the same 44-byte reply as FakeStreamer::authReply directly in a veskMsg, writing each
// field byte by byte in big-endian order: byte i of a 32-bit value is value >> (24 - 8i). The
// default os here is 5, not 4.
veskMsg replyRecord(uint8_t status, uint32_t features, uint32_t resolution, uint8_t flags = 0, uint16_t os = 5,
                    uint32_t vHigh = 0x00020006, uint32_t vLow = 0x00020007) {
    veskMsg m;
    uint8_t* p = m.data();
    m.setHeader(0, 40);
    p[4] = status;
    p[5] = flags;
    p[6] = uint8_t(os >> 8);
    p[7] = uint8_t(os);
    for (int i = 0; i < 4; ++i) {
        p[28 + i] = uint8_t(features >> (24 - 8 * i));
        p[32 + i] = uint8_t(vHigh >> (24 - 8 * i));
        p[36 + i] = uint8_t(vLow >> (24 - 8 * i));
        p[40 + i] = uint8_t(resolution >> (24 - 8 * i));
    }
    return m;
}
} // namespace

// The resolution word holds the width in its high 16 bits and the height in its low 16 bits:
// 0x07800438 is 1920 x 1080 and 0x05000320 is 1280 x 800. Only choices 2 and 3 take the returned
// size. With those choices, a zero word gives code 3 and keeps the requested size. A non-zero
// status becomes the code and leaves the size unchanged.
TEST(HandshakeReply, StatusAndResolutionOutcomes) {
    struct Case {
        uint8_t status;
        int choice;
        uint32_t resolution;
        int code;
        int width, height;  // after the reply; the request asked for 1024 x 768
    } cases[] = {
        {0, 0, 0x07800438, 0, 1024, 768},  // choices 0 and 1 ignore a returned size
        {0, 1, 0x07800438, 0, 1024, 768},
        {0, 2, 0x07800438, 0, 1920, 1080},
        {0, 3, 0x05000320, 0, 1280, 800},
        {0, 2, 0, 3, 1024, 768},  // native asked, nothing returned
        {0, 3, 0, 3, 1024, 768},
        {1, 2, 0x07800438, 1, 1024, 768},
        {2, 0, 0, 2, 1024, 768},
        {15, 0, 0, 15, 1024, 768},
        {255, 0, 0, 255, 1024, 768},
    };
    for (const Case& c : cases) {
        SessionFeatures f;
        f.imageWidth = 1024;
        f.imageHeight = 768;
        const ReplyOutcome out = interpretAuthReply(readAuthReply(replyRecord(c.status, 0, c.resolution)), c.choice, f);
        EXPECT_EQ(out.code, c.code) << int(c.status) << "/" << c.choice;
        EXPECT_EQ(f.imageWidth, c.width) << int(c.status) << "/" << c.choice;
        EXPECT_EQ(f.imageHeight, c.height) << int(c.status) << "/" << c.choice;
    }

    SessionFeatures f;
    const ReplyOutcome native = interpretAuthReply(readAuthReply(replyRecord(0, 0, 0)), 2, f);
    EXPECT_TRUE(native.logLines.contains("Connection: No resolution return,when request native resolution!!"));
    const ReplyOutcome refused = interpretAuthReply(readAuthReply(replyRecord(1, 0, 0)), 0, f);
    EXPECT_EQ(refused.logLines, QStringList{"Connection: Authentication check fail with reason = 1"});
}

// A pointer to member picks each flag. Each feature constant must set its own flag to 1 and leave
// every other listed flag at 0.
TEST(HandshakeReply, FeatureBitsSwitchTheirFlagsOnly) {
    struct Case {
        uint32_t bits;
        int32_t SessionFeatures::*flag;
    } cases[] = {
        {kFeatureAVSync, &SessionFeatures::enableAVSync},
        {kFeatureUnicodeKey, &SessionFeatures::enableUnicodeKey},
        {kFeatureCommandChannel, &SessionFeatures::enableCommandChannel},
        {kFeatureDataChannel, &SessionFeatures::enableDataChannel},
        {kFeatureVsyncOverlap, &SessionFeatures::enableVsyncOverlap},
        {kFeatureClipboard, &SessionFeatures::enableClipboard},
        {kFeatureLowerBW, &SessionFeatures::enableLowerBW},
    };
    for (const Case& c : cases) {
        SessionFeatures f;
        ASSERT_EQ(interpretAuthReply(readAuthReply(replyRecord(0, c.bits, 0)), 0, f).code, 0);
        for (const Case& other : cases) EXPECT_EQ(f.*other.flag, other.bits == c.bits ? 1 : 0) << std::hex << c.bits;
    }
    // Bits the client does not read change nothing.
    SessionFeatures f;
    interpretAuthReply(readAuthReply(replyRecord(0, 0x00220000, 0)), 0, f);
    for (const Case& c : cases) EXPECT_EQ(f.*c.flag, 0);

    SessionFeatures both;
    // 0x30 turns on both the command channel and the data channel, and each produces its own log
    // line.
    const ReplyOutcome out = interpretAuthReply(readAuthReply(replyRecord(0, 0x30, 0)), 0, both);
    EXPECT_EQ(both.enableCommandChannel, 1);
    EXPECT_EQ(both.enableDataChannel, 1);
    EXPECT_TRUE(out.logLines.contains("Connection: Feature enable: Command channel"));
    EXPECT_TRUE(out.logLines.contains("Connection: Feature enable: ZRData channel"));
}

TEST(HandshakeReply, VersionTypeAndAudioFrames) {
    SessionFeatures f;
    const ReplyOutcome out =
        interpretAuthReply(readAuthReply(replyRecord(0, 0, 0, 0x08, 0x0105, 0x00020006, 0x00020007)), 0, f);
    EXPECT_EQ(f.serverVer, 0x02060207u);
    EXPECT_EQ(f.serverType, 5);
    EXPECT_EQ(f.audioFramesInPacket, 8);
    EXPECT_TRUE(out.logLines.contains("Connection: Server version: 2.6.2.7"));
    EXPECT_TRUE(out.logLines.contains("Connection: Server type string: WIN"));

    struct TypeCase {
        uint8_t type;
        const char* text;
    } types[] = {{2, "ANDROID"}, {3, "MAC"}, {4, "LINUX"}, {5, "WIN"}, {0, "UNKNOWN"}, {9, "UNKNOWN"}};
    for (const TypeCase& t : types) EXPECT_EQ(serverTypeString(t.type), QString(t.text));

    SessionFeatures noFlag;
    interpretAuthReply(readAuthReply(replyRecord(0, 0, 0, 0x07)), 0, noFlag);
    EXPECT_EQ(noFlag.audioFramesInPacket, 0);
}

TEST(HandshakeReply, JsonReplyReadsUpToTheFirstZero) {
    // A header of type 26 and length 30, status 0 at byte 4, and the JSON text from byte 5 up to
    // its zero. The '!' placed after that zero must not be read.
    veskMsg m;
    m.setHeader(26, 30);
    m.data()[4] = 0;
    const char text[] = R"({"file64":true,"x":1})";
    std::memcpy(m.data() + 5, text, sizeof text);
    m.data()[5 + sizeof text] = '!';  // behind the zero: not part of the text
    JsonReply r = readJsonReply(m);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.answer.value("file64").toBool(), true);

    // A body full of non-zero bytes ends at the record's zero tail.
    veskMsg full;
    // Every payload byte is non-zero here. The status at byte 4 is still read as 7, and the text
    // must not parse.
    std::memset(full.data() + 4, 'x', veskMsg::kMaxPayload);
    full.data()[4] = 7;
    r = readJsonReply(full);
    EXPECT_EQ(r.status, 7);
    EXPECT_FALSE(r.valid);
}
