// The test streamer (tools/streamer) as a client sees it: a handshake and
// the session channels over loopback, built here from the protocol, and the
// pictures decoded with libavcodec.
#include "support/TestSupport.h"
#include "tools/StreamerWire.h"
#include "tools/TestCertificate.h"
#include "tools/TestH264Decoder.h"
#include "tools/ToolProcess.h"

#include "streamer/TestPattern.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <map>
#include <sys/time.h>

using namespace streamertest;
namespace pattern = streamer::pattern;

namespace {

// The streamer appends one JSON object per line to this file, and records() parses it line by
// line.
const QString kRecordName = "record.jsonl";

// Gives the lowercase hex of the 20-byte SHA-1 digest. Each snprintf writes two digits and a
// terminator that the next call overwrites, and the last terminator lands at hex[40]; a byte 0x0a
// becomes "0a".
std::string sha1Hex(const std::string& text) {
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// The NAL units of an access unit without their start codes.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& au) {
    // Each start is the index just after a 00 00 01 code.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends three bytes before the next start, and then trailing zeros are dropped,
        // which also removes the extra leading zero of a four-byte start code. For 00 00 00 01 67
        // AA 00 00 00 01 68 BB the starts are 4 and 10 and the first unit is 67 AA, so three- and
        // four-byte start codes compare the same.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (end > starts[k] && au[end - 1] == 0) --end;
        out.emplace_back(au.begin() + std::ptrdiff_t(starts[k]), au.begin() + std::ptrdiff_t(end));
    }
    return out;
}

// Each test gets a fresh sandbox folder, so the record file starts empty.
class StreamerTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testsupport::freshDir("streamer"); }

    QString recordPath() const { return dir_ + "/" + kRecordName; }

    // The streamer on a free port with a record file; nullptr (and a failure) when it does not start.
    std::unique_ptr<ToolProcess> startStreamer(QStringList args, const QString& ready = "^(\\d+)$") {
        // A port of 0 is added unless the caller gives --port or --relay, and every streamer
        // writes its record into the test folder.
        if (!args.contains("--port") && !args.contains("--relay")) args << "--port" << "0";
        args << "--record" << recordPath();
        QString error;
        auto p = ToolProcess::start(streamerProgram(), args, ready, ToolProcess::Channel::Stdout, &error);
        if (!p) ADD_FAILURE() << error.toStdString();
        return p;
    }

    // Rereads the whole file on each call; the empty piece after the final newline is skipped, and
    // a line that is not valid JSON yields an empty object.
    std::vector<QJsonObject> records() const {
        std::vector<QJsonObject> out;
        for (const QByteArray& line : testsupport::readFile(recordPath()).split('\n'))
            if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
        return out;
    }

    std::vector<QJsonObject> recordsOf(const QString& event) const {
        std::vector<QJsonObject> out;
        for (const QJsonObject& o : records())
            if (o.value("event").toString() == event) out.push_back(o);
        return out;
    }

    // Polls for up to ten seconds, since the streamer writes records on its own schedule after the
    // traffic they describe.
    bool waitForRecord(const std::function<bool(const QJsonObject&)>& match) {
        return testsupport::waitUntil(
            [&] {
                for (const QJsonObject& o : records())
                    if (match(o)) return true;
                return false;
            },
            10000);
    }

    // A remote-control handshake on P that must succeed, then the channels.
    bool openDirectSession(int port, DirectChannels& ch, uint32_t features = kDirectFeatures) {
        SocketWire auth(connectLoopback(port));
        Reply r;
        // Only status 0 counts; the channels are opened according to bits 0x10 and 0x20 of what
        // the streamer granted, not of what was offered.
        if (!exchange(auth, remoteRequest("fielddesk", features), false, r) || r.status() != 0) return false;
        return ch.open(port, (r.granted() & 0x10) != 0, (r.granted() & 0x20) != 0);
    }

    static void expectBars(const TestH264Decoder& d) {
        // The tolerance of 12 per component allows for the lossy encode; each bar is sampled at
        // the pattern's own sample point, scaled to the decoded size.
        for (int i = 0; i < pattern::kBarCount; ++i) {
            const pattern::Yuv want = pattern::toYuv(pattern::kBars[i]);
            const pattern::Yuv got = d.at(pattern::sampleX(i, d.width()), pattern::sampleY(d.height()));
            EXPECT_NEAR(got.y, want.y, 12) << "bar " << i;
            EXPECT_NEAR(got.u, want.u, 12) << "bar " << i;
            EXPECT_NEAR(got.v, want.v, 12) << "bar " << i;
        }
    }

    QString dir_;
};

TEST_F(StreamerTest, DirectSessionStreamsTheDesktopAndRecordsWhatCrossedTheWire) {
    auto streamer = startStreamer({"--size", "320x240", "--fps", "0"});
    ASSERT_TRUE(streamer);
    const int port = streamer->port();

    SocketWire auth(connectLoopback(port));
    Reply r;
    // The third argument is the command line the client sends; the record later shows it as
    // cmdline.
    ASSERT_TRUE(exchange(auth, remoteRequest("fielddesk", kDirectFeatures, "run --this"), false, r));
    EXPECT_EQ(r.type, 0);
    ASSERT_EQ(r.payload.size(), 40u);
    EXPECT_EQ(r.status(), 0);
    // With the default security code every offered feature is granted, and the reported size is
    // the one given by --size.
    EXPECT_EQ(r.granted(), kDirectFeatures);
    EXPECT_EQ(r.width(), 320);
    EXPECT_EQ(r.height(), 240);
    EXPECT_EQ(r.os(), 5);
    EXPECT_EQ(r.version(), 0x02060207u);

    DirectChannels ch;
    ASSERT_TRUE(ch.open(port));
    uint8_t audio[8];
    ASSERT_TRUE(ch.readAudio(audio, sizeof audio));
    EXPECT_EQ(std::vector<uint8_t>(audio, audio + 8), std::vector<uint8_t>(8, 0)) << "sample rate 0: no sound";

    ASSERT_TRUE(ch.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts = 0;
    ASSERT_TRUE(ch.readFrame(frame, ts));
    // NAL type 7 is an H.264 sequence parameter set, which a key frame must carry before its IDR
    // slice.
    EXPECT_EQ(firstNalType(frame), 7) << "a key frame starts with its SPS";
    EXPECT_TRUE(hasIdr(frame));
    TestH264Decoder decoder;
    ASSERT_TRUE(decoder.decode(frame));
    EXPECT_EQ(decoder.width(), 320);
    EXPECT_EQ(decoder.height(), 240);
    expectBars(decoder);

    // A key typed and the pointer moved show on the desktop: the mark is white on the grey background.
    const int px = 250, py = 220;
    // The sample point must start dark, so that a later bright value proves the pointer mark and
    // not the background.
    ASSERT_LT(decoder.at(px, py).y, 100);
    // Message type 1 is the key press and 2 its release, both for virtual key 0x41. The third word
    // puts scan code 0x1E in bits 16 to 23 with a count of 1 in the low bits, and the release adds
    // 0xC0000000; the record check below expects vk 0x41 and scan 0x1E.
    ASSERT_TRUE(ch.sendControl(1, 0x41, (0x1E << 16) | 1 | 0x02000000));
    ASSERT_TRUE(ch.sendControl(2, 0x41, (0x1E << 16) | 1 | 0x02000000 | 0xC0000000));
    // The pointer position packs y into the high 16 bits and x into the low ones: 220 << 16 | 250
    // is 0x00DC00FA.
    ASSERT_TRUE(ch.sendControl(10, 0, uint32_t(py) << 16 | uint32_t(px)));
    bool marked = false;
    // Input reaches the picture asynchronously, so up to 100 further frames are pulled until the
    // mark shows.
    for (int i = 0; i < 100 && !marked; ++i) {
        ASSERT_TRUE(ch.sendToken(kTokenNext));
        ASSERT_TRUE(ch.readFrame(frame, ts));
        ASSERT_TRUE(decoder.decode(frame));
        marked = decoder.at(px, py).y > 200;
    }
    EXPECT_TRUE(marked) << "no pointer mark at " << px << "," << py;
    expectBars(decoder);

    // The record holds what crossed the wire.
    const auto handshakes = recordsOf("handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    const QJsonObject h = handshakes[0];
    // The record counts 200 bytes in all: the header 000200c4 gives type 2 and a payload of 0xC4 =
    // 196 bytes, plus four header bytes. The hex must then show 20 zero bytes right after the
    // header instead of the digest.
    EXPECT_EQ(h.value("bytes").toInt(), 200);
    EXPECT_EQ(h.value("digest").toString(), "ok");
    EXPECT_EQ(h.value("cmdline").toString(), "run --this");
    EXPECT_EQ(h.value("computerName").toString(), "test-client");
    const QString hex = h.value("hex").toString();
    EXPECT_TRUE(hex.startsWith("000200c4" + QString(40, '0'))) << "the digest is not recorded: " << hex.toStdString();

    // Two listening sockets keep no order between them: "order" says where each channel stands.
    std::map<int, QString> order;
    // The map sorts by the recorded order value, so the string below does not depend on the order
    // in which the records were written.
    for (const QJsonObject& c : recordsOf("channel")) order[c.value("order").toInt()] = c.value("channel").toString();
    QStringList names;
    for (const auto& [position, name] : order) names << QString("%1:%2").arg(position).arg(name);
    EXPECT_EQ(names.join(",").toStdString(),
              "1:control,2:video,3:commandRead,4:commandWrite,5:dataRead,6:dataWrite,7:audio");

    ASSERT_TRUE(waitForRecord([](const QJsonObject& o) {
        // Key and pointer records are written asynchronously, so they are waited for instead of
        // read once.
        return o.value("event") == "key" && o.value("down").toBool() && o.value("text") == "A" &&
               o.value("vk").toInt() == 0x41 && o.value("scan").toInt() == 0x1E;
    }));
    ASSERT_TRUE(waitForRecord([&](const QJsonObject& o) {
        return o.value("event") == "pointer" && o.value("action") == "move" && o.value("x").toInt() == px &&
               o.value("y").toInt() == py;
    }));
    const auto tokens = recordsOf("token");
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front().value("value").toString(), "0x12340001");
    // The streamer must exit with code 0 when it is stopped in the middle of a session.
    EXPECT_EQ(streamer->stop(), 0) << streamer->log().toStdString();
}

TEST_F(StreamerTest, KeyFramesComeOnStartAndOnRequestOnly) {
    auto streamer = startStreamer({"--size", "192x128", "--fps", "0"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    TestH264Decoder decoder;
    // Only the start token, an explicit key-frame request and kTokenScreenNext bring key frames,
    // and plain next tokens never do; a key frame must both contain an IDR and start with an SPS.
    const struct {
        uint32_t token;
        bool key;
    } steps[] = {{kTokenStart, true},     {kTokenNext, false},       {kTokenNext, false}, {kTokenKeyFrame, true},
                 {kTokenNext, false},     {kTokenScreenNext, true},  {kTokenNext, false}};
    for (const auto& step : steps) {
        ASSERT_TRUE(ch.sendToken(step.token));
        std::vector<uint8_t> frame;
        uint32_t ts;
        ASSERT_TRUE(ch.readFrame(frame, ts));
        EXPECT_EQ(hasIdr(frame), step.key) << std::hex << step.token;
        EXPECT_EQ(firstNalType(frame) == 7, step.key) << std::hex << step.token;
        EXPECT_TRUE(decoder.decode(frame)) << std::hex << step.token;
    }
    // The streamer records a frame right after sending it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return recordsOf("frame").size() == std::size(steps); }, 10000));
    const auto frames = recordsOf("frame");
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].value("key").toBool(), steps[i].key) << i;
}

// One streamer per case; statuses lists the status expected from each successive handshake on it,
// in order.
struct AnswerCase {
    const char* name;
    QStringList args;
    std::string code;
    std::vector<int> statuses;  // one handshake each
};

class StreamerAnswerTest : public StreamerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(StreamerAnswerTest, HandshakeIsAnsweredWithTheStatus) {
    const AnswerCase& c = GetParam();
    auto streamer = startStreamer(c.args);
    ASSERT_TRUE(streamer);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
        SocketWire auth(connectLoopback(streamer->port()));
        Reply r;
        ASSERT_TRUE(exchange(auth, remoteRequest(c.code, kDirectFeatures), false, r)) << i;
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.status(), c.statuses[i]) << "handshake " << i;
        // Features are granted only with status 0; any refusal grants none.
        EXPECT_EQ(r.granted(), c.statuses[i] == 0 ? kDirectFeatures : 0u) << "handshake " << i;
    }
}

// Without --security-code the code fielddesk is accepted. A wrong code gets 1 even when --answer
// forces another status, so the code is checked first, and with --answer-count 2 the forced status
// covers two handshakes and the third is accepted.
INSTANTIATE_TEST_SUITE_P(
    Answers, StreamerAnswerTest,
    ::testing::Values(AnswerCase{"WrongCode", {}, "not-the-code", {1}},
                      AnswerCase{"OwnCode", {"--security-code", "s3cret"}, "s3cret", {0}},
                      AnswerCase{"OwnCodeWrong", {"--security-code", "s3cret"}, "fielddesk", {1}},
                      AnswerCase{"Busy", {"--answer", "busy"}, "fielddesk", {2}},
                      AnswerCase{"FeatureNotSupported", {"--answer", "feature-not-supported"}, "fielddesk", {3}},
                      AnswerCase{"CredentialNeeded", {"--answer", "credential-needed"}, "fielddesk", {12}},
                      AnswerCase{"ElevationWait", {"--answer", "elevation-wait"}, "fielddesk", {15}},
                      AnswerCase{"WrongCodeBeforeForcedAnswer", {"--answer", "busy"}, "nope", {1}},
                      AnswerCase{"ForcedOnlyTwice", {"--answer", "elevation-wait", "--answer-count", "2"}, "fielddesk",
                                 {15, 15, 0}}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.name); });

TEST_F(StreamerTest, JsonRequestsAreCheckedAndAnswered) {
    const std::string accountDigest = sha1Hex("alicepassword");
    // The streamer gets the SHA-1 hex of the same text that the accepted requests carry as their
    // credential, so requests with any other text are refused.
    auto streamer = startStreamer({"--account-digest", QString::fromStdString(accountDigest)});
    ASSERT_TRUE(streamer);
    const int port = streamer->port();
    auto ask = [&](const std::vector<uint8_t>& request, Reply& r) {
        SocketWire auth(connectLoopback(port));
        return exchange(auth, request, false, r);
    };
    Reply r;
    ASSERT_TRUE(ask(jsonRequest(25, "alicepassword", R"({"command":"newSession","type":"remote"})"), r));
    // A JSON request of type 25 is answered with type 26, its own type plus one.
    EXPECT_EQ(r.type, 26);
    EXPECT_EQ(r.status(), 0);
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(r.json())).object();
    EXPECT_EQ(answer.value("result").toString(), "ok");
    EXPECT_EQ(answer.value("type").toString(), "remote");

    ASSERT_TRUE(ask(jsonRequest(27, "mallorypassword", R"({"deviceName":"x"})"), r));
    EXPECT_EQ(r.status(), 1) << "a wrong account digest";

    // Here the default code is accepted, and the answer holds only the file64 flag of the request.
    ASSERT_TRUE(ask(jsonRequest(29, "fielddesk", R"({"dispName":"d","file64":true})"), r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.json(), R"({"file64":true})");

    // A command-prompt request carries an operating-system password: it never reaches the record.
    const std::string secret = "hunter2-os-password";
    ASSERT_TRUE(ask(jsonRequest(31, "alicepassword", R"({"osAcct":"bob","osDomain":"","osPwd":")" + secret + R"("})"), r));
    EXPECT_EQ(r.status(), 0);
    const QByteArray recorded = testsupport::readFile(recordPath());
    // The secret must appear neither as text nor as lowercase hex bytes anywhere in the record.
    EXPECT_FALSE(recorded.contains(QByteArray::fromStdString(secret)));
    EXPECT_FALSE(recorded.toLower().contains(QByteArray::fromStdString(secret).toHex()));
    const auto handshakes = recordsOf("handshake");
    // All four exchanges are recorded as handshakes, the refused one included; in the fourth the
    // password is replaced by *** while the other fields stay.
    ASSERT_EQ(handshakes.size(), 4u);
    EXPECT_EQ(handshakes[3].value("json").toObject().value("osPwd").toString(), "***");
    EXPECT_EQ(handshakes[3].value("json").toObject().value("osAcct").toString(), "bob");
    EXPECT_TRUE(handshakes[3].value("jsonMasked").toBool());
}

TEST_F(StreamerTest, MalformedRequestsGetNoAnswerAndTheStreamerGoesOn) {
    auto streamer = startStreamer({"--size", "64x64"});
    ASSERT_TRUE(streamer);
    const int port = streamer->port();
    // The first two bytes are the type and the next two the payload length, as the first case's
    // 0x07D0 = 2000 shows.
    const std::vector<std::vector<uint8_t>> bad = {
        {0x00, 0x02, 0x07, 0xD0},                                      // payload length 2000, over 1616
        {0x00, 0x02, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},     // remote-control request cut to 10 bytes
        {0x00, 0x63, 0x00, 0x04, 1, 2, 3, 4},                          // unknown type 99
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SocketWire auth(connectLoopback(port));
        ASSERT_TRUE(auth.write(bad[i].data(), bad[i].size()));
        // Each bad request gets its connection closed without a reply.
        EXPECT_TRUE(auth.closedByPeer()) << "case " << i;
    }
    // Channels without a handshake before them are closed too.
    SocketWire stray(connectLoopback(port + 1));
    EXPECT_TRUE(stray.closedByPeer());

    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(port, ch));
    ASSERT_TRUE(ch.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts;
    EXPECT_TRUE(ch.readFrame(frame, ts));
    // Each bad request leaves one handshake-error record and the stray channel adds none, and the
    // streamer still serves a full session after them.
    EXPECT_EQ(recordsOf("handshake-error").size(), bad.size());
}

TEST_F(StreamerTest, CommandChannelAnswersPingsAndTheDisconnectEndsTheSession) {
    // --send-command scripts a type-25 command for the streamer to send; its record is checked
    // below with first set to 1.
    auto streamer = startStreamer({"--size", "64x64", "--send-command", "0:25:1:0"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));

    std::vector<uint8_t> m;
    ASSERT_TRUE(ch.waitCommand(18, m));
    uint32_t high, low;
    // The type-18 message carries the session identifier at bytes 12 to 19, as two 32-bit halves
    // in host byte order.
    memcpy(&high, &m[12], 4);
    memcpy(&low, &m[16], 4);
    EXPECT_EQ(high, 1u) << "the session identifier uses its high half";
    EXPECT_GE(low, 1u);
    ASSERT_TRUE(ch.waitCommand(6, m));
    EXPECT_EQ(m[4], 0) << "the first client-information request asks for the identifier";

    // The client's answer to it is recorded with its text.
    const char uuid[] = "11111111-2222-3333-4444-555555555555";
    // The identifier is sent without its terminating zero, 36 bytes, because the record's text is
    // compared with uuid.
    ASSERT_TRUE(ch.sendCommand(6, 0, 0, reinterpret_cast<const uint8_t*>(uuid), sizeof uuid - 1));
    // A ping comes back with its time and the streamer's bandwidth figure.
    const double sent = 123456.75;
    uint8_t time[8];
    memcpy(time, &sent, 8);
    // A raw 64-byte command with byte 2 set to 1 and the double's bytes at offset 4; the reply is
    // awaited as type 1, with the time at the same offset.
    uint8_t ping[64] = {};
    ping[2] = 1;
    memcpy(ping + 4, time, 8);
    ASSERT_TRUE(ch.writeCommand(ping, sizeof ping));
    bool echoed = false;
    // Other type-1 messages may come first, so up to 20 are read until one carries the sent time.
    for (int i = 0; i < 20 && !echoed; ++i) {
        ASSERT_TRUE(ch.waitCommand(1, m));
        double back;
        memcpy(&back, &m[4], 8);
        echoed = back == sent;
    }
    EXPECT_TRUE(echoed);
    ASSERT_TRUE(waitForRecord([&](const QJsonObject& o) {
        return o.value("event") == "command" && o.value("type").toInt() == 6 && o.value("text") == uuid;
    }));
    ASSERT_TRUE(waitForRecord([](const QJsonObject& o) {
        return o.value("event") == "command-sent" && o.value("type").toInt() == 25 && o.value("first").toInt() == 1;
    })) << "the scripted elevation status";

    // Type 7 with first value 2 is the client's disconnect: the streamer closes the video channel
    // and records the session end, and it must then accept a new session.
    ASSERT_TRUE(ch.sendCommand(7, 2, 0));
    EXPECT_TRUE(ch.video->closedByPeer());
    ASSERT_TRUE(waitForRecord([](const QJsonObject& o) {
        return o.value("event") == "session-end" && o.value("reason") == "client disconnect";
    }));

    DirectChannels again;
    ASSERT_TRUE(openDirectSession(streamer->port(), again));
    ASSERT_TRUE(again.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts;
    EXPECT_TRUE(again.readFrame(frame, ts));
}

TEST_F(StreamerTest, TimeStampsCarryTheSendTimeAndTheRoundTripMark) {
    // --stamp makes frame timestamps carry the send time, with the lowest bit used as the
    // round-trip mark.
    auto streamer = startStreamer({"--size", "64x64", "--fps", "0", "--stamp"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    std::vector<uint8_t> frame;
    uint32_t ts;
    ASSERT_TRUE(ch.sendToken(kTokenStart));
    ASSERT_TRUE(ch.readFrame(frame, ts));
    timeval tv;
    gettimeofday(&tv, nullptr);
    const uint32_t now = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    // Unsigned subtraction keeps the check right across a wrap of the low 32 bits: a now of 5 and
    // a ts of 0xFFFFFFF0 differ by 21.
    EXPECT_LT(uint32_t(now - ts), 60000u) << "milliseconds of CLOCK_REALTIME, low 32 bits";
    EXPECT_EQ(ts & 1, 0u);

    // AV sync and the command channel are granted: a round-trip probe marks the next frame.
    ASSERT_TRUE(ch.sendCommand(0, 0, 0));
    ASSERT_TRUE(waitForRecord([](const QJsonObject& o) { return o.value("event") == "command" && o.value("type").toInt() == 0; }));
    ASSERT_TRUE(ch.sendToken(kTokenNext));
    ASSERT_TRUE(ch.readFrame(frame, ts));
    EXPECT_EQ(ts & 1, 1u);
    ASSERT_TRUE(ch.sendToken(kTokenNext));
    ASSERT_TRUE(ch.readFrame(frame, ts));
    EXPECT_EQ(ts & 1, 0u) << "one mark per probe";
}

TEST_F(StreamerTest, ResolutionChangesAfterTheGivenFrame) {
    // --resize-after 2:160x96 keeps the first two frames at 320x240 and makes the third and later
    // ones 160x96.
    auto streamer = startStreamer({"--size", "320x240", "--fps", "0", "--resize-after", "2:160x96"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    TestH264Decoder decoder;
    const int sizes[][2] = {{320, 240}, {320, 240}, {160, 96}, {160, 96}};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ch.sendToken(i == 0 ? kTokenStart : kTokenNext));
        std::vector<uint8_t> frame;
        uint32_t ts;
        ASSERT_TRUE(ch.readFrame(frame, ts));
        if (i == 2) {
            EXPECT_EQ(firstNalType(frame), 7) << "the new size starts with a key frame";
        }
        ASSERT_TRUE(decoder.decode(frame)) << i;
        EXPECT_EQ(decoder.width(), sizes[i][0]) << i;
        EXPECT_EQ(decoder.height(), sizes[i][1]) << i;
    }
    expectBars(decoder);
    ASSERT_TRUE(waitForRecord([](const QJsonObject& o) { return o.value("event") == "resize"; }));
    EXPECT_EQ(recordsOf("resize").size(), 1u);
}

TEST_F(StreamerTest, SourceFramesAreDumpedAsI420) {
    const QString path = dir_ + "/frames.yuv";
    const int w = 64, h = 48;
    auto streamer = startStreamer({"--size", "64x48", "--fps", "0", "--dump-yuv", path});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    for (uint32_t token : {kTokenStart, kTokenNext}) {
        std::vector<uint8_t> frame;
        uint32_t ts;
        ASSERT_TRUE(ch.sendToken(token));
        ASSERT_TRUE(ch.readFrame(frame, ts));
    }
    // I420 is a full-size Y plane and two quarter-size chroma planes: 64 * 48 * 3 / 2 = 4608 bytes
    // per picture, so two frames make 9216 bytes.
    const qsizetype pictureSize = w * h * 3 / 2;
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::readFile(path).size() == 2 * pictureSize; }, 10000));
    const QByteArray yuv = testsupport::readFile(path);
    const auto* y = reinterpret_cast<const uint8_t*>(yuv.constData());
    const uint8_t* u = y + w * h;
    // Each chroma plane is (w / 2) * (h / 2) = 768 bytes, and chroma samples are indexed at half
    // the row and half the column.
    const uint8_t* v = u + (w / 2) * (h / 2);
    for (int i = 0; i < pattern::kBarCount; ++i) {
        const int x = pattern::sampleX(i, w), row = pattern::sampleY(h);
        const pattern::Yuv want = pattern::toYuv(pattern::kBars[i]);
        EXPECT_EQ(y[row * w + x], want.y) << "bar " << i;
        EXPECT_EQ(u[(row / 2) * (w / 2) + x / 2], want.u) << "bar " << i;
        EXPECT_EQ(v[(row / 2) * (w / 2) + x / 2], want.v) << "bar " << i;
    }
}

TEST_F(StreamerTest, AnnexBFileIsStreamedUnitByUnitWithKeyFramesOnRequest) {
    // The source file: six frames of a synthetic session, key frames at 0 and 3.
    std::vector<std::vector<uint8_t>> original;
    {
        // The first streamer lives only inside this block, so it is stopped before the file
        // streamer starts.
        auto source = startStreamer({"--size", "160x120", "--fps", "0"});
        ASSERT_TRUE(source);
        DirectChannels ch;
        ASSERT_TRUE(openDirectSession(source->port(), ch));
        const uint32_t tokens[] = {kTokenStart, kTokenNext, kTokenNext, kTokenKeyFrame, kTokenNext, kTokenNext};
        for (uint32_t t : tokens) {
            std::vector<uint8_t> frame;
            uint32_t ts;
            ASSERT_TRUE(ch.sendToken(t));
            ASSERT_TRUE(ch.readFrame(frame, ts));
            original.push_back(frame);
        }
    }
    QByteArray file;
    // The access units are joined with their start codes kept, which gives an Annex B file of six
    // units.
    for (const auto& f : original) file.append(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()));
    const QString path = dir_ + "/six.h264";
    ASSERT_TRUE(testsupport::writeFile(path, file));

    auto streamer = startStreamer({"--h264-file", path, "--fps", "0"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    // A key-frame request at unit 2 jumps to the next IDR (unit 3); the file loops.
    const struct {
        uint32_t token;
        size_t unit;
    } steps[] = {{kTokenStart, 0}, {kTokenNext, 1}, {kTokenKeyFrame, 3}, {kTokenNext, 4}, {kTokenNext, 5}, {kTokenNext, 0}};
    TestH264Decoder decoder;
    for (const auto& step : steps) {
        std::vector<uint8_t> frame;
        uint32_t ts;
        ASSERT_TRUE(ch.sendToken(step.token));
        ASSERT_TRUE(ch.readFrame(frame, ts));
        // Compared through nalUnits, so start-code length and trailing zeros do not matter.
        EXPECT_EQ(nalUnits(frame), nalUnits(original[step.unit])) << "unit " << step.unit;
        EXPECT_TRUE(decoder.decode(frame));
        EXPECT_EQ(decoder.width(), 160);
    }
}

class StreamerTlsTest : public StreamerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StreamerTlsTest, MultiplexedSessionOverLanTls) {
    const uint32_t offered = GetParam();
    // Bit 0x2000 of the offered features selects packed headers; the two instances offer
    // kCloudFeatures and kDirectFeatures.
    const bool packed = (offered & 0x2000) != 0;
    auto streamer = startStreamer({"--tls", "--size", "320x240", "--fps", "0"});
    ASSERT_TRUE(streamer);
    auto tls = TlsWire::connect(streamer->port());
    ASSERT_TRUE(tls);
    // The nine-character token plus its terminating zero makes ten bytes. The read overwrites all
    // ten, and EXPECT_STREQ relies on the answer's tenth byte being zero.
    char token[10] = "ZRC:Ready";
    ASSERT_TRUE(tls->write(token, 10));
    ASSERT_TRUE(tls->read(token, 10));
    EXPECT_STREQ(token, "ZRS:Ready");

    Reply r;
    ASSERT_TRUE(exchange(*tls, remoteRequest("fielddesk", offered), true, r));
    EXPECT_EQ(std::vector<uint8_t>(r.outer, r.outer + 4), (std::vector<uint8_t>{0x20, 0x00, 0x2C, 0x00}));
    EXPECT_EQ(r.status(), 0);
    // Only the offered bits within the mask 0x2337 are granted.
    EXPECT_EQ(r.granted(), offered & 0x2337);

    MuxChannels ch(*tls);
    uint8_t audio[8];
    ASSERT_TRUE(ch.readAudio(audio, 8));
    ASSERT_TRUE(ch.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts;
    ASSERT_TRUE(ch.readFrame(frame, ts));
    TestH264Decoder decoder;
    ASSERT_TRUE(decoder.decode(frame));
    EXPECT_EQ(decoder.width(), 320);
    expectBars(decoder);
    // The client's multiplexer reads in the sizes the streamer wrote in.
    const auto& sizes = ch.frameSizes(34);
    ASSERT_FALSE(sizes.empty());
    if (packed) {
        EXPECT_EQ(sizes[0], std::min<size_t>(8 + frame.size(), 65535));
    } else {
        ASSERT_GE(sizes.size(), 3u);
        EXPECT_EQ(sizes[0], 4u);
        EXPECT_EQ(sizes[1], 4u);
    }
    for (size_t s : ch.frameSizes(38)) EXPECT_EQ(s, 64u) << "one command message per frame";

    // A frame of an unknown channel ends this session, and only this one.
    const uint8_t unknown[] = {41, 0, 1, 0, 0};
    ASSERT_TRUE(tls->write(unknown, sizeof unknown));
    EXPECT_TRUE(tls->closedByPeer());
    auto second = TlsWire::connect(streamer->port());
    ASSERT_TRUE(second);
    char again[10] = "ZRC:Ready";
    ASSERT_TRUE(second->write(again, 10));
    ASSERT_TRUE(second->read(again, 10));
    EXPECT_TRUE(exchange(*second, remoteRequest("fielddesk", offered), true, r));
    EXPECT_EQ(r.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Features, StreamerTlsTest, ::testing::Values(kCloudFeatures, kDirectFeatures),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             // Instance names come from the packed-header bit.
                             return std::string(p.param & 0x2000 ? "PackedHeaders" : "SeparateHeaders");
                         });

class StreamerRelayTest : public StreamerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamerRelayTest, SessionThroughTheRelay) {
    const bool tunnel = GetParam();
    // The relay serves TLS with a self-signed certificate, and the streamer trusts it because it
    // gets the same file as --relay-ca.
    CertificateFiles cert;
    ASSERT_TRUE(makeSelfSignedCertificate(testsupport::freshDir("relay-cert"), cert));
    QStringList relayArgs{"--port", "0", "--cert", cert.cert, "--key-file", cert.key, "--key", "relay-key-1"};
    if (tunnel) relayArgs << "--tunnel";
    QString error;
    // The relay's port is taken from its listening line on stderr; the streamer counts as ready
    // once it prints registered, not a port.
    auto relay = ToolProcess::start(relayProgram(), relayArgs, "listening on 127\\.0\\.0\\.1:(\\d+)",
                                    ToolProcess::Channel::Stderr, &error);
    ASSERT_TRUE(relay) << error.toStdString();
    auto streamer = startStreamer({"--relay", QString("127.0.0.1:%1").arg(relay->port()), "--relay-key",
                                   "relay-key-1", "--relay-ca", cert.cert, "--size", "160x96", "--fps", "0"},
                                  "^(registered)$");
    ASSERT_TRUE(streamer);

    std::string why;
    // Pairs with the streamer through the relay by its key, in tunnel or plain mode; why holds the
    // reason on failure.
    auto wire = TlsWire::throughRelay(relay->port(), "relay-key-1", tunnel, &why);
    ASSERT_TRUE(wire) << why << "\n" << relay->log().toStdString() << streamer->log().toStdString();
    Reply r;
    ASSERT_TRUE(exchange(*wire, remoteRequest("fielddesk", kCloudFeatures), true, r));
    EXPECT_EQ(r.status(), 0);
    MuxChannels ch(*wire);
    ASSERT_TRUE(ch.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts;
    ASSERT_TRUE(ch.readFrame(frame, ts));
    TestH264Decoder decoder;
    ASSERT_TRUE(decoder.decode(frame));
    EXPECT_EQ(decoder.width(), 160);
    expectBars(decoder);
    ASSERT_TRUE(waitForRecord([&](const QJsonObject& o) {
        // The streamer records which transport the session used, relay-tunnel or relay.
        return o.value("event") == "transport" && o.value("mode") == (tunnel ? "relay-tunnel" : "relay");
    }));
    EXPECT_EQ(streamer->stop(), 0) << streamer->log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamerRelayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Tunnel" : "Plain");
                         });

TEST_F(StreamerTest, SigtermTellsTheClientAndEndsCleanly) {
    auto streamer = startStreamer({"--size", "64x64"});
    ASSERT_TRUE(streamer);
    DirectChannels ch;
    ASSERT_TRUE(openDirectSession(streamer->port(), ch));
    ASSERT_TRUE(ch.sendToken(kTokenStart));
    std::vector<uint8_t> frame;
    uint32_t ts;
    ASSERT_TRUE(ch.readFrame(frame, ts));
    // stop() must end the streamer with exit code 0, and the client must get a type-8 command
    // before the video channel closes.
    EXPECT_EQ(streamer->stop(), 0) << streamer->log().toStdString();
    std::vector<uint8_t> m;
    EXPECT_TRUE(ch.waitCommand(8, m)) << "\"streamer exits\" before the channels close";
    EXPECT_TRUE(ch.video->closedByPeer());
}

TEST_F(StreamerTest, BadCommandLinesAreRefused) {
    // Each of these must make the streamer exit with code 2: the sizes 15x16 and 641x480, an
    // unknown --answer value, --relay without --relay-key, --tls together with --relay, --port
    // 65534 and an unknown option.
    const QStringList bad[] = {{"--size", "15x16"},       {"--size", "641x480"},   {"--answer", "maybe"},
                               {"--relay", "127.0.0.1:1"}, {"--tls", "--relay", "127.0.0.1:1", "--relay-key", "k"},
                               {"--port", "65534"},         {"--no-such-option"}};
    for (const QStringList& args : bad) {
        QProcess p;
        p.start(streamerProgram(), args);
        // Each run must end within ten seconds.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
    }
}

} // namespace
