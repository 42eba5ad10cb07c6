/*
 * Exercises ConnectionLog against real files in a fresh folder per test: lines are written to the
 * .log file, and once that file has grown past the rotate size its content is renamed to .tmp. A
 * deferred merge, run by a timer on the main thread, then appends .tmp onto the size-capped .bak
 * history. Tests read the files back and strip each line's time-and-product prefix with
 * messagesOf, so content and order compare exactly. Limits set small rotate sizes, merge delays
 * and history caps to keep each case fast. Other cases cover debug mode, broken paths, secret
 * redaction, concurrent writers, the shared root log and the line and time format.
 */
#include "diagnostics/ConnectionLog.h"
#include "platform/LogSecrets.h"
#include "platform/MarkerFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <sys/stat.h>
#include <thread>
#include <vector>

using diagnostics::ConnectionLog;
using testsupport::freshDir;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

using Limits = ConnectionLog::Limits;

QString pathIn(const QString& dir, const char* name) { return dir + "/" + name; }

// Returns the permission bits, including the setuid, setgid and sticky bits, or -1 when stat
// fails, which lets tests check that a file does not exist.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return st.st_mode & 07777;
}

// Lines as written, without the time and product prefix.
QStringList messagesOf(const QByteArray& content) {
    // Built once and shared by all calls, since the pattern never changes.
    static const QRegularExpression prefix(
        QStringLiteral(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \[FIELDDESK\]: )"));
    QStringList out;
    const QString text = QString::fromUtf8(content);
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const auto m = prefix.match(line);
        // A line without the prefix is kept with a marker instead of being dropped, so line counts
        // stay correct and tests can detect a broken or interleaved line.
        out << (m.hasMatch() ? line.mid(m.capturedLength()) : QStringLiteral("<malformed>") + line);
    }
    return out;
}

class ConnectionLogTest : public ::testing::Test {
protected:
    void SetUp() override { dir = freshDir("logs"); }

    // Every test gets its own log over the fresh folder from SetUp, so no file state leaks between
    // tests.
    std::shared_ptr<ConnectionLog> make(Limits limits = Limits{}) { return ConnectionLog::create(dir, limits); }

    // Waits for the deferred merge (the timer runs on this, the main, thread).
    static bool mergeDone(const ConnectionLog& log) {
        // Gives up after 10000 ms, so a merge that never finishes fails the test instead of
        // hanging it.
        return waitUntil([&] { return !log.backupInProgress(); }, 10000);
    }

    QString dir;
};

TEST_F(ConnectionLogTest, FirstLineCreatesPrivateFileWithThatLine) {
    auto log = make();
    ASSERT_FALSE(QFile::exists(pathIn(dir, "QLClient.log")));
    EXPECT_TRUE(log->writeLogData("hello\n"));
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")), QByteArray("hello\n"));
    EXPECT_EQ(modeOf(pathIn(dir, "QLClient.log")), 0600);

    // The text is UTF-8 with non-ASCII letters, so the check below also shows that the message
    // reaches the file without being re-encoded.
    log->pushlog(2, QString::fromUtf8("gr\xC3\xBC\xC3\x9F dich"));
    const QStringList msgs = messagesOf(readFile(pathIn(dir, "QLClient.log")));
    ASSERT_EQ(msgs.size(), 2);
    EXPECT_EQ(msgs[1], QString::fromUtf8("gr\xC3\xBC\xC3\x9F dich"));
}

TEST_F(ConnectionLogTest, CreatesMissingFolderPrivate) {
    dir += "/nested/Logs";
    auto log = make();
    EXPECT_TRUE(log->writeLogData("x\n"));
    EXPECT_EQ(modeOf(dir), 0700);
}

TEST_F(ConnectionLogTest, RotatesOnlyWhenBiggerThanLimitAndMergesLater) {
    // The file is preloaded to exactly 100 bytes, so the rule can be checked at the boundary:
    // rotation happens only when the file is strictly larger than the limit.
    auto log = make(Limits{}.setRotateSize(100).setMergeDelayMs(50));
    const QByteArray first(100, 'a');
    ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.log"), first));

    // Exactly at the limit: no rotation yet.
    log->writeLogData("b\n");
    EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.tmp")));
    EXPECT_FALSE(log->backupInProgress());
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")), first + "b\n");

    // Now bigger: the old content moves to .tmp, the new line starts the log.
    log->writeLogData("c\n");
    // The "b\n" line went into the file before rotation, because the check happens before a write
    // and compares the size the file already has.
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.tmp")), first + "b\n");
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")), QByteArray("c\n"));
    EXPECT_TRUE(log->backupInProgress());

    // Until the merge ran, no further rotation happens.
    log->writeLogData(QString(200, 'd') + "\n");
    log->writeLogData("e\n");
    // 205 bytes is "c\n" (2), the 200 d's plus newline (201) and "e\n" (2), so the log grew past
    // 100 bytes without a second rotation.
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")).size(), 2 + 201 + 2);

    ASSERT_TRUE(mergeDone(*log));
    EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.tmp")));
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.bak")), first + "b\n");
    EXPECT_EQ(modeOf(pathIn(dir, "QLClient.bak")), 0600);
    // The merge removes .tmp, so stat fails on it.
    EXPECT_EQ(modeOf(pathIn(dir, "QLClient.tmp")), -1);

    // The next oversized log is appended behind the first in the history.
    log->writeLogData("f\n");
    ASSERT_TRUE(mergeDone(*log));
    // The second rotation moved the 205 bytes written above to .tmp, and the merge appended them
    // after the first history.
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.bak")), first + "b\nc\n" + QByteArray(200, 'd') + "\ne\n");
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")), QByteArray("f\n"));
}

TEST_F(ConnectionLogTest, LeftoverTmpIsMergedAfterFirstLineWhateverTheSize) {
    // Files from an earlier run: a pending .tmp, some history, and a half-written .bak.tmp.
    ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.tmp"), "old run\n"));
    ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.bak"), "history\n"));
    ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.bak.tmp"), "stale"));
    auto log = make(Limits{}.setMergeDelayMs(30));
    // Creating the log alone does not start the merge; the first write does.
    EXPECT_FALSE(log->backupInProgress());
    log->writeLogData("new run\n");
    EXPECT_TRUE(log->backupInProgress());
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.log")), QByteArray("new run\n"));

    ASSERT_TRUE(mergeDone(*log));
    // The old run's content goes after the existing history, and the stale .bak.tmp is cleared
    // rather than merged.
    EXPECT_EQ(readFile(pathIn(dir, "QLClient.bak")), QByteArray("history\nold run\n"));
    EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.tmp")));
    EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.bak.tmp")));
}

// Content whose every position is recognisable, so a cut at the wrong place shows.
QByteArray numbered(int size, char salt) {
    QByteArray b;
    // Appends increasing numbers with a salt character until the size is reached, then cuts to
    // exactly `size` bytes. An offset slice therefore differs from every other slice, and the two
    // files' contents cannot be confused with each other.
    for (int i = 0; b.size() < size; ++i) b += QByteArray::number(i) + salt;
    b.truncate(size);
    return b;
}

TEST_F(ConnectionLogTest, HistoryKeepsOnlyItsLastCapBytes) {
    struct Case {
        const char* name;
        int bak;  // -1: no history yet
        int tmp;
    } cases[] = {
        {"big history", 2500, 300},
        {"huge pending log", -1, 5000},
        {"both over the cap", 1800, 1700},
        {"history exactly at cap", 1000, 10},
        {"everything small", 200, 300},
    };
    const int cap = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir = freshDir("cap");
        const QByteArray bak = c.bak >= 0 ? numbered(c.bak, 'b') : QByteArray();
        const QByteArray tmp = numbered(c.tmp, 't');
        if (c.bak >= 0) { ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.bak"), bak)); }
        ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.tmp"), tmp));

        auto log = make(Limits{}.setHistoryCap(cap).setMergeDelayMs(10));
        log->writeLogData("go\n");
        ASSERT_TRUE(mergeDone(*log));
        // The history keeps the last `cap` bytes of the old history followed by the pending log.
        // For example, 1800 + 1700 leaves only the last 1000 bytes of .tmp, and 1000 + 10 leaves
        // the last 990 of .bak followed by all 10 of .tmp.
        const QByteArray expected = (bak.right(cap) + tmp.right(cap)).right(cap);
        EXPECT_EQ(readFile(pathIn(dir, "QLClient.bak")), expected);
        EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.tmp")));
    }
}

TEST_F(ConnectionLogTest, ShrinkMovesTailOfFileBiggerThanChunks) {
    // Bigger than the copy buffer, so the in-place move crosses chunk borders.
    const QByteArray content = numbered(300000, 'x');
    const QString path = pathIn(dir, "big");
    ASSERT_TRUE(writeFile(path, content));
    // A cap of 200001 on a 300000-byte file moves 200001 bytes to the front of the file and
    // truncates the rest.
    auto log = make(Limits{}.setHistoryCap(200001));
    EXPECT_TRUE(log->shrinkFileSize(path));
    EXPECT_EQ(readFile(path), content.right(200001));
    // A missing file is reported as failure rather than created.
    EXPECT_FALSE(log->shrinkFileSize(pathIn(dir, "missing")));
}

TEST_F(ConnectionLogTest, DebugLinesNeedMarkerPresentAtCreation) {
    const QString marker = platform::markers::folder() + "/com.quenlo.debug";
    QFile::remove(marker);

    auto without = make();
    EXPECT_FALSE(without->isDebugMode());
    ASSERT_TRUE(writeFile(marker, ""));
    // The marker is made readable and writable by its owner only before the second log is created.
    ASSERT_TRUE(QFile::setPermissions(marker, QFile::ReadOwner | QFile::WriteOwner));
    // Only this log, created after the marker exists, is in debug mode; it uses its own folder so
    // its file is separate.
    auto with = ConnectionLog::create(freshDir("debug"));

    // Creating the marker later does not switch on the older log.
    without->pushlog(3, "detail");
    without->pushlog(2, "normal");
    // Without debug mode, the level 3 line is dropped while the level 2 line is kept.
    EXPECT_EQ(messagesOf(readFile(pathIn(dir, "QLClient.log"))), QStringList({"normal"}));

    ASSERT_TRUE(with->isDebugMode());
    with->pushlog(3, "detail");
    with->pushlog(2, "normal");
    EXPECT_EQ(messagesOf(readFile(with->logFolder() + "/QLClient.log")), QStringList({"detail", "normal"}));
    // Removed so that later logs in the same process do not start in debug mode.
    QFile::remove(marker);
}

TEST_F(ConnectionLogTest, ConcurrentWritersLoseAndMixNothingAcrossRotations) {
    // Small rotation size and a short merge delay, so rotations and merges
    // happen while the threads write.
    auto log = make(Limits{}.setRotateSize(4000).setMergeDelayMs(5));
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                log->pushlog(2, QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(i % 37, 'z')));
            ++finished;
        });
    }
    // Keep the main thread's event loop turning so merges run meanwhile.
    EXPECT_TRUE(waitUntil([&] { return finished == kThreads; }, 60000));
    for (auto& th : threads) th.join();
    ASSERT_TRUE(mergeDone(*log));

    // Rotation and merging can leave lines in any of the three files, so all three are read
    // together; only the count and membership are checked, not the order.
    const QStringList all = messagesOf(readFile(pathIn(dir, "QLClient.bak")) + readFile(pathIn(dir, "QLClient.tmp")) +
                                       readFile(pathIn(dir, "QLClient.log")));
    // Equal counts together with the set check below mean that no line was lost and none was
    // duplicated.
    EXPECT_EQ(all.size(), kThreads * kLines);
    QSet<QString> seen;
    for (const QString& m : all) {
        EXPECT_FALSE(m.startsWith("<malformed>")) << m.toStdString();
        seen.insert(m);
    }
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            EXPECT_TRUE(seen.contains(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(i % 37, 'z'))));
    // Guards against a run where the writes never passed the rotate size, which would make the
    // test prove nothing about rotation.
    EXPECT_TRUE(QFile::exists(pathIn(dir, "QLClient.bak"))) << "no rotation happened";
}

TEST_F(ConnectionLogTest, BrokenFilesNeverCrashTheLog) {
    // No folder at all: the parent is a regular file.
    ASSERT_TRUE(writeFile(pathIn(dir, "file"), "x"));
    auto noFolder = ConnectionLog::create(pathIn(dir, "file") + "/Logs");
    // With the folder impossible to create, writing reports failure, and the other calls must
    // simply return.
    EXPECT_FALSE(noFolder->writeLogData("lost\n"));
    noFolder->pushlog(2, "lost too");
    noFolder->backupLogFile();
    EXPECT_FALSE(noFolder->backupInProgress());

    // The log replaced by a folder: nothing written, nothing thrown.
    const QString logDir = freshDir("logdir");
    ASSERT_TRUE(QDir().mkpath(pathIn(logDir, "QLClient.log")));
    auto dirAsLog = ConnectionLog::create(logDir);
    EXPECT_FALSE(dirAsLog->writeLogData("x\n"));

    // The log a symbolic link elsewhere: not followed.
    const QString linkDir = freshDir("link");
    const QString target = pathIn(linkDir, "target");
    ASSERT_TRUE(writeFile(target, "keep"));
    ASSERT_TRUE(QFile::link(target, pathIn(linkDir, "QLClient.log")));
    // Writing through the link is refused, and the link's target keeps its content.
    EXPECT_FALSE(ConnectionLog::create(linkDir)->writeLogData("x\n"));
    EXPECT_EQ(readFile(target), QByteArray("keep"));

    // .tmp and .bak are folders: the log still rotates and stays bounded.
    const QString odd = freshDir("odd");
    ASSERT_TRUE(QDir().mkpath(pathIn(odd, "QLClient.tmp")));
    ASSERT_TRUE(QDir().mkpath(pathIn(odd, "QLClient.bak")));
    auto log = ConnectionLog::create(odd, Limits{}.setRotateSize(10).setMergeDelayMs(5));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(log->writeLogData("0123456789\n"));
    // 22 bytes is two of the 11-byte lines, so the log keeps rotating even though .tmp and .bak
    // cannot be replaced.
    EXPECT_LE(readFile(pathIn(odd, "QLClient.log")).size(), 22);
    ASSERT_TRUE(mergeDone(*log));
}

TEST_F(ConnectionLogTest, RememberedSecretsReachNeitherTheFileNorTheConsole) {
    const QString token = QStringLiteral("shared-token-90d1e7");
    platform::secrets::remember(token);
    auto log = make();
    log->pushlog(2, "Start connecting to " + token);
    // The root log's console copy.
    ConnectionLog& root = ConnectionLog::getRootLog();
    const bool wasOn = root.qalog();
    // The console copy is switched on only for this capture, then restored, so other tests see the
    // same setting.
    root.setQalog(true);
    testing::internal::CaptureStderr();
    ConnectionLog::debugConsoleWithKey(token, "connected");
    const std::string console = testing::internal::GetCapturedStderr();
    root.setQalog(wasOn);

    const QString label = platform::secrets::label(token);
    // The remembered value is replaced by its label in the file line, and the same replacement
    // happens in the console line below.
    EXPECT_EQ(messagesOf(readFile(pathIn(dir, ConnectionLog::kLogName))), QStringList{"Start connecting to " + label});
    EXPECT_EQ(console, ("Connection " + label + ": connected\n").toStdString());
    // Clears the process-wide secrets so that later tests are not affected.
    platform::secrets::forgetAllForTesting();
}

TEST_F(ConnectionLogTest, RemoveAndCopyFiles) {
    auto log = make();
    log->writeLogData("one\n");
    ASSERT_TRUE(writeFile(pathIn(dir, "QLClient.bak"), "hist"));
    const QString target = freshDir("copy");
    ASSERT_TRUE(writeFile(pathIn(target, "QLClient.bak"), "theirs"));

    log->copyLogFilesToFolder(target);
    EXPECT_EQ(readFile(pathIn(target, "QLClient.log")), QByteArray("one\n"));
    EXPECT_FALSE(QFile::exists(pathIn(target, "QLClient.tmp")));
    EXPECT_EQ(readFile(pathIn(target, "QLClient.bak")), QByteArray("theirs")); // not overwritten

    log->removeLogFile();
    EXPECT_FALSE(QFile::exists(pathIn(dir, "QLClient.log")));
    EXPECT_TRUE(QFile::exists(pathIn(dir, "QLClient.bak")));
    // The second removal runs with no file present.
    log->removeLogFile(); // nothing there: no harm
}

TEST(ConnectionLogRoot, RootLogIsOneObjectWritingToUserLogFolder) {
    std::vector<ConnectionLog*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads fetch the root log at the same time; all of them must get the same object.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[size_t(i)] = &ConnectionLog::getRootLog(); });
    for (auto& t : threads) t.join();
    for (ConnectionLog* p : seen) EXPECT_EQ(p, seen[0]);

    ConnectionLog::setSwitch(true);
    EXPECT_TRUE(ConnectionLog::getSwitch());
    ConnectionLog::setSwitch(false);
    EXPECT_FALSE(ConnectionLog::getSwitch());

    diagnostics::logKeyed("conn-7", "keyed message");
    diagnostics::logLine(2, "plain message");
    // The root log's folder is the Logs folder below XDG_STATE_HOME.
    const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + "/fielddesk/Logs";
    EXPECT_EQ(ConnectionLog::getRootLog().logFolder(), folder);
    const QStringList msgs = messagesOf(readFile(folder + "/QLClient.log"));
    // The root file is shared by the whole process and can hold earlier lines, so only the last
    // two are checked.
    ASSERT_GE(msgs.size(), 2);
    // The key stays out of the file.
    EXPECT_EQ(msgs[msgs.size() - 2], "keyed message");
    EXPECT_EQ(msgs.back(), "plain message");
}

TEST(ConnectionLogFormat, ProductIdFromThirdComponent) {
    const struct {
        const char* id;
        const char* expected;
    } cases[] = {
        {"com.quenlo.fielddesk", "[FIELDDESK]"},
        {"com.quenlo.field.desk", "[FIELD]"},
        {"com.quenlo", ""},
        {"", ""},
        {"a..b", "[B]"},
    };
    // The third dot-separated component, uppercased and bracketed, is the product id; with fewer
    // than three components it is empty. In "a..b" the empty second component still counts, so "b"
    // is third.
    for (const auto& c : cases) EXPECT_EQ(ConnectionLog::productIdFor(c.id), QString(c.expected)) << c.id;
}

TEST(ConnectionLogFormat, LineLayout) {
    auto log = ConnectionLog::create(freshDir("fmt"));
    const QDateTime when(QDate(2021, 6, 5), QTime(7, 8, 9, 45));
    // The message's "%1" and "%" pass through unchanged, so the message is not used as a format
    // string. 45 ms prints as three digits, "045".
    EXPECT_EQ(log->formatLine(when, "msg %1 100%"), QString("21-06-05 07:08:09.045 [FIELDDESK]: msg %1 100%\n"));
}

TEST(ConnectionLogFormat, WeekBasedYearAroundNewYear) {
    // Weeks start on Sunday; the week holding January 1st is week 1 of its year.
    const struct {
        int y, m, d;
        const char* text;
    } cases[] = {
        {1999, 12, 25, "99-12-25"}, // Saturday
        {1999, 12, 26, "00-12-26"}, // Sunday of the week holding 2000-01-01
        {1999, 12, 31, "00-12-31"},
        {2000, 1, 1, "00-01-01"},
        {2014, 12, 27, "14-12-27"},
        {2014, 12, 28, "15-12-28"},
        {2014, 12, 31, "15-12-31"},
        {2015, 1, 3, "15-01-03"},
        {2015, 12, 26, "15-12-26"},
        {2015, 12, 27, "16-12-27"},
        {2016, 12, 31, "16-12-31"}, // Saturday; 2017 starts on a Sunday
        {2017, 1, 1, "17-01-01"},
        {2018, 12, 29, "18-12-29"},
        {2018, 12, 30, "19-12-30"},
        {2020, 12, 26, "20-12-26"},
        {2020, 12, 27, "21-12-27"},
        {2021, 1, 2, "21-01-02"},
        {2021, 12, 25, "21-12-25"},
        {2021, 12, 26, "22-12-26"},
        {2022, 1, 1, "22-01-01"},
        {2022, 12, 31, "22-12-31"}, // Saturday
        {2023, 1, 1, "23-01-01"},
        {2023, 12, 30, "23-12-30"},
        {2023, 12, 31, "24-12-31"},
        {2024, 1, 6, "24-01-06"},
        {2025, 12, 27, "25-12-27"},
        {2025, 12, 28, "26-12-28"},
        {2026, 1, 1, "26-01-01"},
        {2099, 12, 27, "00-12-27"},
    };
    for (const auto& c : cases) {
        const QDateTime when(QDate(c.y, c.m, c.d), QTime(23, 59, 59, 999));
        // Month and day are calendar values, but the two year digits come from the week-based
        // year, so a late-December Sunday can print the next year's digits, and the last case
        // wraps to "00".
        EXPECT_EQ(ConnectionLog::formatTime(when), QString(c.text) + " 23:59:59.999")
            << c.y << "-" << c.m << "-" << c.d;
    }
    // Given in another zone, the local date decides.
    const QDateTime utc(QDate(2021, 6, 5), QTime(12, 0), QTimeZone::utc());
    // A time given in UTC is first converted to local time, so the local date decides the output.
    EXPECT_EQ(ConnectionLog::formatTime(utc), ConnectionLog::formatTime(utc.toLocalTime()));
}

} // namespace
