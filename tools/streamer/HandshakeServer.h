#pragma once
// The streamer's side of the session handshake: one request, one reply.
// It checks the security-code digest (remote-control and file requests) or
// the account digest (chat, command-prompt and command requests, only when
// --account-digest is given), applies a forced answer, grants features and
// records the request.

#include "HandshakeMessage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace streamer {

class ByteStream;
class Recorder;
struct StreamerOptions;

struct HandshakeOutcome {
    bool session = false;  // status 0 for a request that opens a session
    uint16_t requestType = 0;
    uint32_t granted = 0;  // features; JSON sessions count as command and data channel
};

class HandshakeServer {
public:
    static constexpr int kReadTimeoutMs = 15000;
    static constexpr uint8_t kOuterTag = 0x20;

    HandshakeServer(const StreamerOptions& options, Recorder& recorder);

    // Reads one request from s (inside the 4-byte outer header when wrapped)
    // and answers it. A malformed request gets no answer. beforeReply runs
    // for a request that opens a session, before the client can learn of it.
    HandshakeOutcome serve(ByteStream& s, bool wrapped, int session, const char* transport,
                           const std::function<void(const HandshakeOutcome&)>& beforeReply = nullptr);

    // The features granted to a remote-control request that offers these.
    uint32_t grant(uint32_t offered, bool wrapped) const;

private:
    bool readRequest(ByteStream& s, bool wrapped, uint8_t outer[4], HandshakeRequest& request, std::string& error);
    int takeForcedAnswer();

    const StreamerOptions& options_;
    Recorder& recorder_;
    uint8_t codeDigest_[20];
    bool checkAccount_ = false;
    uint8_t accountDigest_[20] = {};
    std::atomic<int> forcedLeft_;
};

} // namespace streamer
