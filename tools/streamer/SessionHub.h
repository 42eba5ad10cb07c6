#pragma once
// Numbers, starts, reaps and finally stops the sessions, whatever transport
// brought them. Also runs the set-up shared by the LAN TLS and relay
// transports: the wrapped handshake on the one stream, then the multiplexer.

#include "ChannelSet.h"
#include "HandshakeServer.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace streamer {

class AnnexBFile;
class Recorder;
class Session;
struct StreamerOptions;

class SessionHub {
public:
    SessionHub(const StreamerOptions& options, Recorder& recorder, std::shared_ptr<const AnnexBFile> file);
    ~SessionHub();
    SessionHub(const SessionHub&) = delete;
    SessionHub& operator=(const SessionHub&) = delete;

    int nextId() { return nextId_++; }
    HandshakeServer& handshake() { return handshake_; }
    Recorder& recorder() { return recorder_; }
    const StreamerOptions& options() const { return options_; }

    // Starts a session on open channels.
    void launch(int id, uint16_t requestType, uint32_t granted, ChannelSet channels);
    // Handshake on link (inside outer headers), then a multiplexed session
    // when it succeeds; the link is closed otherwise.
    void runSingleStream(std::shared_ptr<ByteStream> link, const char* transport);
    // Tells every client the streamer goes away, ends every session and waits for them.
    void stopAll(const std::string& why);

private:
    void reapLoop();

    const StreamerOptions& options_;
    Recorder& recorder_;
    std::shared_ptr<const AnnexBFile> file_;
    HandshakeServer handshake_;
    std::atomic<int> nextId_{1};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::list<std::unique_ptr<Session>> sessions_;
    std::thread reaper_;
};

} // namespace streamer
