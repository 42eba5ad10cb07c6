#pragma once
// Hands work from a decoder thread to the main thread and waits for it, like
// a waiting main-thread call, but with a way out: close() releases every
// waiter whose work has not begun, and that work is then skipped. The
// session closes it before stopping its receivers, so a decoder blocked in a
// hand-off returns instead of holding up (or outliving) the teardown.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace session {

class FrameHandoff {
public:
    FrameHandoff() = default;
    ~FrameHandoff();
    FrameHandoff(const FrameHandoff&) = delete;
    FrameHandoff& operator=(const FrameHandoff&) = delete;

    // Runs fn on the main thread (at once when called there) and waits until
    // it has run. False, with fn not run, when the hand-off is closed, closes
    // meanwhile, or the application shuts down.
    bool run(std::function<void()> fn);

    // Releases every waiter and refuses new work until open().
    void close();
    void open();
    bool isOpen() const;

private:
    struct Job;
    mutable std::mutex mutex_;
    bool open_ = true;
    std::vector<std::shared_ptr<Job>> pending_;
};

} // namespace session
