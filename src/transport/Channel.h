#pragma once
// The channels of a session as the connection sees them. Every channel read
// and write of a session goes through one of these, whatever carries the
// bytes: one TCP socket per channel (the direct connection, SocketChannelSet)
// or the sub-streams of the single-stream multiplexer (MuxChannelSet). The
// transport is chosen once, at set-up, by building one set or the other.
//
// A Channel is one direction-pair of a channel type (the table of
// StreamType.h). Transfers are exact:
//  - read() fills exactly `size` bytes and returns size; 0 after a failure,
//    a time-out or a shutdown (bytes that did arrive may be in the buffer).
//  - write() returns a count above 0 when all bytes are on their way and 0
//    on a failure. The count is the transport's: a socket returns size, the
//    multiplexer size + 4 (its frame header). Only 0 is a failure.
//  - The time-out bounds each single wait (seconds, -1 waits without limit);
//    how a set counts it is described with the set.
//  - shutdown() makes blocked and later transfers of the channel fail; any
//    thread may call it, and it never waits on the network.
//
// A ChannelSet owns its channels. hangUp() shuts every channel down (a
// reader blocked in read() returns); close() releases the transport (stops
// threads, closes sockets once no transfer needs them). Both may be called
// more than once and from any thread. Channel pointers stay valid as long
// as the set lives; users that may still transfer after a stop hold the set
// through a shared_ptr.

#include "transport/StreamType.h"

namespace transport {

class Channel {
public:
    virtual ~Channel() = default;
    virtual int read(void* buffer, int size, int timeoutSeconds) = 0;
    virtual int write(const void* buffer, int size, int timeoutSeconds) = 0;
    virtual void shutdown() = 0;
};

class ChannelSet {
public:
    virtual ~ChannelSet() = default;
    // The channel of a type (32-40), or nothing when this set has none.
    virtual Channel* channel(int type) = 0;
    // The socket under a type's channel (for logs and tests), -1 when none.
    virtual int socketOf(int type) const = 0;
    // Readies the session channels (33-40) for the receivers; false when
    // the set cannot carry them.
    virtual bool start() = 0;
    virtual void hangUp() = 0;
    virtual void close() = 0;
};

} // namespace transport
