#pragma once
// Forwards bytes between a paired client and streamer until one of them
// closes, a transfer fails or the program stops.
//
// Plain mode: the bytes inside the client's TLS session go into the
// streamer's TLS session and back.
//
// Tunnel mode: the client and the streamer run their own TLS 1.2 session
// inside. Its handshake travels inside the client's TLS session with the
// relay; once the streamer's Finished record has been passed on (found by
// InnerRecordTracker), the relay stops using its session with the client and
// forwards the client's socket bytes as they are. The streamer's side keeps
// its TLS session with the relay throughout.

#include <string>

namespace relay {

class Endpoint;

// Returns a short reason for the log ("client closed", "streamer closed", ...).
std::string pumpPair(Endpoint& client, Endpoint& streamer, bool tunnel);

} // namespace relay
