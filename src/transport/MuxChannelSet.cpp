#include "transport/MuxChannelSet.h"

#include "transport/veskSingleStream.h"

#include <chrono>
#include <thread>

namespace transport {

namespace {
// The order in which the rings are created.
constexpr int kRingOrder[] = {kStreamControl,   kStreamVideo0,     kStreamVideo1, kStreamAudio,
                              kStreamCommandIn, kStreamCommandOut, kStreamDataIn, kStreamDataOut};
} // namespace

// Type 32: exact transfers on the socket itself.
class MuxChannelSet::AuthChannel final : public Channel {
public:
    explicit AuthChannel(veskSingleStream& stream) : stream_(stream) {}
    int read(void* buffer, int size, int timeoutSeconds) override {
        if (shutDown_ || size < 1 || !buffer) return 0;
        return stream_.SingleStreamReceive(-1, buffer, size, timeoutSeconds) == size ? size : 0;
    }
    int write(const void* buffer, int size, int timeoutSeconds) override {
        if (shutDown_ || size < 1 || !buffer) return 0;
        return stream_.SingleStreamSend(-1, buffer, size, timeoutSeconds) == size ? size : 0;
    }
    // The authentication channel is the socket: shutting it down ends every channel.
    void shutdown() override {
        shutDown_ = true;
        if (SecureSocket* s = stream_.secureSocket()) s->shutdown();
    }

private:
    veskSingleStream& stream_;
    std::atomic<bool> shutDown_{false};
};

// Types 33-40: one sub-stream of the multiplexer.
class MuxChannelSet::SubChannel final : public Channel {
public:
    SubChannel(veskSingleStream& stream, int type) : stream_(stream), type_(type) {}
    int read(void* buffer, int size, int) override {
        if (shutDown_ || size < 1) return 0;
        // The multiplexer gives up with what it had copied when the stream
        // fails: short is a failure here.
        return stream_.SingleStreamRead(-1, buffer, size, type_) == size ? size : 0;
    }
    int write(const void* buffer, int size, int) override {
        if (shutDown_) return 0;
        return stream_.SingleStreamWrite(-1, buffer, size, type_);
    }
    void shutdown() override {
        shutDown_ = true;
        // A failed ring wakes its reader, and the receive thread drops the
        // channel's frames from now on.
        if (auto ring = stream_.GetSSBbyStreamType(type_)) ring->fail();
    }

private:
    veskSingleStream& stream_;
    const int type_;
    std::atomic<bool> shutDown_{false};
};

MuxChannelSet::MuxChannelSet(std::shared_ptr<veskSingleStream> stream, int drainMs)
    : stream_(std::move(stream)), drainMs_(drainMs) {
    channels_[0] = std::make_unique<AuthChannel>(*stream_);
    for (int type = kFirstSessionStream; type <= kLastSessionStream; ++type)
        channels_[size_t(type - kStreamAuth)] = std::make_unique<SubChannel>(*stream_, type);
}

MuxChannelSet::~MuxChannelSet() { close(); }

Channel* MuxChannelSet::channel(int type) {
    if (type < kStreamAuth || type > kStreamDataIn) return nullptr;
    return channels_[size_t(type - kStreamAuth)].get();
}

int MuxChannelSet::socketOf(int type) const {
    if (closed_ || type < kStreamAuth || type > kStreamDataIn) return -1;
    return stream_->stream_sock();
}

bool MuxChannelSet::start() {
    std::lock_guard lock(lock_);
    if (closed_ || started_) return false;
    for (const int type : kRingOrder) stream_->InitStreamSB(type);
    if (!stream_->startStream()) return false;
    started_ = true;
    return true;
}

void MuxChannelSet::hangUp() {
    std::lock_guard lock(lock_);
    if (started_ && !stream_->singleStreamError()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs_);
        while (stream_->queuedSendBytes() > 0 && !stream_->singleStreamError() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (SecureSocket* s = stream_->secureSocket()) s->shutdown();
}

void MuxChannelSet::close() {
    std::lock_guard lock(lock_);
    if (closed_.exchange(true)) return;
    started_ = false;
    // Nothing reaches the connection any more: a stop is not a stream error.
    stream_->detachOwner();
    stream_->stopStream();
    stream_->SingleStreamDestroyRelayStream(-1);
}

} // namespace transport
