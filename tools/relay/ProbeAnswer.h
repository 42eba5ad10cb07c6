#pragma once
// The relay's probe endpoint: "GET /api/zrc_probe.json?zrc_key_id=<id>", where
// <id> is the session identifier of a relay key (22 lower-case hex digits:
// the key read in a 64-letter alphabet, 6 bits a letter, first 11 bytes, the
// two top bits of the first byte cleared). The answer tells whether the
// streamer with that key is registered and free.

#include <optional>
#include <string>

namespace relay {

inline constexpr char kProbePath[] = "/api/zrc_probe.json?zrc_key_id=";

// The session identifier of a relay key, or none when the key is not made of
// the alphabet's letters or gives fewer than 11 bytes.
std::optional<std::string> sessionIdOfKey(const std::string& key);

// The answer's status line by what the relay knows of the key.
enum class ProbeState { UnknownKey, NoStreamer, Free, ClientConnected };
int probeStatusFor(ProbeState state);

} // namespace relay
