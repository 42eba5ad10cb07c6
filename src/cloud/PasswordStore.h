#pragma once
// The user's password store (the Secret Service through QtKeychain), made
// synchronous for callers on any thread.
//
// QtKeychain's jobs are asynchronous and its job queue is not thread-safe, so
// every job runs on one private thread with its own event loop; the caller
// waits for the answer at most timeoutMs(). A store that does not answer in
// time (a hung or locked keyring waiting for a prompt) gives Unavailable, and
// until that job ends every later call gives Unavailable at once instead of
// queueing behind it. Without a Qt application object the store is not used.
// Use the store only through this class: a second user of QtKeychain on
// another thread would share its job queue.

#include <QByteArray>
#include <QString>

namespace cloud {

class PasswordStore {
public:
    // Service name of every entry this program keeps.
    static constexpr const char* kService = "fielddesk";
    static constexpr int kDefaultTimeoutMs = 5000;

    enum class Status { Found, NotFound, Unavailable };

    struct Answer {
        Status status = Status::Unavailable;
        QByteArray data;        // the secret when found
        int error = 0;          // the store's error code when unavailable (-1 time-out or no store)
        QString errorString;    // the store's reason; never holds a secret
    };

    static Answer read(const QString& key);
    // True when the entry was written.
    static bool write(const QString& key, const QByteArray& data, Answer* failure = nullptr);
    // True when the entry is gone afterwards (also when there was none).
    static bool remove(const QString& key, Answer* failure = nullptr);

    static int timeoutMs();
    static void setTimeoutForTesting(int ms);
};

} // namespace cloud
