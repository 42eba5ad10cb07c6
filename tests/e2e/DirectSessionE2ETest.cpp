// The client's own session code against fielddesk-test-streamer on
// loopback: a direct connection, the real video receiver and decoders, and
// the streamer's record of what crossed the wire.

#include "e2e/SessionE2E.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <algorithm>
#include <map>

using namespace session;
using namespace sessiontest;
using e2e::StreamerProcess;
using testsupport::waitUntil;

namespace {

const QString kError = e2e::kErrorNotification;
constexpr int kWidth = e2e::kWidth;
constexpr int kHeight = e2e::kHeight;

QString tokenName(const QJsonObject& r) { return r.value("value").toString(); }

class DirectSessionE2E : public e2e::SessionE2E<veskConnection> {
protected:
    // Starts a streamer with these extra options; fails the test when it
    // does not come up.
    bool startStreamer(const QStringList& args = {}) {
        QString error;
        streamer = StreamerProcess::start(QStringList{"--size", QString("%1x%2").arg(kWidth).arg(kHeight)} + args,
                                          &error);
        if (!streamer) ADD_FAILURE() << error.toStdString();
        return streamer != nullptr;
    }

    ConnectionRecord record(const QString& securityCode = "fielddesk") const {
        return recordFor(streamer->port(), transport::hashPassword(securityCode));
    }

    std::unique_ptr<StreamerProcess> streamer;
};

} // namespace

TEST_F(DirectSessionE2E, SessionRunsAndShowsTheStreamersPictures) {
    ASSERT_TRUE(startStreamer());
    connection = newConnection();
    ConnectionRecord r = record();
    r.resolution = 2;  // native: the streamer's size comes back
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    ASSERT_TRUE(waitPictures(20)) << streamer->log().toStdString();
    EXPECT_EQ(steps(), (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(connection->features().imageWidth, kWidth);
    EXPECT_EQ(connection->features().imageHeight, kHeight);
    EXPECT_EQ(connection->features().serverVer, 0x02060207u);
    connection->stop(0);
    EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "User normal quit.");

    e2e::expectPicturesOfTheStreamer(window, *streamer, 20);
    EXPECT_EQ(recorder.count(kError), 0u);
}

TEST_F(DirectSessionE2E, RequestAndChannelOrderAsTheStreamerSawThem) {
    ASSERT_TRUE(startStreamer());
    struct Case {
        QString cmdline;
        int bytes;
    } cases[] = {{"", 72}, {"--kiosk", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        connection = newConnection();
        ConnectionRecord r = record();
        r.cmdline = c.cmdline;
        const size_t before = streamer->records("handshake").size();
        ASSERT_TRUE(connection->start(&r));
        ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
        ASSERT_TRUE(streamer->waitForRecords("handshake", before + 1, 10000));
        const QJsonObject h = streamer->records("handshake").back();
        EXPECT_EQ(h.value("bytes").toInt(), c.bytes);
        EXPECT_EQ(h.value("type").toInt(), 2);
        EXPECT_EQ(h.value("digest").toString(), QString("ok"));
        EXPECT_EQ(h.value("hex").toString().toLatin1(), e2e::recordedRequest("00000136", "0000", c.cmdline).toHex());
        // The streamer asks for the client's information once the session runs;
        // stopping before both answers arrived would leave nothing to compare.
        const int session = h.value("session").toInt();
        EXPECT_TRUE(streamer->waitForRecords(
            [&](const std::vector<QJsonObject>& all) {
                int kinds = 0;
                for (const QJsonObject& o : all)
                    if (o.value("event").toString() == "command" && o.value("type").toInt() == 6 &&
                        o.value("session").toInt() == session)
                        kinds |= 1 << o.value("kind").toInt();
                return (kinds & 0b101) == 0b101;
            },
            10000))
            << streamer->log().toStdString();
        connection->stop(0);
        connection.reset();
    }

    // Control, video, command read and write, data read and write on P + 1,
    // audio on P + 2, in this order, for each session. The streamer writes
    // its records from two listeners, so they are put in connect order first.
    // Each listener records a channel from its own thread, possibly a little
    // after the client already runs.
    ASSERT_TRUE(streamer->waitForRecords("channel", 14, 10000)) << streamer->log().toStdString();
    std::map<int, std::vector<QJsonObject>> bySession;
    for (const QJsonObject& ch : streamer->records("channel")) bySession[ch.value("session").toInt()].push_back(ch);
    ASSERT_EQ(bySession.size(), 2u);
    const char* names[] = {"control", "video", "commandRead", "commandWrite", "dataRead", "dataWrite", "audio"};
    for (auto& [session, channels] : bySession) {
        SCOPED_TRACE(session);
        std::sort(channels.begin(), channels.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value("order").toInt() < b.value("order").toInt();
        });
        ASSERT_EQ(channels.size(), 7u);
        for (size_t i = 0; i < channels.size(); ++i) {
            EXPECT_EQ(channels[i].value("order").toInt(), int(i) + 1);
            EXPECT_EQ(channels[i].value("channel").toString(), QString(names[i])) << i;
            EXPECT_EQ(channels[i].value("port").toInt(), streamer->port() + (i == 6 ? 2 : 1)) << i;
        }
    }

    // The client answered the streamer's client-information requests.
    std::map<int, QString> answers;
    for (const QJsonObject& cmd : streamer->records("command"))
        if (cmd.value("type").toInt() == 6) answers[cmd.value("kind").toInt()] = cmd.value("text").toString();
    EXPECT_EQ(answers[0], QString("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(answers[2], QString("1.2.3"));
}

TEST_F(DirectSessionE2E, KeyFrameRequestAndScreenSwitchTokens) {
    ASSERT_TRUE(startStreamer());
    connection = newConnection();
    const ConnectionRecord r = record();
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitPictures(5));
    connection->requestForIFrame();
    size_t shown = window.pictureCount();
    ASSERT_TRUE(waitPictures(shown + 6));
    connection->switchScreenMode();
    shown = window.pictureCount();
    ASSERT_TRUE(waitPictures(shown + 3));
    connection->stop(0);

    std::vector<QString> tokens;
    for (const QJsonObject& t : streamer->records("token")) tokens.push_back(tokenName(t));
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), QString("0x12340001"));
    const auto first = std::find(tokens.begin(), tokens.end(), QString("0x12340011"));
    ASSERT_NE(first, tokens.end());
    ASSERT_GE(tokens.end() - first, 4);
    EXPECT_EQ(std::vector<QString>(first, first + 4),
              (std::vector<QString>{"0x12340011", "0x12340011", "0x12340011", "0x12340000"}));
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), QString("0x12340011")), 3);
    const auto sw = std::find(first + 3, tokens.end(), QString("0x12340022"));
    ASSERT_NE(sw, tokens.end());
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), QString("0x12340022")), 1);

    // The frames that answer those tokens are key frames.
    for (const QJsonObject& f : streamer->records("frame")) {
        const QString token = f.value("token").toString();
        if (token == "0x12340011" || token == "0x12340022" || token == "0x12340001") {
            EXPECT_TRUE(f.value("key").toBool()) << f.value("index").toInt();
        }
    }
}

TEST_F(DirectSessionE2E, RefusalsGiveTheirCodesAndTexts) {
    struct Case {
        QStringList args;
        QString securityCode;
        int code;
        const char* text;
    } cases[] = {
        {{}, "not-the-code", 3, "Authentication fail:"},
        {{"--answer", "busy"}, "fielddesk", 4, "Authentication fail: busy."},
        {{"--answer", "feature-not-supported"}, "fielddesk", 7, "Authentication fail: feature not support."},
        {{"--answer", "elevation-wait"}, "fielddesk", 5, "Authentication fail: wait for admin elevation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(startStreamer(c.args));
        auto conn = newConnection("refused-key");
        NotificationRecorder errors({kError});
        const ConnectionRecord r = record(c.securityCode);
        ASSERT_TRUE(conn->start(&r));
        ASSERT_TRUE(waitUntil([&] { return errors.count(kError) >= 1; }, 15000));
        const auto e = errors.named(kError);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e.front().userInfo.value(session::notify::kErrorCode).toInt(), c.code);
        EXPECT_EQ(e.front().userInfo.value(session::notify::kKey).toString(), QString("refused-key"));
        EXPECT_STREQ(conn->connectStatusRecord().connection_ret_msg.data(), c.text);
        if (c.code == 5) {
            EXPECT_EQ(conn->smoothConnMode.load(), 2);
            EXPECT_EQ(conn->smoothRetryCount.load(), 30);
        }
        EXPECT_TRUE(streamer->records("channel").empty());
        conn->stop(0);
        streamer.reset();
    }
}

TEST_F(DirectSessionE2E, StreamerKilledMidSessionGivesOneErrorAndEveryThreadEnds) {
    ASSERT_TRUE(startStreamer());
    expectAKilledStreamerEndsTheSession(*streamer, record());
}

TEST_F(DirectSessionE2E, HundredStartsAndStops) {
    ASSERT_TRUE(startStreamer({"--fps", "0"}));
    // Besides while pictures flow, the stops fall before the request and in
    // the pause before the channels. Not while only some channels are
    // connected: the streamer hands sockets to waiting sessions by their
    // order alone, so the next attempt's sockets would complete the
    // abandoned set.
    expectAHundredStartsAndStopsLeaveNothing(*streamer, record(), [&](int i) {
        if (i % 4 == 2)
            waitUntil([&] { return connection->connectionStep() >= kStepAuthRecv; }, 5000);
        else if (i % 4 == 3)
            waitUntil([] { return false; }, (i * 37) % 300);
    });
}
