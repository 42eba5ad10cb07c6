/*
 * Keeps the running sessions in a list guarded by mutex_, with a reaper thread that joins and
 * frees ended ones about every 200 ms, and shuts everything down in stopAll. launch and stopAll
 * share the stopping_ flag under the same mutex, so once stopAll has set it no new session is
 * started or added.
 */
#include "SessionHub.h"

#include "Multiplexer.h"
#include "Recorder.h"
#include "Session.h"
#include "StreamerLog.h"

namespace streamer {

namespace {
// Bit of the granted mask passed to ChannelSet::fromMultiplexer as its flag; a grant of 0x2337 has
// it set, since 0x2337 & 0x2000 is 0x2000.
constexpr uint32_t kLowerBandwidth = 0x2000;
}

SessionHub::SessionHub(const StreamerOptions& options, Recorder& recorder, std::shared_ptr<const AnnexBFile> file)
    : options_(options), recorder_(recorder), file_(std::move(file)), handshake_(options, recorder) {
    reaper_ = std::thread([this] { reapLoop(); });
}

SessionHub::~SessionHub() { stopAll("streamer exits"); }

void SessionHub::launch(int id, uint16_t requestType, uint32_t granted, ChannelSet channels) {
    auto session = std::make_unique<Session>(id, requestType, granted, std::move(channels),
                                             Session::Context{options_, recorder_, file_});
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // the session closes its channels as it goes
    session->start();
    sessions_.push_back(std::move(session));
}

void SessionHub::runSingleStream(std::shared_ptr<ByteStream> link, const char* transport) {
    const int id = nextId();
    const HandshakeOutcome outcome = handshake_.serve(*link, true, id, transport);
    if (!outcome.session) {
        link->close();
        return;
    }
    auto mux = std::make_shared<Multiplexer>(link);
    ChannelSet channels = ChannelSet::fromMultiplexer(mux, (outcome.granted & kLowerBandwidth) != 0);
    recorder_.write({{"event", "transport"}, {"session", id}, {"mode", transport}});
    // The session learns of a broken link through its channels' reads.
    mux->start(nullptr);
    launch(id, outcome.requestType, outcome.granted, std::move(channels));
}

void SessionHub::reapLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        // Ended sessions are moved out under the lock and joined after it is released, so launch
        // and stopAll are not held up while a session's threads finish; clearing the list then
        // destroys them.
        std::list<std::unique_ptr<Session>> ended;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->ended()) ended.splice(ended.end(), sessions_, it++);
            else ++it;
        }
        lock.unlock();
        for (auto& s : ended) s->join();
        ended.clear();
        lock.lock();
    }
}

void SessionHub::stopAll(const std::string& why) {
    std::list<std::unique_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Taking the whole list here leaves the reaper nothing to join, and a second call, as from
        // the destructor, finds the reaper already joined and the list empty.
        all.swap(sessions_);
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (auto& s : all) s->stop(why, true);
    for (auto& s : all) s->join();
}

} // namespace streamer
