#pragma once
// What the session tests against fielddesk-test-streamer share: a fixture
// with a connection of the client's own code and the stand-ins around it
// (host, window, notification recorder), the waits for the running session
// and its pictures, the pictures checked against the streamer's source dump,
// the request as the streamer recorded it, the streamer killed under a
// running session, and the check that sessions left no thread or descriptor
// behind.

#include "e2e/StreamerProcess.h"
#include "session/SessionFakes.h"
#include "session/veskConnection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace e2e {

inline const QString kErrorNotification = session::notify::ConnectionError;
inline const QString kStateNotification = session::notify::ConnectionEstablishState;
// The streamer's desktop in these tests.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// What this process holds: threads and open descriptors.
struct ProcessLoad {
    int tasks = 0;
    int fds = 0;
    static ProcessLoad now();
};
// Every thread and descriptor beyond `before` goes away again.
void expectBackTo(const ProcessLoad& before);

// Peak signal-to-noise ratio of two planes of one size, in dB (99 when alike).
double psnr(const QByteArray& a, const QByteArray& b);

// Each picture the window kept, against the source picture of the frame with
// its time stamp: the streamer's size, every plane at 30 dB or better; and at
// least minCompared of them.
void expectPicturesOfTheStreamer(const sessiontest::RecordingWindow& window, const StreamerProcess& streamer,
                                 int minCompared);

// The remote-control request as the streamer records it (digest zeroed): 72
// bytes, or 200 with the command line in the 128 after them. featuresHex and
// flagsHex are the optional features and the two bytes before the name.
QByteArray recordedRequest(const char* featuresHex, const char* flagsHex, const QString& cmdline);

template <class Connection, class Base = ::testing::Test>
class SessionE2E : public Base {
protected:
    void TearDown() override {
        if (connection) connection->stop(0);
        connection.reset();
        // Let queued main-thread work of the stopped connection drain.
        testsupport::waitUntil([] { return false; }, 20);
        Base::TearDown();
    }

    // What a connection needs beyond host and window.
    virtual void prepare(Connection&) {}

    std::shared_ptr<Connection> newConnection(const QString& key = "e2e-key") {
        auto c = std::make_shared<Connection>();
        c->setHost(&host);
        prepare(*c);
        c->setSessionWindowDelegate(&window, key);
        return c;
    }

    bool waitRunning(const std::function<QString()>& why) {
        const bool ok =
            testsupport::waitUntil([&] { return connection->connectionStep() == session::kStepRunning; }, 30000);
        EXPECT_TRUE(ok) << why().toStdString();
        return ok;
    }
    bool waitPictures(size_t n, int timeoutMs = 20000) {
        return testsupport::waitUntil([&] { return window.pictureCount() >= n; }, timeoutMs);
    }
    std::vector<int> steps() const {
        std::vector<int> out;
        for (const auto& e : recorder.named(kStateNotification))
            out.push_back(e.userInfo.value(session::notify::kEstablishStep).toInt());
        return out;
    }

    // Runs a session of the record until it shows pictures and ends it: that
    // brings up whatever the libraries start once per process. What the
    // process holds afterwards (in *load) is what later sessions must come
    // back to.
    void runAFirstSession(const StreamerProcess& streamer, const session::ConnectionRecord& record, size_t pictures,
                          ProcessLoad* load) {
        connection = newConnection();
        ASSERT_TRUE(connection->start(&record));
        ASSERT_TRUE(waitPictures(window.pictureCount() + pictures)) << streamer.log().toStdString();
        connection->stop(0);
        connection.reset();
        testsupport::waitUntil([] { return false; }, 300);
        *load = ProcessLoad::now();
    }

    // The streamer dies under a session ("killed-key") that shows pictures:
    // exactly one report, a dropped connection; stopped as the connection
    // manager stops it on that report, the session leaves nothing behind.
    void expectAKilledStreamerEndsTheSession(StreamerProcess& streamer, const session::ConnectionRecord& record) {
        sessiontest::NotificationRecorder errors({kErrorNotification});
        ProcessLoad before;
        ASSERT_NO_FATAL_FAILURE(runAFirstSession(streamer, record, 2, &before));

        connection = newConnection("killed-key");
        ASSERT_TRUE(connection->start(&record));
        ASSERT_TRUE(waitPictures(window.pictureCount() + 5)) << streamer.log().toStdString();
        streamer.kill();
        ASSERT_TRUE(testsupport::waitUntil([&] { return errors.count(kErrorNotification) >= 1; }, 20000));
        testsupport::waitUntil([] { return false; }, 500);  // room for a second report, if there were one
        const auto e = errors.named(kErrorNotification);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e.front().userInfo.value(session::notify::kErrorCode).toInt(), 6);
        EXPECT_EQ(e.front().userInfo.value(session::notify::kKey).toString(), QString("killed-key"));
        EXPECT_STREQ(connection->connectStatusRecord().connection_ret_msg.data(), "Connection drop.");

        connection->stop(6);
        connection.reset();
        expectBackTo(before);
    }

    // A first session, then a hundred starts and stops of one connection
    // ("cycle-key"): every fourth stop falls while pictures flow (decoders
    // busy, hand-offs in progress), the others wherever waitBeforeStop(i)
    // leaves the set-up. Afterwards no report, no session marked running, and
    // nothing left behind that the first session did not leave.
    void expectAHundredStartsAndStopsLeaveNothing(const StreamerProcess& streamer,
                                                  const session::ConnectionRecord& record,
                                                  const std::function<void(int)>& waitBeforeStop) {
        ProcessLoad before;
        ASSERT_NO_FATAL_FAILURE(runAFirstSession(streamer, record, 1, &before));
        connection = newConnection("cycle-key");
        for (int i = 0; i < 100; ++i) {
            connection->setSessionWindowDelegate(&window, "cycle-key");
            ASSERT_TRUE(connection->start(&record)) << i;
            if (i % 4 == 0) {
                const size_t shown = window.pictureCount();
                ASSERT_TRUE(waitPictures(shown + 3)) << i << "\n" << streamer.log().right(3000).toStdString();
            } else {
                waitBeforeStop(i);
            }
            connection->stop(0);
        }
        connection.reset();
        EXPECT_EQ(recorder.count(kErrorNotification), 0u);
        EXPECT_EQ(host.runningCount(), 0);
        expectBackTo(before);
    }

    sessiontest::TestHost host;
    sessiontest::RecordingWindow window;
    sessiontest::NotificationRecorder recorder{{kErrorNotification, kStateNotification}};
    std::shared_ptr<Connection> connection;
};

} // namespace e2e
