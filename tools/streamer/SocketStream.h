#pragma once
// A connected TCP socket as a ByteStream. Waits go through poll() in short
// slices so that close() from another thread ends them promptly.

#include "ByteStream.h"

#include <atomic>

namespace streamer {

class SocketStream : public ByteStream {
public:
    // Takes ownership of fd.
    explicit SocketStream(int fd);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    bool readExact(void* buf, size_t n, int timeoutMs = kNoTimeout) override;
    bool writeAll(const void* buf, size_t n) override;
    void close() override;

    int fd() const { return fd_; }

    // A peer that takes no bytes for this long has gone.
    static constexpr int kWriteTimeoutMs = 30000;

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

// Waits for events on fd in slices of at most 100 ms until they come, the
// deadline (milliseconds, -1 none) passes or *stop turns true. True when ready.
bool waitFd(int fd, short events, int timeoutMs, const std::atomic<bool>* stop);

} // namespace streamer
