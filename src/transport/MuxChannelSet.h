#pragma once
// The channels of a session on one socket (LAN TLS, relay, tunnel): the
// authentication channel (32) is the socket itself, with exact transfers and
// their time-outs; the session channels (33-40) are the sub-streams of the
// single-stream multiplexer. start() creates the rings and starts its
// threads (after the authentication exchange).
//
// Sub-stream reads wait until the bytes are there or the stream fails: the
// multiplexer's readers have no time-out of their own (a dead connection
// ends the socket transfers underneath). Writes queue a frame and return
// size + 4. A channel's shutdown() ends its reader and refuses its writes;
// the other channels go on.
//
// hangUp() lets what is already queued leave (up to drainMs, so that a
// disconnect command just written goes out), then shuts the socket down.
// close() stops the threads, closes the socket and forgets the owner.

#include "transport/Channel.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace transport {

class veskSingleStream;

class MuxChannelSet final : public ChannelSet {
public:
    static constexpr int kDefaultDrainMs = 500;

    // stream holds the set-up's socket already (veskSingleStream::adoptSocket).
    explicit MuxChannelSet(std::shared_ptr<veskSingleStream> stream, int drainMs = kDefaultDrainMs);
    ~MuxChannelSet() override;
    MuxChannelSet(const MuxChannelSet&) = delete;
    MuxChannelSet& operator=(const MuxChannelSet&) = delete;

    veskSingleStream& stream() const { return *stream_; }
    // The multiplexer's threads run (start() succeeded, close() not yet called).
    bool started() const { return started_.load(); }

    Channel* channel(int type) override;
    int socketOf(int type) const override;
    bool start() override;
    void hangUp() override;
    void close() override;

private:
    static constexpr int kTypes = kStreamDataIn - kStreamAuth + 1;
    class AuthChannel;
    class SubChannel;

    std::shared_ptr<veskSingleStream> stream_;
    const int drainMs_;
    std::mutex lock_;  // start, hangUp, close
    std::atomic<bool> started_{false};
    std::atomic<bool> closed_{false};
    std::array<std::unique_ptr<Channel>, kTypes> channels_;
};

} // namespace transport
