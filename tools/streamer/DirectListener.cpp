/*
 * Runs the direct transport on three accept threads. authLoop hands each handshake connection to a
 * worker, and a granted handshake appends a Pending entry to pending_. channelLoop and audioLoop
 * fill these entries under mutex_, oldest first, and call launchReady after every accept attempt
 * to hand finished entries to the hub. authLoop also drops entries that waited too long.
 */
#include "DirectListener.h"

#include "HandshakeMessage.h"
#include "Recorder.h"
#include "SessionHub.h"
#include "SocketStream.h"
#include "StreamerLog.h"

#include <sys/socket.h>
#include <unistd.h>

namespace streamer {

namespace {

// Bits of the granted mask that add the command pair and the data pair of channels.
constexpr uint32_t kCommandChannel = 0x10;
constexpr uint32_t kDataChannel = 0x20;

// Maps a name from a Pending entry's expected list to its ChannelSet member; any other name gives
// nullptr.
std::shared_ptr<ByteStream>* slotOf(ChannelSet& c, const char* name) {
    const std::string n(name);
    if (n == "control") return &c.control;
    if (n == "video") return &c.video;
    if (n == "commandRead") return &c.commandRead;
    if (n == "commandWrite") return &c.commandWrite;
    if (n == "dataRead") return &c.dataRead;
    if (n == "dataWrite") return &c.dataWrite;
    return nullptr;
}

} // namespace

DirectListener::DirectListener(SessionHub& hub) : hub_(hub) {}

DirectListener::~DirectListener() { stop(); }

bool DirectListener::bindAll(int port) {
    // Binds P, P+1 and P+2, where P is the port auth_ ended up on. The P+2 bound is checked before
    // the other two listeners are tried.
    return auth_.listen(port) && auth_.port() + 2 <= 65535 && channels_.listen(auth_.port() + 1) &&
           audio_.listen(auth_.port() + 2);
}

bool DirectListener::start(int port) {
    bool ok = false;
    // A free P can still have P+1 or P+2 taken, so port 0 gets up to 50 tries; a given port gets
    // only one.
    for (int attempt = 0; attempt < (port == 0 ? 50 : 1) && !ok; ++attempt) ok = bindAll(port);
    if (!ok) {
        logf("cannot listen on 127.0.0.1 ports %d to %d", port ? port : auth_.port(), (port ? port : auth_.port()) + 2);
        return false;
    }
    logf("listening on 127.0.0.1: handshake %d, channels %d, audio %d", auth_.port(), auth_.port() + 1,
         auth_.port() + 2);
    authThread_ = std::thread([this] { authLoop(); });
    channelThread_ = std::thread([this] { channelLoop(); });
    audioThread_ = std::thread([this] { audioLoop(); });
    return true;
}

void DirectListener::stop() {
    {
        // Closing the in-progress handshake streams unblocks their workers' reads. Setting stop_
        // under the same lock keeps later handshakes from registering.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (SocketStream* s : active_) s->close();
    }
    // The accept loops notice stop_ within one accept timeout. Workers are joined after them, and
    // the channels of sessions that never launched are closed last.
    for (std::thread* t : {&authThread_, &channelThread_, &audioThread_})
        if (t->joinable()) t->join();
    workers_.joinAll();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pending& p : pending_) p.channels.closeAll();
    pending_.clear();
}

void DirectListener::authLoop() {
    while (!stop_) {
        // The 200 ms timeout lets worker reaping and session expiry run even while nobody
        // connects.
        const int fd = auth_.accept(stop_, 200);
        workers_.reap();
        expire();
        if (fd >= 0) workers_.run([this, fd] { serveHandshake(fd); });
    }
}

void DirectListener::serveHandshake(int fd) {
    SocketStream s(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock stop() takes, so a handshake either registers before stop closes
        // the active streams or returns here.
        if (stop_) return;
        active_.insert(&s);
    }
    const int id = hub_.nextId();
    // The client connects its channels as soon as it has the reply, so the
    // pending session must exist before the reply goes out.
    hub_.handshake().serve(s, false, id, "direct", [&](const HandshakeOutcome& outcome) {
        Pending p;
        p.id = id;
        p.requestType = outcome.requestType;
        p.granted = outcome.granted;
        // Expected connect order is control, video, then the command pair and the data pair when
        // granted. For example, granted 0x30 gives six names and 0x20 gives four.
        p.expected = {"control", "video"};
        if (outcome.granted & kCommandChannel) p.expected.insert(p.expected.end(), {"commandRead", "commandWrite"});
        if (outcome.granted & kDataChannel) p.expected.insert(p.expected.end(), {"dataRead", "dataWrite"});
        p.since = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(p));
    });
    // The client closes the authentication connection after the reply: wait
    // for that (briefly) so the reply is never cut off by a reset.
    ::shutdown(fd, SHUT_WR);
    char sink[1];
    // Reads up to 4096 bytes, each with a five-second wait, and ends at the first failed read,
    // normally when the client closes.
    for (int i = 0; i < 4096 && s.readExact(sink, 1, 5000); ++i) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    active_.erase(&s);
}

void DirectListener::expire() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are appended in time order, so the first unexpired one ends the sweep.
    while (!pending_.empty() && now - pending_.front().since > std::chrono::milliseconds(kPendingLimitMs)) {
        Pending& p = pending_.front();
        logf("session %d: channels not complete within %d s (%zu of %zu), dropped", p.id, kPendingLimitMs / 1000,
             p.filled, p.expected.size());
        hub_.recorder().write({{"event", "session-dropped"}, {"session", p.id}, {"channels", int(p.filled)}});
        p.channels.closeAll();
        pending_.pop_front();
    }
}

void DirectListener::launchReady() {
    std::vector<Pending> ready;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Audio is required either way. With four expected and two filled, the session
            // launches 500 ms after audio came; with all four filled it launches at once.
            const bool complete = it->channels.audio && it->filled == it->expected.size();
            const bool waited = it->channels.audio && now - it->audioAt >= std::chrono::milliseconds(kAudioGraceMs);
            if (complete || waited) {
                ready.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Launching runs outside the lock, on entries already taken out of pending_.
    for (Pending& p : ready) {
        if (p.filled < p.expected.size())
            logf("session %d: %zu of %zu channels came before audio; going on without the rest", p.id, p.filled,
                 p.expected.size());
        hub_.launch(p.id, p.requestType, p.granted, std::move(p.channels));
    }
}

void DirectListener::channelLoop() {
    while (!stop_) {
        const int fd = channels_.accept(stop_, 100);
        if (fd >= 0) {
            auto stream = std::make_shared<SocketStream>(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            Pending* target = nullptr;
            // A channel goes to the oldest pending session still short of channels.
            for (Pending& p : pending_)
                if (p.filled < p.expected.size()) {
                    target = &p;
                    break;
                }
            if (target) {
                // The post-increment takes the next expected name; afterwards filled is that
                // channel's 1-based order, as recorded.
                const char* name = target->expected[target->filled++];
                *slotOf(target->channels, name) = stream;
                hub_.recorder().write({{"event", "channel"},
                                       {"session", target->id},
                                       {"order", int(target->filled)},
                                       {"channel", name},
                                       {"port", channels_.port()}});
                if (verbose()) logf("session %d: channel %zu is %s", target->id, target->filled, name);
            } else {
                // The stream closes as it goes.
                logf("a channel connection on %d without a session waiting for it, closed", channels_.port());
                hub_.recorder().write({{"event", "channel-refused"}, {"port", channels_.port()}});
            }
        }
        // Runs on every pass, at least every 100 ms, so the audio grace time is checked even when
        // no connection arrives.
        launchReady();
    }
}

void DirectListener::audioLoop() {
    while (!stop_) {
        const int fd = audio_.accept(stop_, 100);
        if (fd >= 0) {
            auto stream = std::make_shared<SocketStream>(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            Pending* target = nullptr;
            // Audio goes to the oldest pending session without audio, whether or not its other
            // channels are in.
            for (Pending& p : pending_)
                if (!p.channels.audio) {
                    target = &p;
                    break;
                }
            if (target) {
                target->channels.audio = stream;
                target->audioAt = std::chrono::steady_clock::now();
                hub_.recorder().write({{"event", "channel"},
                                       {"session", target->id},
                                       {"order", int(target->expected.size()) + 1},
                                       {"channel", "audio"},
                                       {"port", audio_.port()}});
            } else {
                logf("an audio connection on %d without a session waiting for it, closed", audio_.port());
                hub_.recorder().write({{"event", "channel-refused"}, {"port", audio_.port()}});
            }
        }
        launchReady();
    }
}

} // namespace streamer
