#include "cloud/PasswordStore.h"

#include "diagnostics/ConnectionLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace cloud {

namespace {

std::atomic<int> g_timeoutMs{PasswordStore::kDefaultTimeoutMs};
// A job that outlived its caller's wait has not ended yet.
std::atomic<bool> g_stalled{false};

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

// One job's answer, shared by the waiting caller and the store thread; the
// caller may have given up long before the job ends.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QByteArray data;
};

// The private thread every QtKeychain job runs on. It is stopped when the
// application object goes away and never started again in that process:
// QtKeychain's job queue stays tied to the thread it was first used on.
struct StoreThread {
    std::mutex m;
    QThread* thread = nullptr;
    QObject* context = nullptr;
    bool stopped = false;
};

StoreThread& storeThread() {
    static StoreThread* s = new StoreThread; // outlives static destruction on purpose
    return *s;
}

void stopStoreThread() {
    StoreThread& s = storeThread();
    std::lock_guard lock(s.m);
    s.stopped = true;
    if (!s.thread) return;
    s.thread->quit();
    if (s.thread->wait(2000)) {
        delete s.context;
        delete s.thread;
    } // else left running: destroying a running QThread aborts the process
    s.thread = nullptr;
    s.context = nullptr;
}

QObject* storeContext() {
    StoreThread& s = storeThread();
    std::lock_guard lock(s.m);
    if (s.stopped || !QCoreApplication::instance()) return nullptr;
    if (!s.thread) {
        s.thread = new QThread;
        s.thread->setObjectName(QStringLiteral("fielddesk password store"));
        s.context = new QObject;
        s.context->moveToThread(s.thread);
        s.thread->start();
        qAddPostRoutine(&stopStoreThread);
    }
    return s.context;
}

using MakeJob = std::function<QKeychain::Job*()>;

// Runs one job on the store thread and waits for it. Null when the store was
// not reached (no application, stalled, or no answer in time).
std::shared_ptr<Pending> runJob(const MakeJob& make, const QString& key) {
    if (g_stalled.load()) {
        logLine(QStringLiteral("PasswordStore: the password store still has not answered an earlier request; "
                               "skipping %1")
                    .arg(key));
        return nullptr;
    }
    QObject* context = storeContext();
    if (!context) {
        logLine(QStringLiteral("PasswordStore: no application object; the password store is not used"));
        return nullptr;
    }
    auto pending = std::make_shared<Pending>();
    const bool queued = QMetaObject::invokeMethod(
        context,
        [pending, make]() {
            QKeychain::Job* job = make(); // deletes itself after finished
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job* j) {
                std::lock_guard lock(pending->m);
                pending->error = j->error();
                pending->errorString = j->errorString();
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) pending->data = read->binaryData();
                pending->done = true;
                g_stalled = false;
                pending->cv.notify_all();
            });
            job->start();
        },
        Qt::QueuedConnection);
    if (!queued) {
        logLine(QStringLiteral("PasswordStore: could not reach the password store thread"));
        return nullptr;
    }
    std::unique_lock lock(pending->m);
    const int ms = g_timeoutMs.load();
    if (!pending->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pending->done; })) {
        // Under the lock, so a job ending right now clears the mark after us.
        g_stalled = true;
        logLine(QStringLiteral("PasswordStore: no answer from the password store within %1 ms for %2")
                    .arg(ms)
                    .arg(key));
        return nullptr;
    }
    return pending;
}

PasswordStore::Answer unreached() {
    PasswordStore::Answer a;
    a.status = PasswordStore::Status::Unavailable;
    a.error = -1;
    a.errorString = QStringLiteral("no answer from the password store");
    return a;
}

PasswordStore::Answer failed(const Pending& p) {
    PasswordStore::Answer a;
    a.status = PasswordStore::Status::Unavailable;
    a.error = static_cast<int>(p.error);
    a.errorString = p.errorString;
    return a;
}

} // namespace

PasswordStore::Answer PasswordStore::read(const QString& key) {
    auto p = runJob(
        [key]() -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kService));
            job->setKey(key);
            return job;
        },
        key);
    if (!p) return unreached();
    std::lock_guard lock(p->m);
    if (p->error == QKeychain::NoError) {
        Answer a;
        a.status = Status::Found;
        a.data = p->data;
        return a;
    }
    if (p->error == QKeychain::EntryNotFound) {
        Answer a;
        a.status = Status::NotFound;
        return a;
    }
    return failed(*p);
}

bool PasswordStore::write(const QString& key, const QByteArray& data, Answer* failure) {
    auto p = runJob(
        [key, data]() -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kService));
            job->setKey(key);
            job->setBinaryData(data);
            return job;
        },
        key);
    if (!p) {
        if (failure) *failure = unreached();
        return false;
    }
    std::lock_guard lock(p->m);
    if (p->error == QKeychain::NoError) return true;
    if (failure) *failure = failed(*p);
    return false;
}

bool PasswordStore::remove(const QString& key, Answer* failure) {
    auto p = runJob(
        [key]() -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kService));
            job->setKey(key);
            return job;
        },
        key);
    if (!p) {
        if (failure) *failure = unreached();
        return false;
    }
    std::lock_guard lock(p->m);
    if (p->error == QKeychain::NoError || p->error == QKeychain::EntryNotFound) return true;
    if (failure) *failure = failed(*p);
    return false;
}

int PasswordStore::timeoutMs() { return g_timeoutMs.load(); }

void PasswordStore::setTimeoutForTesting(int ms) { g_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs; }

} // namespace cloud
