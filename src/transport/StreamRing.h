#pragma once
// One channel's ring of fixed-size nodes between the multiplexer's receive
// thread (the only producer) and the channel's reader (the only consumer).
// A node holds up to 1500 bytes and its byte count; the node slots lie back
// to back in one block, so a run of nodes can be filled by one socket read.
//
// A full ring never takes a node the reader has not released: the producer
// waits for room instead (for a bounded time, when it asks so), so a slow
// reader slows the stream down but loses nothing. One node stays unused so
// that "full" and "empty" differ. The
// cursors are atomics; a side that waits sleeps on a condition variable and
// is woken by the other side (in batches, once enough has changed for it),
// by close(), or by the caller's halt flag (the waits re-check it every few
// milliseconds, and wakeAll() makes it prompt).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace transport {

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
    // Nodes the producer may still fill.
    int freeNodes() const { return count_ - 1 - used(); }

    // ---- Channel state (kept with the ring, cleared by reset) ----
    // A reader has announced itself (it reads this channel, or is about to).
    void attachReader() {
        // Read first: every channel read calls this, and a store would bounce
        // the cache line the producer keeps reading.
        if (!reader_.load(std::memory_order_relaxed)) reader_.store(true);
    }
    bool hasReader() const { return reader_.load(); }
    // The channel has failed for good: every wait ends, readers get nothing.
    void fail();
    bool failed() const { return failed_.load(); }
    // Frames thrown away instead of filed, and their payload bytes.
    void countDropped(int bytes);
    long long droppedFrames() const { return droppedFrames_.load(); }
    long long droppedBytes() const { return droppedBytes_.load(); }
    // True exactly once per reset: the first drop of a channel is logged.
    bool firstDrop() { return !dropNoted_.exchange(true); }

    // ---- Producer ----
    // Free nodes that follow one another in memory from the write cursor
    // (at least 1, at most wantNodes), waiting while the ring is full; 0 once
    // halt is set or the ring is closed or failed; kNoRoom when maxWaitMs is
    // not negative and the ring stayed full that long. writeData() is where
    // they start.
    static constexpr int kNoRoom = -1;
    int acquireWrite(const std::atomic<bool>& halt, int wantNodes = 1, int maxWaitMs = -1);
    uint8_t* writeData();
    // Publishes `nodes` acquired nodes holding `bytes` in order: all of them
    // full but the last, which holds the rest (0 < bytes <= nodes * 1500).
    void commitWrite(int nodes, int bytes);

    // ---- Consumer ----
    // Filled nodes ready at the read cursor (at least 1), waiting while the
    // ring is empty; 0 when it is empty and halt is set or the ring is
    // closed or failed. wantBytes (what the reader still needs) lets a
    // sleeping reader be woken once, when enough nodes for it have arrived.
    int acquireRead(const std::atomic<bool>& halt, int wantBytes = 1);
    // The k-th ready node from the read cursor (k below acquireRead's count).
    int readSize(int k = 0) const;
    const uint8_t* readData(int k = 0) const;
    // Hands the first `nodes` ready nodes back to the producer.
    void releaseRead(int nodes = 1);

    // ---- Hand-off past the ring ----
    // A reader that finds the ring empty may offer its own buffer: the
    // producer then reads the stream straight into it (same bytes, same node
    // rules) instead of into nodes, which saves a copy and a thread switch
    // per request. readDirect() waits until want bytes are in, until nodes
    // arrive instead, or until halt/close; it returns the bytes placed and
    // never before the producer has let go of the buffer.
    int readDirect(uint8_t* dst, int want, const std::atomic<bool>& halt);
    // Producer: claims the offered buffer (false when there is none, or when
    // nodes wait to be read first); dst/room say where and how much.
    bool claimDirect(uint8_t*& dst, int& room);
    // Producer: bytes placed in the claimed buffer (0 after a failed read).
    void finishDirect(int bytes);

    // Serialises readers: the ring has one consumer, and a second thread
    // reading the same channel waits for the first instead of racing it.
    std::mutex& readerMutex() { return readerMutex_; }

    // Drops unread nodes and clears the channel state (the reader side must
    // be idle).
    void reset();
    // Ends all waits for good.
    void close();
    // Wakes the waits so that they re-check their halt flag.
    void wakeAll();

private:
    int wrap(long long i) const { return int(i % count_); }
    // Both cursors in one word: the read cursor (moved by the consumer) in
    // the low half, the write cursor (moved by the producer) in the high half.
    // Keeping them together lets the producer move both back to the first
    // node whenever the ring is empty, so a reader that keeps up sees the
    // same few nodes reused while they are still in the cache.
    static uint64_t pack(int read, int write) { return uint64_t(uint32_t(write)) << 32 | uint32_t(read); }
    static int readOf(uint64_t c) { return int(uint32_t(c)); }
    static int writeOf(uint64_t c) { return int(uint32_t(c >> 32)); }
    int usedIn(uint64_t c) const {
        const int w = writeOf(c), r = readOf(c);
        return w >= r ? w - r : w + count_ - r;
    }

    const int count_;
    int32_t* sizes_;
    uint8_t* data_;
    std::atomic<uint64_t> cursors_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> reader_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> dropNoted_{false};
    std::atomic<long long> droppedFrames_{0};
    std::atomic<long long> droppedBytes_{0};

    // Waiters announce themselves (and how much they wait for) so that the
    // other side takes the lock and notifies only when it helps.
    std::mutex waitMutex_;
    std::condition_variable dataReady_;
    std::condition_variable roomReady_;
    std::atomic<int> readWaiters_{0};
    std::atomic<int> writeWaiters_{0};
    std::atomic<int> readerNeeds_{1};  // bytes
    std::atomic<int> writerNeeds_{1};  // free nodes
    // Bytes filed and bytes released (whole nodes), so that a sleeping
    // reader is woken once the ring holds all it asked for.
    std::atomic<int64_t> filledBytes_{0};
    std::atomic<int64_t> releasedBytes_{0};

    // The reader's offered buffer; guarded by waitMutex_.
    struct Offer {
        uint8_t* dst = nullptr;
        int want = 0;
        int got = 0;
        bool busy = false;  // the producer is reading into it
    } offer_;

    std::mutex readerMutex_;
};

} // namespace transport
