#pragma once
// A flag that blocking waits can watch: raising it wakes every poll() that
// includes its descriptor, so a connect or a pause of the set-up ends at once
// when the user stops the connection instead of running out its time-out.

#include <QString>

#include <atomic>

namespace session {

class AbortSignal {
public:
    AbortSignal();
    ~AbortSignal();
    AbortSignal(const AbortSignal&) = delete;
    AbortSignal& operator=(const AbortSignal&) = delete;

    void raise();
    void reset();
    bool raised() const { return raised_.load(); }
    // Readable while raised; -1 when the descriptor could not be made (the
    // waits then only see the flag between their slices).
    int fd() const { return fd_; }

    // Waits up to ms milliseconds; true when the signal was raised.
    bool waitFor(int ms) const;

    // Connects like transport::StreamConnect, but gives up as soon as the
    // signal is raised. Returns the socket or -1.
    int connect(const QString& host, int port, int timeoutSeconds) const;

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

} // namespace session
