#pragma once
// The relay: accepts clients and streamers on one listening socket, pairs a
// client with the streamer that registered the same relay key, and forwards
// their bytes (see README.md for the exchanges on both sides).

#include "RelayOptions.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace relay {

class Endpoint;

class RelayServer {
public:
    explicit RelayServer(RelayOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Loads the certificate and starts listening; false (with a log line) on failure.
    bool start();
    int port() const { return port_; }
    // Serves until g_stop is set, then waits for the connections to end.
    void run();

private:
    struct StreamerSlot {
        std::shared_ptr<Endpoint> endpoint;
        bool available = false;  // its 200 answer went out
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void serve(std::shared_ptr<Endpoint> ep);
    void serveClient(const std::shared_ptr<Endpoint>& ep, const std::string& key, bool lan);
    void serveStreamer(const std::shared_ptr<Endpoint>& ep, const std::string& key);
    std::shared_ptr<Endpoint> waitForStreamer(Endpoint& client, const std::string& key);
    void serveProbe(Endpoint& ep, const std::string& sessionId);
    bool heartbeat(Endpoint& client);
    void reapWorkers(bool all);

    RelayOptions options_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;

    std::mutex mutex_;  // guards everything below
    std::condition_variable streamerArrived_;
    std::map<std::string, std::shared_ptr<StreamerSlot>> streamers_;
    std::atomic<int> probesAnswered_{0};
    std::set<std::string> clientKeys_;  // keys a client holds right now
    std::list<Worker> workers_;
    int active_ = 0;
};

} // namespace relay
