/*
 * Gives each channel type of a direct connection its own socket-backed channel plus a route table,
 * so several types can read and write through one socket. adopt() fills a type's channel, share()
 * redirects a type, and channel()/socketOf() follow the route. hangUp() only shuts the sockets
 * down; each descriptor is closed when its channel is destroyed.
 */
#include "transport/SocketChannelSet.h"

#include "transport/StreamSocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace transport {

class SocketChannelSet::SocketChannel final : public Channel {
public:
    explicit SocketChannel(std::atomic<int64_t>& lastReceivedMs) : lastReceivedMs_(lastReceivedMs) {}
    ~SocketChannel() override {
        if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    }

    int read(void* buffer, int size, int timeoutSeconds) override {
        const int fd = fd_.load();
        if (shutDown_ || fd < 0 || size < 1 || !buffer) return 0;
        return StreamReadShared(fd, buffer, size, timeoutSeconds, lastReceivedMs_);
    }
    int write(const void* buffer, int size, int timeoutSeconds) override {
        const int fd = fd_.load();
        if (shutDown_ || fd < 0 || size < 1 || !buffer) return 0;
        // A short write counts as failure, so callers see either size or 0.
        return StreamWrite(fd, buffer, size, timeoutSeconds) == size ? size : 0;
    }
    void shutdown() override {
        std::lock_guard lock(lock_);
        shutDown_ = true;
        if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // False (nothing taken) when the channel already has a socket or was shut down.
    bool take(int sock) {
        std::lock_guard lock(lock_);
        // A channel that already holds a socket refuses another, so adopt() closes the new one.
        if (shutDown_ || fd_.load() >= 0) return false;
        fd_ = sock;
        return true;
    }
    int fd() const { return fd_.load(); }

private:
    std::atomic<int64_t>& lastReceivedMs_;
    std::mutex lock_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> shutDown_{false};
};

SocketChannelSet::SocketChannelSet(std::shared_ptr<std::atomic<int64_t>> lastReceivedMs)
    : lastReceivedMs_(lastReceivedMs ? std::move(lastReceivedMs) : std::make_shared<std::atomic<int64_t>>(0)) {
    for (int i = 0; i < kTypes; ++i) {
        channels_[size_t(i)] = std::make_unique<SocketChannel>(*lastReceivedMs_);
        // Slot i serves type kStreamAuth + i until share() redirects it.
        route_[size_t(i)] = i;
    }
}

SocketChannelSet::~SocketChannelSet() = default;

int SocketChannelSet::route(int type) const {
    if (type < kStreamAuth || type > kStreamDataIn) return -1;
    return route_[size_t(type - kStreamAuth)].load();
}

bool SocketChannelSet::adopt(int type, int sock) {
    if (sock < 0) return false;
    const int index = type >= kStreamAuth && type <= kStreamDataIn ? type - kStreamAuth : -1;
    // hangUp() takes this same lock, so a socket is either taken before the channels are shut
    // down, and shut down with them, or closed here.
    std::lock_guard lock(lock_);
    if (index < 0 || hungUp_ || !channels_[size_t(index)]->take(sock)) {
        ::close(sock);
        return false;
    }
    // Adopting resets the route to the type's own slot, undoing an earlier share().
    route_[size_t(index)] = index;
    return true;
}

void SocketChannelSet::share(int type, int sameAs) {
    const int from = route(type);
    const int to = route(sameAs);
    if (from < 0 || to < 0) return;
    // Stores sameAs's resolved slot: if sameAs already shares C's channel, type goes straight to
    // C.
    route_[size_t(type - kStreamAuth)] = to;
}

Channel* SocketChannelSet::channel(int type) {
    const int index = route(type);
    // After hangUp() the fd is still set, so the channel is returned and its transfers fail at
    // once.
    if (index < 0 || channels_[size_t(index)]->fd() < 0) return nullptr;
    return channels_[size_t(index)].get();
}

int SocketChannelSet::socketOf(int type) const {
    const int index = route(type);
    return index < 0 ? -1 : channels_[size_t(index)]->fd();
}

void SocketChannelSet::hangUp() {
    std::lock_guard lock(lock_);
    hungUp_ = true;
    for (auto& ch : channels_) ch->shutdown();
}

} // namespace transport
