#pragma once
// The channels of one session. Names are the client's socket names, so
// "commandRead" is the one the client reads (the streamer writes it) and
// "commandWrite" the one the streamer reads; the same for data. On a direct
// connection each is a socket; on a single stream each is a multiplexer
// channel of the type in brackets. A channel the client did not open is null.

#include "ByteStream.h"

#include <memory>

namespace streamer {

class Multiplexer;

struct ChannelSet {
    std::shared_ptr<ByteStream> control;       // 33, client to streamer
    std::shared_ptr<ByteStream> video;         // 34, frames out, tokens in
    std::shared_ptr<ByteStream> commandRead;   // 38, streamer to client
    std::shared_ptr<ByteStream> commandWrite;  // 37, client to streamer
    std::shared_ptr<ByteStream> dataRead;      // 40, streamer to client
    std::shared_ptr<ByteStream> dataWrite;     // 39, client to streamer
    std::shared_ptr<ByteStream> audio;         // 36, streamer to client
    std::shared_ptr<Multiplexer> mux;          // set on a single stream
    bool lowerBandwidth = false;               // video and audio headers packed with their payload

    bool muxed() const { return mux != nullptr; }
    // Wakes every blocked read and write; the session's threads then end.
    void closeAll();
    // The channels of a multiplexer.
    static ChannelSet fromMultiplexer(const std::shared_ptr<Multiplexer>& mux, bool lowerBandwidth);
};

} // namespace streamer
