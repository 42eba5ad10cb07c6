#pragma once
// The direct connection: handshakes on P, the session channels on P+1 and
// audio on P+2. The channels on P+1 carry no header, so they are told apart
// by the order the client connects them in: control, video, then the
// command pair (read, write) when the command channel was granted, then the
// data pair (read, write) when the data channel was granted. Audio comes
// last. Two listening sockets do not keep the order between them, so a
// session starts once audio and every expected channel are there, or half a
// second after audio came with fewer channels than expected (a client that
// opens fewer). A successful handshake leaves a pending session that the next
// connections fill, oldest first; one not complete within 30 s is dropped.

#include "ChannelSet.h"
#include "TcpListener.h"
#include "Workers.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace streamer {

class SessionHub;
class SocketStream;

class DirectListener {
public:
    static constexpr int kPendingLimitMs = 30000;
    static constexpr int kAudioGraceMs = 500;

    explicit DirectListener(SessionHub& hub);
    ~DirectListener();
    DirectListener(const DirectListener&) = delete;
    DirectListener& operator=(const DirectListener&) = delete;

    // port 0: a free P whose P+1 and P+2 are free too.
    bool start(int port);
    int port() const { return auth_.port(); }
    void stop();

private:
    struct Pending {
        int id = 0;
        uint16_t requestType = 0;
        uint32_t granted = 0;
        std::vector<const char*> expected;  // expected channels in connect order
        size_t filled = 0;
        ChannelSet channels;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point audioAt;
    };

    bool bindAll(int port);
    void authLoop();
    void channelLoop();
    void audioLoop();
    void serveHandshake(int fd);
    void expire();
    // Starts the pending sessions that are complete (or waited long enough after audio).
    void launchReady();

    SessionHub& hub_;
    TcpListener auth_, channels_, audio_;
    std::atomic<bool> stop_{false};
    std::thread authThread_, channelThread_, audioThread_;
    Workers workers_;
    std::mutex mutex_;
    std::deque<Pending> pending_;
    std::set<SocketStream*> active_;  // handshakes in progress, closed by stop()
};

} // namespace streamer
