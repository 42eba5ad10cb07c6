/*
 * Serializes all command writes through one worker thread. send appends to a bounded deque under
 * mutex_ and wakes the writer. run takes one item at a time and writes it with the lock released,
 * then records the outcome and wakes drain. A failed write marks the sender failed, drops the rest
 * of the queue and ends the thread. stop clears the queue and cancels the thread, wakes both waits
 * and joins with a bound.
 */
#include "session/CommandSender.h"

#include <algorithm>
#include <chrono>

namespace session {

namespace {
// A write that has been woken by the channels' shutdown ends at once; this
// only bounds a write that nothing wakes.
constexpr double kThreadJoin = 15.0;
} // namespace

CommandSender::~CommandSender() { stop(); }

// Refuses an empty write function and a second start. Flags and queue are reset, but written_ and
// dropped_ keep counting across restarts.
bool CommandSender::start(WriteFn write, LogFn log) {
    if (!write) return false;
    {
        std::lock_guard lock(mutex_);
        if (running_) return false;
        write_ = std::move(write);
        log_ = std::move(log);
        running_ = true;
        failed_ = false;
        writing_ = false;
        fullLogged_ = false;
        queue_.clear();
    }
    // If the thread cannot start, running_ is put back so send keeps returning NotRunning.
    if (!thread_.start("Command sender", [this](const std::atomic<bool>& c) { run(c); })) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return false;
    }
    return true;
}

bool CommandSender::drain(int timeoutMs) {
    std::unique_lock lock(mutex_);
    // A negative timeout becomes 0, which only checks the state. The wait also ends on stop or
    // failure, but then the result is only true if nothing is left.
    idle_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                   [&] { return !running_ || failed_ || (queue_.empty() && !writing_); });
    return queue_.empty() && !writing_;
}

void CommandSender::stop() {
    {
        std::lock_guard lock(mutex_);
        // A sender already stopped with no thread running makes this a no-op, so the destructor
        // can follow an explicit stop.
        if (!running_ && !thread_.isExecuting()) return;
        running_ = false;
        queue_.clear();
    }
    // Cancelling before notifying makes the woken writer see the flag and return instead of taking
    // more work.
    thread_.cancel();
    wake_.notify_all();
    idle_.notify_all();
    thread_.join(kThreadJoin);
}

CommandSender::Result CommandSender::send(const CommandMessage& message, const char* failLine) {
    LogFn log;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return Result::NotRunning;
        if (failed_) return Result::Refused;
        // At 256 waiting, the message is counted as dropped and refused. Only the first refusal
        // since the queue last drained logs, and the log runs after the mutex is released.
        if (queue_.size() >= kMaxQueued) {
            ++dropped_;
            if (fullLogged_) return Result::Refused;
            fullLogged_ = true;
            log = log_;
        } else {
            queue_.push_back({message, failLine});
        }
    }
    if (log) {
        log(QStringLiteral("Connection: Command channel is not draining; messages are dropped"));
        return Result::Refused;
    }
    wake_.notify_one();
    return Result::Queued;
}

bool CommandSender::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool CommandSender::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

size_t CommandSender::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

size_t CommandSender::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// writing_ stays true from pop to the end of the write, so drain does not report empty while the
// last message is still on the wire.
void CommandSender::run(const std::atomic<bool>& cancelled) {
    for (;;) {
        Item item;
        WriteFn write;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return cancelled.load() || !running_ || !queue_.empty(); });
            if (cancelled.load() || !running_) return;
            item = queue_.front();
            queue_.pop_front();
            writing_ = true;
            write = write_;
        }
        // The write runs without the lock, so senders are never held up by a slow channel.
        const bool ok = write(item.message.data(), int(CommandMessage::kSize)) > 0;
        LogFn log;
        size_t lost = 0;
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            if (ok) {
                ++written_;
                // Logged again only once the queue has got well clear of full.
                if (queue_.size() <= kMaxQueued / 2) fullLogged_ = false;
            } else {
                failed_ = true;
                // Only the messages still queued are counted; the one whose write failed is not.
                // With 3 waiting, dropped_ grows by 3.
                lost = queue_.size();
                dropped_ += lost;
                queue_.clear();
                log = log_;
            }
        }
        idle_.notify_all();
        if (ok) continue;
        if (log) {
            if (item.failLine) log(QString::fromLatin1(item.failLine));
            if (lost) log(QStringLiteral("Connection: Command channel failed, %1 queued messages dropped").arg(lost));
        }
        return;
    }
}

} // namespace session
