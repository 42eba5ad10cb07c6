// Command channel messages: what the client builds and how streamer messages
// are read.

#include "session/CommandMessage.h"

#include <gtest/gtest.h>

#include <bit>

using namespace session;

namespace {
// Builds a message of the given type whose 16-bit field at offset 0 holds reserved and whose
// 32-bit fields at offsets 4 and 8 hold p1 and p2, so the parse table below can state each case in
// one call.
CommandMessage message(uint16_t type, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t reserved = 0) {
    CommandMessage m(type);
    m.setU16(0, reserved);
    m.setU32(4, p1);
    m.setU32(8, p2);
    return m;
}

// Copies the whole 64 bytes behind data(), so comparisons also cover the zero tail past the fields
// a builder writes.
QByteArray bytesOf(const CommandMessage& m) { return QByteArray(reinterpret_cast<const char*>(m.data()), 64); }
} // namespace

// Each row gives the two arguments and the expected fields. Offset 4 takes the sharp rate and
// offset 8 the smooth one, the reverse of the argument order: {10, 20} gives 20 at offset 4 and 10
// at offset 8. A zero in either argument sets both fields to 30.
TEST(CommandMessageBuild, FrameRateFallsBackTo30WhenEitherIsZero) {
    struct Case {
        uint32_t smooth, sharp, expSharp, expSmooth;
    } cases[] = {{15, 15, 15, 15}, {10, 20, 20, 10}, {0, 20, 30, 30}, {20, 0, 30, 30}};
    for (const Case& c : cases) {
        const CommandMessage m = CommandMessage::frameRate(c.smooth, c.sharp);
        EXPECT_EQ(m.type(), 2);
        EXPECT_EQ(m.u32(4), c.expSharp);
        EXPECT_EQ(m.u32(8), c.expSmooth);
    }
}

// Pins the exact head bytes of fixed messages, with every byte after the head zero.
TEST(CommandMessageBuild, LayoutsAreLittleEndianAndZeroElsewhere) {
    EXPECT_EQ(bytesOf(CommandMessage::disconnect()).toHex(),
              (QByteArray::fromHex("0000070002000000") + QByteArray(56, '\0')).toHex());
    EXPECT_EQ(bytesOf(CommandMessage::cursorHide(true)).toHex(),
              (QByteArray::fromHex("0000030000000000") + QByteArray(56, '\0')).toHex());
    // Hiding leaves offset 4 zero, as the head above shows, while showing writes 1 there.
    EXPECT_EQ(CommandMessage::cursorHide(false).u32(4), 1u);
    EXPECT_EQ(bytesOf(CommandMessage::rtt()), QByteArray(64, '\0'));
    const CommandMessage login = CommandMessage::sessionRequest(CommandMessage::kAutoLogin, 1);
    EXPECT_EQ(bytesOf(login).left(12).toHex(), QByteArray("000017000800000001000000"));
    EXPECT_EQ(CommandMessage::controlDisplay(3).u32(4), 3u);
}

// Without figures, only the f64 time at offset 4 is set, and bytes 12 to 63 stay zero.
TEST(CommandMessageBuild, PingCarriesFiguresOnlyWhenAsked) {
    const double now = 765432101.25;
    const CommandMessage plain = CommandMessage::ping(now, false, 11, 22, 33, 44);
    EXPECT_EQ(plain.type(), 1);
    EXPECT_EQ(plain.f64(4), now);
    EXPECT_EQ(bytesOf(plain).mid(12), QByteArray(52, '\0'));

    const CommandMessage rich = CommandMessage::ping(now, true, 11, 22, 33, 44);
    // The slots do not follow the argument order: the third argument (33) lands at offset 16 and
    // the second (22) at offset 20.
    EXPECT_EQ(rich.u32(12), 11u);  // ping
    EXPECT_EQ(rich.u32(16), 33u);  // frames receive time
    EXPECT_EQ(rich.u32(20), 22u);  // frames size
    EXPECT_EQ(rich.u32(24), 44u);  // fps
    // The rich form also fills a fixed 16-bit field at offset 30.
    EXPECT_EQ(rich.u16(30), 0x4C4B);
}

// Types 17 and 99 choose their action from the sub-code at offset 4 and take the value from offset
// 8. A nonzero reserved field turns type 7 into Skip. Unknown types and sub-codes become Ignore,
// though type 99 still reports its offset 8 value. Type 101 puts offset 4 in value and offset 8 in
// value2.
TEST(CommandMessageParse, StreamerMessagesBecomeActions) {
    struct Case {
        CommandMessage m;
        CommandAction::Kind kind;
        uint32_t value;
    } cases[] = {
        {message(7, 0, 0, 1), CommandAction::Skip, 0},  // reserved field set: skipped
        {message(7), CommandAction::ForceDisconnect, 0},
        {message(8), CommandAction::ServerExit, 0},
        {message(4, 1), CommandAction::CursorBlendingCap, 1},
        {message(6, 9), CommandAction::ClientInfoRequest, 9},
        {message(17, 0), CommandAction::StreamerLogin, 0},
        {message(17, 4), CommandAction::StreamerNoControl, 0},
        {message(17, 5, 1), CommandAction::StreamerReboot, 1},
        {message(17, 6, 3), CommandAction::StreamerClientCount, 3},
        {message(17, 9), CommandAction::Ignore, 0},
        {message(25, 2), CommandAction::UACStatus, 2},
        {message(26, 5), CommandAction::ControlDisplay, 5},
        {message(99, 0, 4), CommandAction::FileTransferStatus, 4},
        {message(99, 1, 4), CommandAction::FileTransferDeviceChange, 4},
        {message(99, 2, 4), CommandAction::Ignore, 4},
        {message(101, 7, 8), CommandAction::FileTransferCancel, 7},
        {message(55), CommandAction::Ignore, 0},
    };
    for (const Case& c : cases) {
        const CommandAction a = parseCommandMessage(c.m);
        EXPECT_EQ(a.kind, c.kind) << c.m.type();
        EXPECT_EQ(a.value, c.value) << c.m.type();
    }
    EXPECT_EQ(parseCommandMessage(message(101, 7, 8)).value2, 8u);
}

TEST(CommandMessageParse, SessionIdentifierAndPingAnswer) {
    CommandMessage id(18);
    id.setU32(12, 1);
    id.setU32(16, 2);
    // The field at offset 12 is the high half and the one at 16 the low half: 1 × 4294967296 + 2 =
    // 4294967298.
    EXPECT_EQ(QString::number(parseCommandMessage(id).sessionID), QString("4294967298"));

    CommandMessage ping(1);
    ping.setF64(4, 123.5);
    // Bandwidth is read as a 16-bit field at offset 28.
    ping.setU16(28, 800);
    const CommandAction a = parseCommandMessage(ping);
    EXPECT_EQ(a.kind, CommandAction::Ping);
    EXPECT_EQ(a.pingTime, 123.5);
    EXPECT_EQ(a.bandwidth, 800);

    // Fewer than 64 bytes are read as zero-filled, never past the input.
    const uint8_t shortInput[3] = {0, 0, 7};
    // The type is the little-endian 16-bit field at offset 2, so bytes {0, 0, 7}, padded with
    // zeros, read as 7.
    EXPECT_EQ(CommandMessage::fromBytes(shortInput).type(), 7);
}

TEST(CommandMessageBuild, ClientInfoAnswerRepeatsTheRequestHead) {
    // The answer repeats the first 12 bytes of the request, including the request's offset 8
    // field.
    CommandMessage request = message(6, 0, 0xdeadbeef);
    const CommandMessage answer = CommandMessage::clientInfoAnswer(request, "0123456789abcdef");
    EXPECT_EQ(bytesOf(answer).left(12), bytesOf(request).left(12));
    EXPECT_EQ(bytesOf(answer).mid(12, 17), QByteArray("0123456789abcdef\0", 17));
    EXPECT_EQ(bytesOf(answer).mid(29), QByteArray(35, '\0'));

    // At most 51 bytes of text, whole characters only, always a zero behind.
    const CommandMessage longAnswer = CommandMessage::clientInfoAnswer(request, QString(60, u'x'));
    // Text fills offsets 12 to 62, and the last byte stays zero: 12 + 51 + 1 = 64.
    EXPECT_EQ(bytesOf(longAnswer).mid(12), QByteArray(51, 'x') + '\0');
    // Each é takes two UTF-8 bytes, so 26 of them need 52 bytes. Only 25 fit (50 bytes at offsets
    // 12 to 61), and bytes 62 and 63 stay zero rather than holding half a character.
    const CommandMessage wide = CommandMessage::clientInfoAnswer(request, QString(26, QChar(0x00e9)));
    EXPECT_EQ(bytesOf(wide).mid(12, 50), QString(25, QChar(0x00e9)).toUtf8());
    EXPECT_EQ(bytesOf(wide).mid(62), QByteArray(2, '\0'));
}

TEST(CommandMessageParse, ClientInfoItemsByKind) {
    const QVariantMap info{{"UUID", "u"},        {"BUNDLEID", "b"}, {"APPVERSION", "v"}, {"DEVICEID", "3"},
                           {"UPSELLINFO", "up"}, {"OEMID", "o"},    {"EXTRAID", "e"}};
    // Kinds 5 and 8 return the first fallback argument, kind 9 the second, and kinds 10 and 11
    // return empty. The other kinds read a map key.
    const char* expected[] = {"u", "b", "v", "3", "up", "user", "o", "e", "user", "shown", "", ""};
    for (uint32_t kind = 0; kind < 12; ++kind)
        EXPECT_EQ(clientInfoItem(kind, info, "user", "shown"), QString(expected[kind])) << kind;
    // A non-string value under the key gives an empty result.
    EXPECT_EQ(clientInfoItem(0, QVariantMap{{"UUID", 5}}, "", ""), QString());
}
