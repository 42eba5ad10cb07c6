/*
 * Splits one link into eight channels, types 33 to 40. The receive thread reads each 4-byte header
 * and its payload and appends the payload to that channel's queue under mutex_; readers wait on
 * the same condition variable for enough bytes. Writers cut their data into frames of at most
 * 65535 bytes under sendMutex_. fail() records the first end reason and wakes every waiter, and
 * after that reads and writes fail. channel() uses shared_from_this, so the multiplexer must
 * already be owned by a shared_ptr.
 */
#include "Multiplexer.h"

#include "StreamerLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace streamer {

class Multiplexer::Channel : public ByteStream {
public:
    Channel(std::shared_ptr<Multiplexer> mux, uint8_t type) : mux_(std::move(mux)), type_(type) {}
    // Each channel holds a shared_ptr, so the multiplexer lives as long as any of its channels.
    bool readExact(void* buf, size_t n, int timeoutMs) override { return mux_->readFrom(type_, buf, n, timeoutMs); }
    bool writeAll(const void* buf, size_t n) override { return mux_->writeTo(type_, buf, n); }
    // Closing any one channel ends the whole multiplexer and its link.
    void close() override { mux_->close(); }

private:
    std::shared_ptr<Multiplexer> mux_;
    uint8_t type_;
};

Multiplexer::Multiplexer(std::shared_ptr<ByteStream> link) : link_(std::move(link)) {}

Multiplexer::~Multiplexer() {
    close();
    if (receiver_.joinable()) receiver_.join();
}

void Multiplexer::start(std::function<void(const std::string&)> onEnd) {
    onEnd_ = std::move(onEnd);
    receiver_ = std::thread([this] { receiveLoop(); });
}

std::shared_ptr<ByteStream> Multiplexer::channel(uint8_t type, bool streamerReads) {
    if (type < kFirstType || type > kLastType) return nullptr;
    if (streamerReads) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once marked, a type stays read; a later call with streamerReads false does not clear it.
        queues_[type - kFirstType].read = true;
    }
    return std::make_shared<Channel>(shared_from_this(), type);
}

void Multiplexer::close() {
    // The exchange makes repeated closes do nothing; closing the link makes the receive thread's
    // blocking read return.
    if (closed_.exchange(true)) return;
    link_->close();
    fail("closed");
}

void Multiplexer::fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    endReason_ = why;
    changed_.notify_all();
}

void Multiplexer::receiveLoop() {
    std::vector<uint8_t> payload;
    // One warning per unread channel type for the life of the link.
    bool warned[kLastType - kFirstType + 1] = {};
    std::string why;
    for (;;) {
        uint8_t header[4];
        if (!link_->readExact(header, sizeof header)) {
            why = "link closed";
            break;
        }
        const uint8_t type = header[0];
        // Byte 1 is ignored and the length is little-endian: the header 21 00 10 01 is channel 33
        // with 0x0110 = 272 payload bytes.
        const size_t length = size_t(header[2]) | size_t(header[3]) << 8;
        if (type < kFirstType || type > kLastType) {
            why = "frame of unknown channel type " + std::to_string(type);
            break;
        }
        payload.resize(length);
        if (length && !link_->readExact(payload.data(), length)) {
            why = "link closed inside a frame";
            break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        Queue& q = queues_[type - kFirstType];
        // The payload has already been read, so dropping it keeps the link in step with the next
        // header.
        if (!q.read) {
            if (!warned[type - kFirstType]) {
                warned[type - kFirstType] = true;
                logf("mux: the client sends on channel %d, which the streamer does not read; dropped", type);
            }
            continue;
        }
        // While a queue is over its 4 MiB cap the receive thread waits here and no channel gets
        // new bytes until a reader drains it; an empty queue always takes the payload.
        changed_.wait(lock, [&] { return ended_ || q.bytes.size() + length <= kQueueCap || q.bytes.empty(); });
        if (ended_) break;
        q.bytes.insert(q.bytes.end(), payload.begin(), payload.end());
        changed_.notify_all();
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // first is false when close(), a write failure or the wait above ended the multiplexer, so
        // onEnd runs only when the receive loop found the end itself.
        first = !ended_;
    }
    fail(why);
    link_->close();
    if (first && onEnd_) onEnd_(why);
}

bool Multiplexer::readFrom(uint8_t type, void* buf, size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[type - kFirstType];
    auto ready = [&] { return q.bytes.size() >= n || ended_; };
    if (timeoutMs < 0) {
        changed_.wait(lock, ready);
    } else {
        // Like a socket read time-out: it restarts whenever bytes arrive.
        size_t seen = q.bytes.size();
        // For example, with timeoutMs 1000 and 100 bytes wanted, 50 bytes arriving at 800 ms
        // restart the wait for a further 1000 ms.
        while (!ready()) {
            if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ready() || q.bytes.size() != seen; }))
                return false;
            seen = q.bytes.size();
        }
    }
    // Bytes that came before the end are still delivered.
    if (q.bytes.size() < n) return false;
    std::copy_n(q.bytes.begin(), n, static_cast<uint8_t*>(buf));
    q.bytes.erase(q.bytes.begin(), q.bytes.begin() + std::ptrdiff_t(n));
    // Wakes the receive thread if it is waiting for room under the cap.
    changed_.notify_all();
    return true;
}

bool Multiplexer::writeTo(uint8_t type, const void* buf, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    std::vector<uint8_t> frame;
    // Held over every chunk so the frames of one write never interleave with another writer's;
    // 150000 bytes go out as 65535, 65535 and 18930.
    std::lock_guard<std::mutex> lock(sendMutex_);
    while (n > 0) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            // Checked before each chunk, so a write can stop partway with some frames already
            // sent.
            if (ended_) return false;
        }
        const size_t chunk = std::min(n, kMaxFramePayload);
        frame.resize(4 + chunk);
        frame[0] = type;
        frame[1] = 0;
        frame[2] = uint8_t(chunk);
        frame[3] = uint8_t(chunk >> 8);
        memcpy(frame.data() + 4, p, chunk);
        if (!link_->writeAll(frame.data(), frame.size())) {
            fail("link write failed");
            return false;
        }
        p += chunk;
        n -= chunk;
    }
    return true;
}

} // namespace streamer
