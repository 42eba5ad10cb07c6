/*
 * Builds a session's channel set from a multiplexer and closes a set in one call, covering both
 * the socket case and the single-stream case.
 */
#include "ChannelSet.h"

#include "Multiplexer.h"

namespace streamer {

void ChannelSet::closeAll() {
    // Closes only the channels that exist. The multiplexer is closed last, after every channel
    // opened on it.
    for (const auto& c : {control, video, commandRead, commandWrite, dataRead, dataWrite, audio})
        if (c) c->close();
    if (mux) mux->close();
}

ChannelSet ChannelSet::fromMultiplexer(const std::shared_ptr<Multiplexer>& mux, bool lowerBandwidth) {
    ChannelSet c;
    c.mux = mux;
    c.lowerBandwidth = lowerBandwidth;
    // The second argument is true for 33, 34, 37 and 39, which carry client data in, and false for
    // 36, 38 and 40, which the streamer only writes.
    c.control = mux->channel(33, true);
    c.video = mux->channel(34, true);
    c.audio = mux->channel(36, false);
    c.commandWrite = mux->channel(37, true);
    c.commandRead = mux->channel(38, false);
    c.dataWrite = mux->channel(39, true);
    c.dataRead = mux->channel(40, false);
    return c;
}

} // namespace streamer
