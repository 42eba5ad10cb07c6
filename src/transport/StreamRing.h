#pragma once
// One channel's ring of fixed-size nodes between the multiplexer's receive
// thread (the only producer) and the channel's reader (the only consumer).
//
// A full ring never takes a node the reader has not released: the producer
// waits for room instead, so a slow reader slows the stream down but loses
// nothing. One node stays unused so that "full" and "empty" differ. The
// cursors are atomics; a side that waits sleeps on a condition variable and
// is woken by the other side, by close() or by the caller's halt flag (the
// waits re-check it every few milliseconds, and wakeAll() makes it prompt).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace transport {

// One ring node: the bytes it holds and room for one 1500-byte piece.
struct SBuffer {
    int32_t Size;
    uint8_t data[1500];
};

class StreamRing {
public:
    static constexpr int kNodeDataSize = 1500;

    explicit StreamRing(int nodeCount);
    ~StreamRing();
    StreamRing(const StreamRing&) = delete;
    StreamRing& operator=(const StreamRing&) = delete;

    int nodeCount() const { return count_; }
    // Nodes filled and not yet released by the reader.
    int used() const;
    bool empty() const { return used() == 0; }

    // Producer: the next node to fill, waiting while the ring is full;
    // nullptr once halt is set or the ring is closed. commitWrite() publishes it.
    SBuffer* acquireWrite(const std::atomic<bool>& halt);
    void commitWrite();

    // Consumer: the next filled node, waiting while the ring is empty;
    // nullptr when it is empty and halt is set or the ring is closed.
    // releaseRead() hands the node back to the producer.
    const SBuffer* acquireRead(const std::atomic<bool>& halt);
    void releaseRead();

    // Serialises readers: the ring has one consumer, and a second thread
    // reading the same channel waits for the first instead of racing it.
    std::mutex& readerMutex() { return readerMutex_; }

    // Drops unread nodes (the reader side must be idle).
    void reset();
    // Ends all waits for good.
    void close();
    // Wakes the waits so that they re-check their halt flag.
    void wakeAll();

private:
    int next(int i) const { return i + 1 == count_ ? 0 : i + 1; }

    const int count_;
    SBuffer* nodes_;
    std::atomic<int> read_{0};   // moved by the consumer only
    std::atomic<int> write_{0};  // moved by the producer only
    std::atomic<bool> closed_{false};

    // Waiters announce themselves so that the other side takes the lock and
    // notifies only when somebody sleeps.
    std::mutex waitMutex_;
    std::condition_variable dataReady_;
    std::condition_variable roomReady_;
    std::atomic<int> readWaiters_{0};
    std::atomic<int> writeWaiters_{0};

    std::mutex readerMutex_;
};

} // namespace transport
