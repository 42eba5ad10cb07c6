#pragma once
// The channels of a direct connection: one TCP socket per channel type,
// exact transfers of StreamSocket.h. Reads count their time-out from the
// last bytes any channel of the set received (StreamReadShared), so a quiet
// channel does not time out while the others carry data.
//
// The set owns its sockets. adopt() hands one over; a socket offered after
// hangUp()/close() is closed at once, so a set-up racing with a stop never
// leaks one. The descriptors are closed when the set goes (close() only
// shuts them down): a transfer still in flight never meets a descriptor
// number that was reused meanwhile.

#include "transport/Channel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace transport {

class SocketChannelSet final : public ChannelSet {
public:
    // lastReceivedMs: the clock of the last bytes received (StreamActivityClockMs),
    // shared with whoever watches the session's activity; a set of its own when empty.
    explicit SocketChannelSet(std::shared_ptr<std::atomic<int64_t>> lastReceivedMs = {});
    ~SocketChannelSet() override;
    SocketChannelSet(const SocketChannelSet&) = delete;
    SocketChannelSet& operator=(const SocketChannelSet&) = delete;

    // Takes sock as the channel of type (32-40). False, with sock closed,
    // for a bad type or once the set was hung up or closed.
    bool adopt(int type, int sock);
    // type reads and writes through sameAs's channel (the second display's
    // video shares the first's socket).
    void share(int type, int sameAs);

    Channel* channel(int type) override;
    int socketOf(int type) const override;
    bool start() override { return true; }
    void hangUp() override;
    void close() override { hangUp(); }

private:
    static constexpr int kTypes = kStreamDataIn - kStreamAuth + 1;
    class SocketChannel;
    int route(int type) const;

    std::shared_ptr<std::atomic<int64_t>> lastReceivedMs_;
    std::mutex lock_;  // adopt against hangUp
    bool hungUp_ = false;
    std::array<std::unique_ptr<SocketChannel>, kTypes> channels_;
    std::array<std::atomic<int>, kTypes> route_;
};

} // namespace transport
