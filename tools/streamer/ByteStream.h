#pragma once
// A reliable byte stream in one direction or both: a channel socket, a TLS
// session, or one channel of the single-stream multiplexer. Reads and writes
// may come from different threads; close() wakes every blocked call, and
// from then on every call fails.

#include <cstddef>

namespace streamer {

class ByteStream {
public:
    static constexpr int kNoTimeout = -1;

    virtual ~ByteStream() = default;
    // Exactly n bytes, or false (closed, failed, or no byte came for timeoutMs).
    virtual bool readExact(void* buf, size_t n, int timeoutMs = kNoTimeout) = 0;
    // All n bytes, or false.
    virtual bool writeAll(const void* buf, size_t n) = 0;
    virtual void close() = 0;
};

} // namespace streamer
