#include "transport/StreamRing.h"

#include <chrono>
#include <cstdlib>
#include <new>

namespace transport {

namespace {
// Bound of one sleep: a halt flag set without wakeAll() is still seen this soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(15);
} // namespace

StreamRing::StreamRing(int nodeCount) : count_(nodeCount < 2 ? 2 : nodeCount) {
    // calloc: zero-filled nodes whose pages the kernel hands out lazily, so
    // the big rings cost nothing until the stream fills them.
    nodes_ = static_cast<SBuffer*>(std::calloc(size_t(count_), sizeof(SBuffer)));
    if (!nodes_) throw std::bad_alloc();
}

StreamRing::~StreamRing() { std::free(nodes_); }

int StreamRing::used() const {
    const int w = write_.load(std::memory_order_acquire);
    const int r = read_.load(std::memory_order_acquire);
    return w >= r ? w - r : w + count_ - r;
}

SBuffer* StreamRing::acquireWrite(const std::atomic<bool>& halt) {
    const int w = write_.load(std::memory_order_relaxed);
    if (next(w) == read_.load(std::memory_order_acquire)) {
        std::unique_lock lock(waitMutex_);
        writeWaiters_.fetch_add(1);
        while (next(w) == read_.load() && !halt.load() && !closed_.load())
            roomReady_.wait_for(lock, kWaitSlice);
        writeWaiters_.fetch_sub(1);
    }
    if (halt.load() || closed_.load()) return nullptr;
    return &nodes_[w];
}

void StreamRing::commitWrite() {
    // Sequentially consistent on both sides: either the reader sees the new
    // cursor before it sleeps, or this side sees the reader waiting.
    write_.store(next(write_.load(std::memory_order_relaxed)));
    if (readWaiters_.load() > 0) {
        { std::lock_guard lock(waitMutex_); }
        dataReady_.notify_all();
    }
}

const SBuffer* StreamRing::acquireRead(const std::atomic<bool>& halt) {
    const int r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) {
        std::unique_lock lock(waitMutex_);
        readWaiters_.fetch_add(1);
        while (r == write_.load() && !halt.load() && !closed_.load())
            dataReady_.wait_for(lock, kWaitSlice);
        readWaiters_.fetch_sub(1);
        if (r == write_.load()) return nullptr;
    }
    return &nodes_[r];
}

void StreamRing::releaseRead() {
    read_.store(next(read_.load(std::memory_order_relaxed)));
    if (writeWaiters_.load() > 0) {
        { std::lock_guard lock(waitMutex_); }
        roomReady_.notify_all();
    }
}

void StreamRing::reset() {
    read_.store(write_.load());
    wakeAll();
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
