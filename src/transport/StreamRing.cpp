#include "transport/StreamRing.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

namespace transport {

namespace {
// Bound of one sleep: a halt flag set without wakeAll() is still seen this soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(15);
// A full ring lets the producer go on once this many nodes are free again.
constexpr int kRoomBatch = 32;
} // namespace

StreamRing::StreamRing(int nodeCount) : count_(nodeCount < 2 ? 2 : nodeCount) {
    // calloc: zero-filled nodes whose pages the kernel hands out lazily, so
    // the big rings cost nothing until the stream fills them.
    sizes_ = static_cast<int32_t*>(std::calloc(size_t(count_), sizeof(int32_t)));
    data_ = static_cast<uint8_t*>(std::calloc(size_t(count_), kNodeDataSize));
    if (!sizes_ || !data_) {
        std::free(sizes_);
        std::free(data_);
        throw std::bad_alloc();
    }
}

StreamRing::~StreamRing() {
    std::free(sizes_);
    std::free(data_);
}

int StreamRing::used() const { return usedIn(cursors_.load()); }

int StreamRing::acquireWrite(const std::atomic<bool>& halt, int wantNodes, int maxWaitMs) {
    uint64_t c = cursors_.load();
    // Empty: start over at the first node, whose slots are likely still in
    // the cache. Nobody else moves a cursor of an empty ring.
    if (usedIn(c) == 0 && writeOf(c) != 0 && cursors_.compare_exchange_strong(c, pack(0, 0))) c = pack(0, 0);
    const int w = writeOf(c);
    if (freeNodes() == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(maxWaitMs, 0));
        std::unique_lock lock(waitMutex_);
        writerNeeds_.store(std::min(kRoomBatch, count_ / 4 + 1));
        writeWaiters_.fetch_add(1);
        bool timedOut = false;
        while (freeNodes() == 0 && !halt.load() && !closed_.load() && !failed_.load()) {
            if (maxWaitMs >= 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    timedOut = true;
                    break;
                }
                roomReady_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now));
            } else {
                roomReady_.wait_for(lock, kWaitSlice);
            }
        }
        writeWaiters_.fetch_sub(1);
        if (timedOut && !halt.load() && !closed_.load() && !failed_.load()) return kNoRoom;
    }
    if (halt.load() || closed_.load() || failed_.load()) return 0;
    return std::max(1, std::min({freeNodes(), count_ - w, wantNodes}));
}

uint8_t* StreamRing::writeData() { return data_ + size_t(writeOf(cursors_.load())) * kNodeDataSize; }

void StreamRing::commitWrite(int nodes, int bytes) {
    uint64_t c = cursors_.load();
    const int w = writeOf(c);
    filledBytes_.fetch_add(bytes);
    for (int i = 0; i < nodes; ++i) {
        const int n = std::min(bytes, kNodeDataSize);
        sizes_[w + i] = n;
        bytes -= n;
    }
    // Sequentially consistent on both sides: either the reader sees the new
    // cursor before it sleeps, or this side sees the reader waiting.
    while (!cursors_.compare_exchange_weak(c, pack(readOf(c), wrap(w + nodes)))) {
    }
    // A quarter of the nodes filled wakes the reader too: small nodes might
    // never add up to its request before the ring is full.
    if (readWaiters_.load() > 0 && (filledBytes_.load() - releasedBytes_.load() >= readerNeeds_.load() ||
                                    used() >= count_ / 4)) {
        { std::lock_guard lock(waitMutex_); }
        dataReady_.notify_all();
    }
}

int StreamRing::acquireRead(const std::atomic<bool>& halt, int wantBytes) {
    if (used() == 0) {
        std::unique_lock lock(waitMutex_);
        // Woken once the ring holds what the reader still needs; capped well
        // below the ring's room so that a huge request never waits on a ring
        // that cannot fill further (the reader then takes what there is and
        // waits again).
        readerNeeds_.store(std::clamp(wantBytes, 1, (count_ / 4) * kNodeDataSize));
        readWaiters_.fetch_add(1);
        while (used() == 0 && !halt.load() && !closed_.load() && !failed_.load())
            dataReady_.wait_for(lock, kWaitSlice);
        readWaiters_.fetch_sub(1);
    }
    return used();
}

int StreamRing::readSize(int k) const { return sizes_[wrap(readOf(cursors_.load()) + k)]; }

const uint8_t* StreamRing::readData(int k) const {
    return data_ + size_t(wrap(readOf(cursors_.load()) + k)) * kNodeDataSize;
}

void StreamRing::releaseRead(int nodes) {
    uint64_t c = cursors_.load();
    int64_t bytes = 0;
    for (int k = 0; k < nodes; ++k) bytes += sizes_[wrap(readOf(c) + k)];
    releasedBytes_.fetch_add(bytes);
    while (!cursors_.compare_exchange_weak(c, pack(wrap(readOf(c) + nodes), writeOf(c)))) {
    }
    if (writeWaiters_.load() > 0 && count_ - 1 - used() >= writerNeeds_.load()) {
        { std::lock_guard lock(waitMutex_); }
        roomReady_.notify_all();
    }
}

int StreamRing::readDirect(uint8_t* dst, int want, const std::atomic<bool>& halt) {
    std::unique_lock lock(waitMutex_);
    if (used() > 0 || want < 1) return 0;
    offer_ = Offer{dst, want, 0, false};
    readerNeeds_.store(1);  // any node ends the offer
    readWaiters_.fetch_add(1);
    for (;;) {
        if (offer_.got == offer_.want) break;
        if (!offer_.busy && (used() > 0 || halt.load() || closed_.load() || failed_.load())) break;
        dataReady_.wait_for(lock, kWaitSlice);
    }
    readWaiters_.fetch_sub(1);
    const int got = offer_.got;
    offer_ = Offer{};
    return got;
}

bool StreamRing::claimDirect(uint8_t*& dst, int& room) {
    std::lock_guard lock(waitMutex_);
    if (!offer_.dst || offer_.busy || offer_.got >= offer_.want || used() > 0 || closed_.load() || failed_.load())
        return false;
    offer_.busy = true;
    dst = offer_.dst + offer_.got;
    room = offer_.want - offer_.got;
    return true;
}

void StreamRing::finishDirect(int bytes) {
    bool done;
    {
        std::lock_guard lock(waitMutex_);
        offer_.got += bytes;
        offer_.busy = false;
        done = offer_.got >= offer_.want || bytes == 0;
    }
    // A partly filled request sleeps on until the next frame fills it.
    if (done) dataReady_.notify_all();
}

void StreamRing::reset() {
    cursors_.store(0);
    releasedBytes_.store(filledBytes_.load());
    reader_ = false;
    failed_ = false;
    dropNoted_ = false;
    droppedFrames_ = 0;
    droppedBytes_ = 0;
    wakeAll();
}

void StreamRing::fail() {
    failed_ = true;
    wakeAll();
}

void StreamRing::countDropped(int bytes) {
    droppedFrames_.fetch_add(1);
    droppedBytes_.fetch_add(bytes);
}

void StreamRing::close() {
    closed_ = true;
    wakeAll();
}

void StreamRing::wakeAll() {
    { std::lock_guard lock(waitMutex_); }
    dataReady_.notify_all();
    roomReady_.notify_all();
}

} // namespace transport
