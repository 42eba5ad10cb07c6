#pragma once
// The session's one writer of command messages. Whoever sends - the window's
// menus, the connection's timers and stop, the command reader's answers -
// queues here and goes on at once; one thread writes the messages on the
// command channel in the order they were queued, so the main thread never
// waits for a streamer that stops reading.
//
// The queue is bounded: while kMaxQueued messages wait, further ones are
// refused (and logged once until the channel drains again). Once a write has
// failed the channel is dead for the session: what is queued is dropped and
// further messages are refused. The connection starts the sender with its
// channels and stops it with them; a stopped sender refuses everything.

#include "platform/WorkerThread.h"
#include "session/CommandMessage.h"

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace session {

class CommandSender {
public:
    // Writes one whole message; returns what the connection's channel writes
    // return: the bytes it took (the single-stream transport counts its frame
    // header too), 0 or less on failure.
    using WriteFn = std::function<int(const void* bytes, int size)>;
    using LogFn = std::function<void(const QString& line)>;
    static constexpr size_t kMaxQueued = 256;

    enum class Result {
        Queued,
        NotRunning,  // no command channel in this session, or it has stopped
        Refused,     // an earlier write failed, or the queue is full
    };

    CommandSender() = default;
    ~CommandSender();
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;

    bool start(WriteFn write, LogFn log);
    // Gives what is queued up to timeoutMs to leave (the disconnect at the
    // session's stop); true when nothing is left to write. Sending goes on.
    bool drain(int timeoutMs);
    // Drops what is still queued and ends the thread. A write in progress
    // returns once the connection has shut its channels down.
    void stop();

    // Never waits for the channel. failLine, when given, is logged if this
    // message's write fails.
    Result send(const CommandMessage& message, const char* failLine = nullptr);

    bool running() const;
    bool failed() const;
    size_t written() const;
    // Refused because the queue was full, or dropped after a failure.
    size_t dropped() const;

private:
    struct Item {
        CommandMessage message;
        const char* failLine = nullptr;
    };
    void run(const std::atomic<bool>& cancelled);

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the writer: work or stop
    std::condition_variable idle_;  // drain(): the queue emptied or failed
    std::deque<Item> queue_;
    WriteFn write_;
    LogFn log_;
    bool running_ = false;
    bool failed_ = false;
    bool writing_ = false;
    bool fullLogged_ = false;
    size_t written_ = 0;
    size_t dropped_ = 0;
    platform::WorkerThread thread_;
};

} // namespace session
