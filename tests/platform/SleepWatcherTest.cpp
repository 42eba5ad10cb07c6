// The sleep notice against a fake login manager on a private session bus
// (the test runs under tests/support/with-keyring.sh): the fake owns the login manager's
// name, hands out one end of a pipe as the "delay" inhibitor and keeps the
// other end, so end-of-file on it proves every copy of the inhibitor was
// given back.

#include "platform/SleepWatcher.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using platform::SleepWatcher;
using testsupport::waitUntil;

namespace {

// True once every write end of the pipe is closed.
bool sawEof(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::read(readEnd, &c, 1) == 0;
}

struct InhibitCall {
    QString what, who, why, mode;
    int readEnd = -1;
};

// Lives on its own thread, so that it answers while the main thread waits in
// the test, and can be slow to answer (answerDelayMs).
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLoginManager() override {
        for (const InhibitCall& c : calls_) ::close(c.readEnd);
    }
    std::vector<InhibitCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        if (const int ms = answerDelayMs.load()) QThread::msleep(ms);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return {};
        // The reply carries its own copy; only the watcher's may keep the pipe open.
        QDBusUnixFileDescriptor fd(p[1]);
        ::close(p[1]);
        std::lock_guard lock(mutex_);
        calls_.push_back({what, who, why, mode, p[0]});
        return fd;
    }

public:
    std::atomic<int> answerDelayMs{0};

private:
    mutable std::mutex mutex_;
    std::vector<InhibitCall> calls_;
};

class SleepWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        // Owning the login manager's name is for a throw-away bus only.
        if (qEnvironmentVariableIsEmpty("FIELDDESK_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private session bus of tests/support/with-keyring.sh";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
    void TearDown() override {
        if (login_) {
            login_->unregisterObject(SleepWatcher::kPath);
            login_->unregisterService(SleepWatcher::kService);
            QDBusConnection::disconnectFromBus(login_->name());
            login_.reset();
        }
        if (thread_) {
            fake_->deleteLater();
            thread_->quit();
            thread_->wait();
        }
    }

    // The login manager: its own bus connection, owning the well-known name.
    void startLoginManager() {
        thread_ = std::make_unique<QThread>();
        thread_->start();
        fake_ = new FakeLoginManager;
        fake_->moveToThread(thread_.get());
        login_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-login1")));
        ASSERT_TRUE(login_->isConnected());
        ASSERT_TRUE(login_->connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
        ASSERT_TRUE(login_->registerObject(SleepWatcher::kPath, fake_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(login_->registerService(SleepWatcher::kService)) << login_->lastError().message().toStdString();
    }

    static void emitPrepareForSleep(QDBusConnection& from, bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(SleepWatcher::kPath, SleepWatcher::kInterface,
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(from.send(signal));
    }

    std::unique_ptr<QThread> thread_;
    FakeLoginManager* fake_ = nullptr;
    std::unique_ptr<QDBusConnection> login_;
};

TEST_F(SleepWatcherTest, HoldsADelayInhibitorUntilSessionsAreClosedAndTakesANewOneAfterTheWakeUp) {
    ASSERT_NO_FATAL_FAILURE(startLoginManager());
    auto watcher = std::make_unique<SleepWatcher>(QDBusConnection::sessionBus());
    ASSERT_TRUE(watcher->isWatching());
    EXPECT_TRUE(waitUntil([&] { return watcher->holdsInhibitor(); }, 10000));
    auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    // "delay", not "block": the computer still sleeps, only a little later.
    EXPECT_EQ(calls[0].what.toStdString(), "sleep");
    EXPECT_EQ(calls[0].mode.toStdString(), "delay");
    EXPECT_FALSE(calls[0].who.isEmpty());
    EXPECT_FALSE(calls[0].why.isEmpty());
    const int firstInhibitor = calls[0].readEnd;
    EXPECT_FALSE(sawEof(firstInhibitor));

    int sleeps = 0, wakes = 0;
    bool heldDuringWillSleep = false;
    watcher->willSleep = [&] {
        ++sleeps;
        // The sessions close while the computer still waits for us.
        heldDuringWillSleep = !sawEof(firstInhibitor);
    };
    watcher->didWake = [&] { ++wakes; };

    emitPrepareForSleep(*login_, true);
    ASSERT_TRUE(waitUntil([&] { return sleeps == 1; }, 10000));
    EXPECT_TRUE(heldDuringWillSleep);
    EXPECT_FALSE(watcher->holdsInhibitor());
    EXPECT_TRUE(waitUntil([&] { return sawEof(firstInhibitor); }, 10000)) << "the inhibitor was not given back";
    EXPECT_EQ(wakes, 0);

    emitPrepareForSleep(*login_, false);
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 10000));
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(waitUntil([&] { return watcher->holdsInhibitor(); }, 10000));
    calls = fake_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].mode.toStdString(), "delay");
    EXPECT_FALSE(sawEof(calls[1].readEnd));

    // A second night goes the same way.
    emitPrepareForSleep(*login_, true);
    ASSERT_TRUE(waitUntil([&] { return sleeps == 2; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return sawEof(calls[1].readEnd); }, 10000));
    emitPrepareForSleep(*login_, false);
    ASSERT_TRUE(waitUntil([&] { return wakes == 2; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return watcher->holdsInhibitor(); }, 10000));
    calls = fake_->calls();
    ASSERT_EQ(calls.size(), 3u);

    // A watcher that goes away gives its inhibitor back.
    watcher.reset();
    EXPECT_TRUE(waitUntil([&] { return sawEof(calls[2].readEnd); }, 10000));
}

TEST_F(SleepWatcherTest, ASignalFromAnyoneButTheLoginManagerIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(startLoginManager());
    SleepWatcher watcher(QDBusConnection::sessionBus());
    ASSERT_TRUE(waitUntil([&] { return watcher.holdsInhibitor(); }, 10000));
    int sleeps = 0, wakes = 0;
    watcher.willSleep = [&] { ++sleeps; };
    watcher.didWake = [&] { ++wakes; };

    QDBusConnection intruder =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("intruder"));
    ASSERT_TRUE(intruder.isConnected());
    emitPrepareForSleep(intruder, true);
    // A round trip to the bus: the intruder's signal has been routed before
    // the login manager's below, so it would arrive first.
    ASSERT_TRUE(intruder.interface()->isServiceRegistered(SleepWatcher::kService).value());
    emitPrepareForSleep(*login_, false);
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 10000));
    EXPECT_EQ(sleeps, 0) << "a stranger's PrepareForSleep closed the sessions";
    EXPECT_TRUE(watcher.holdsInhibitor());
    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u) << "the held inhibitor was taken again";
    EXPECT_FALSE(sawEof(calls[0].readEnd));
    QDBusConnection::disconnectFromBus(intruder.name());
}

TEST_F(SleepWatcherTest, AnInhibitorThatArrivesAfterTheSleepBeganIsGivenBackAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startLoginManager());
    fake_->answerDelayMs = 500;
    SleepWatcher watcher(QDBusConnection::sessionBus());
    int sleeps = 0, wakes = 0;
    watcher.willSleep = [&] { ++sleeps; };
    watcher.didWake = [&] { ++wakes; };
    EXPECT_TRUE(watcher.isAskingForInhibitor());

    // The sleep begins while the login manager is still answering.
    emitPrepareForSleep(*login_, true);
    ASSERT_TRUE(waitUntil([&] { return sleeps == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !watcher.isAskingForInhibitor(); }, 10000));
    EXPECT_FALSE(watcher.holdsInhibitor()) << "an inhibitor taken during the sleep would hold it up";
    auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return sawEof(calls[0].readEnd); }, 10000)) << "the late inhibitor was kept";

    fake_->answerDelayMs = 0;
    emitPrepareForSleep(*login_, false);
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return watcher.holdsInhibitor(); }, 10000));
    calls = fake_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(sawEof(calls[1].readEnd));
}

TEST_F(SleepWatcherTest, WithoutALoginManagerItWaitsQuietly) {
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(SleepWatcher::kService).value());
    SleepWatcher watcher(QDBusConnection::sessionBus());
    EXPECT_TRUE(watcher.isWatching());
    // The bus answers for the missing login manager.
    ASSERT_TRUE(waitUntil([&] { return !watcher.isAskingForInhibitor(); }, 10000));
    EXPECT_FALSE(watcher.holdsInhibitor());

    int sleeps = 0, wakes = 0;
    watcher.willSleep = [&] { ++sleeps; };
    watcher.didWake = [&] { ++wakes; };

    // The login manager comes up later (restarted): its signals count, and
    // the wake-up takes the inhibitor that was missing.
    ASSERT_NO_FATAL_FAILURE(startLoginManager());
    // QtDBus takes in the name's new owner a moment after the bus announced
    // it, and a signal in that moment goes unmatched: the login manager
    // repeats itself until it is heard (a real one sends its first signal
    // long after it came up).
    ASSERT_TRUE(waitUntil(
        [&] {
            emitPrepareForSleep(*login_, true);
            return waitUntil([&] { return sleeps > 0; }, 200);
        },
        10000));
    emitPrepareForSleep(*login_, false);
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return watcher.holdsInhibitor(); }, 10000));
    ASSERT_EQ(fake_->calls().size(), 1u);

    // No bus at all.
    SleepWatcher unconnected(QDBusConnection(QStringLiteral("fielddesk-no-such-bus")));
    EXPECT_FALSE(unconnected.isWatching());
    EXPECT_FALSE(unconnected.holdsInhibitor());
}

} // namespace

#include "SleepWatcherTest.moc"
