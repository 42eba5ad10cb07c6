// The fielddesk program itself, started twice on Qt's offscreen platform: the
// second start hands its launch URL to the first and exits.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

using testsupport::waitUntil;

namespace {

class FielddeskProcess : public testing::Test {
protected:
    void SetUp() override {
        root = testsupport::freshDir("fielddesk-run");
        for (const char* sub : {"home", "run", "markers", "data", "state", "config"}) {
            QDir().mkpath(root + "/" + sub);
            QFile::setPermissions(root + "/" + sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", root + "/home");
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_STATE_HOME", root + "/state");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("FIELDDESK_MARKER_DIR", root + "/markers");
        // Nothing here may reach a real password store.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
    }
    QString binary() const { return qEnvironmentVariable("FIELDDESK_BINARY_DIR") + "/src/app/fielddesk"; }
    QString socketPath() const { return root + "/run/fielddesk/instance-" + QString::number(::getuid()); }
    QByteArray logText() const { return testsupport::readFile(root + "/state/fielddesk/Logs/QLClient.log"); }

    // Starts the first instance and waits until it is the program; `starts`
    // counts the starts that have written the shared log so far, this one
    // included, so a restart does not mistake the old instance's lines (and
    // its left-over socket) for the new one being ready.
    void startFirst(const QStringList& args = {}, int starts = 1) {
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(binary(), args);
        ASSERT_TRUE(first.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            return QFile::exists(socketPath()) && logText().count("Client info dict") >= starts;
        }, 20000));
    }
    // Runs a later start to its end; its exit code.
    int runSecond(const QStringList& args) {
        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(binary(), args);
        if (!second.waitForStarted(10000)) return -1;
        waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000);
        if (second.state() != QProcess::NotRunning) {
            second.kill();
            second.waitForFinished(5000);
            return -2;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -3;
    }
    int stopFirst() {
        first.terminate();  // SIGTERM: the program quits the ordinary way
        waitUntil([&] { return first.state() == QProcess::NotRunning; }, 20000);
        return first.state() == QProcess::NotRunning && first.exitStatus() == QProcess::NormalExit
                   ? first.exitCode()
                   : -1;
    }

    QString root;
    QProcessEnvironment env;
    QProcess first;
};

TEST_F(FielddeskProcess, ALaterStartHandsItsUrlToTheRunningOneAndExits) {
    startFirst();
    EXPECT_EQ(runSecond({"fielddesk://com.quenlo.remote?ip=127.0.0.1&port=7000&name=Desk&securitycode=s3cr3t"}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().contains("Start connecting to computer: Desk"); }, 20000))
        << logText().toStdString();
    EXPECT_TRUE(logText().contains("handleURLEvent host com.quenlo.remote"));
    EXPECT_FALSE(logText().contains("s3cr3t"));
    // Only the first start became the program.
    EXPECT_EQ(logText().count("Client info dict"), 1);
    EXPECT_EQ(first.state(), QProcess::Running);

    // Through the desktop handler the running one asks first: nothing connects.
    EXPECT_EQ(runSecond({"--from-url-handler", "--", "fielddesk://com.quenlo.remote?ip=127.0.0.9"}), 0);
    ASSERT_TRUE(waitUntil([&] { return logText().count("Handle URL Event") == 2; }, 20000));
    EXPECT_EQ(logText().count("Start connecting to"), 1);

    EXPECT_EQ(stopFirst(), 0);
    // Saved computers are written on the way out.
    EXPECT_TRUE(QFile::exists(root + "/data/fielddesk/vesk.dat"));
    EXPECT_TRUE(QFile::exists(root + "/data/fielddesk/veskbyap.dat"));
}

TEST_F(FielddeskProcess, TheFirstStartHandlesItsOwnUrl) {
    startFirst({"fielddesk://com.quenlo.remote?ip=127.0.0.1&port=7001"});
    ASSERT_TRUE(waitUntil([&] { return logText().contains("Start connecting to"); }, 20000));
    EXPECT_EQ(stopFirst(), 0);
}

TEST_F(FielddeskProcess, ASocketLeftByACrashedInstanceDoesNotStopTheNextStart) {
    startFirst();
    first.kill();
    first.waitForFinished(5000);
    ASSERT_TRUE(QFile::exists(socketPath()));
    startFirst({}, 2);
    EXPECT_EQ(runSecond({}), 0);  // no URL: only brings the running one forward
    EXPECT_EQ(stopFirst(), 0);
}

} // namespace
