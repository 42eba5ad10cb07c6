#pragma once
// The client's one log. Every subsystem appends time-stamped lines through the
// class operations; the current file rotates at a fixed size into a bounded
// history, and the slow merge into that history runs later on the main thread
// so that a channel's reader thread never waits for it.
//
// Files, all in platform::xdg::logsDir() (mode 0600, the folder 0700):
//   QLClient.log      the current log, lines appended
//   QLClient.tmp      a full log waiting to be merged into the history
//   QLClient.bak      the history, bounded after every merge
//   QLClient.bak.tmp  never written; removed when found at a merge

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace diagnostics {

class ConnectionLog : public std::enable_shared_from_this<ConnectionLog> {
public:
    // Sizes and delay of the rotation. The root log uses the defaults; tests
    // build their own log with small values.
    struct Limits {
        std::int64_t rotateSize = 1'000'000;  // the log rotates once it is bigger
        std::int64_t historyCap = 20'000'000; // the history keeps at most this much
        int mergeDelayMs = 10'000;            // rotation to merge on the main thread

        Limits& setRotateSize(std::int64_t v) { rotateSize = v; return *this; }
        Limits& setHistoryCap(std::int64_t v) { historyCap = v; return *this; }
        Limits& setMergeDelayMs(int v) { mergeDelayMs = v; return *this; }
    };

    static constexpr const char* kLogName = "QLClient.log";
    static constexpr const char* kTmpName = "QLClient.tmp";
    static constexpr const char* kBakName = "QLClient.bak";
    static constexpr const char* kBakTmpName = "QLClient.bak.tmp";
    static constexpr const char* kDebugMarker = "com.quenlo.debug";
    static constexpr const char* kBundleIdentifier = "com.quenlo.fielddesk";

    // A log writing into folder (created 0700 when missing). An empty folder
    // means the user's log folder, looked up again for every line.
    static std::shared_ptr<ConnectionLog> create(const QString& folder, const Limits& limits);
    static std::shared_ptr<ConnectionLog> create(const QString& folder);
    ~ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    // The process-wide log, created once on first use from any thread. It
    // becomes the platform layer's log sink.
    static ConnectionLog& getRootLog();

    // Through the root log: mirrors to the console when qalog is on, then logs.
    static void justToDebugConsole(int level, const QString& logMessage);
    // The key goes to the console copy only; the file gets the bare message.
    static void debugConsoleWithKey(const QString& key, const QString& logMessage);

    // Level 3 lines are dropped unless debug mode was on at creation.
    void pushlog(int level, const QString& logMessage);
    // Appends one formatted line; false when it did not reach the file.
    bool writeLogData(const QString& line);

    // The console switch of the root log; it does not affect logging itself.
    static void setSwitch(bool on);
    static bool getSwitch();

    void setQalog(bool on) { qalog_ = on; }
    bool qalog() const { return qalog_; }
    bool isDebugMode() const { return isDebugMode_; }
    bool backupInProgress() const { return backupInProgress_; }
    const QString& productID() const { return productID_; }
    const Limits& limits() const { return limits_; }
    // The folder this log writes to now; empty when there is none.
    QString logFolder() const;

    void removeLogFile();
    void copyLogFilesToFolder(const QString& folder);

    // The rotation check, run with the open log before each line is appended.
    void checkAndBackupLogFile(int logFd, const QString& logFile, const QString& docPath);
    void backupLogFileOnMainThread();
    void backupLogFile();
    // Keeps only the last historyCap bytes of the file; false when it could
    // not be read or cut.
    bool shrinkFileSize(const QString& path) const;

    // "YY-MM-dd HH:mm:ss.SSS" in local time, YY being the two-digit week-based
    // year with weeks starting on Sunday and week 1 holding January 1st.
    static QString formatTime(const QDateTime& when);
    static int weekBasedYear(const QDate& date);
    // "[THIRD]" from the third dot-separated part of a bundle identifier.
    static QString productIdFor(const QString& bundleIdentifier);
    // The whole file line for a message, before encoding.
    QString formatLine(const QDateTime& when, const QString& message) const;

private:
    ConnectionLog(const QString& folder, const Limits& limits);
    static void writeToConsole(const QString& text);

    const QString folder_;
    const Limits limits_;
    std::atomic<bool> logSwitch_{false};
    std::atomic<bool> qalog_{false};
    const bool isDebugMode_;
    std::atomic<bool> backupInProgress_{false};
    const QString productID_;

    std::mutex writeMutex_;          // one line at a time, rotation included
    mutable std::mutex historyMutex_; // the merge and copies of .tmp/.bak
};

// Small helpers for callers: a plain line and a line of one connection.
inline void logLine(int level, const QString& msg) { ConnectionLog::justToDebugConsole(level, msg); }
inline void logKeyed(const QString& key, const QString& msg) { ConnectionLog::debugConsoleWithKey(key, msg); }
// The root log's file operations.
inline void removeLogFile() { ConnectionLog::getRootLog().removeLogFile(); }
inline void copyLogFilesToFolder(const QString& folder) { ConnectionLog::getRootLog().copyLogFilesToFolder(folder); }

} // namespace diagnostics
