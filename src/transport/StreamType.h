#pragma once
// The channel (stream) types of a session: the argument of every channel
// read and write, and the sub-stream numbers the single-stream multiplexer
// tags its frames with. "Out" runs from the client to the streamer, "In"
// from the streamer to the client.

namespace transport {

enum StreamType : int {
    kStreamAuth = 32,         // authentication exchange, before the session channels
    kStreamControl = 33,      // input to the streamer
    kStreamVideo0 = 34,       // video, first display (and its flow-control tokens)
    kStreamVideo1 = 35,       // video, second display
    kStreamAudio = 36,
    kStreamCommandOut = 37,
    kStreamCommandIn = 38,
    kStreamDataOut = 39,
    kStreamDataIn = 40,
};

// The first and last session channel (the multiplexer's sub-streams).
inline constexpr int kFirstSessionStream = kStreamControl;
inline constexpr int kLastSessionStream = kStreamDataIn;

inline constexpr bool isSessionStreamType(int type) {
    return type >= kFirstSessionStream && type <= kLastSessionStream;
}

} // namespace transport
