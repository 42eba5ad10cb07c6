#pragma once
// The streamer's side of fielddesk-relay (tools/relay/README.md): connect
// (TLS unless --relay-no-tls), "GET /api/zrs_connect.json?zrs_key=K
// HTTP/1.0", wait silently for "RLY:Plain" or "RLY:Tunnl", then serve the
// client on that connection: in tunnel mode as the TLS 1.2 server of an
// end-to-end session inside the relay session, answering "CSD:Ready" with
// "SSD:Ready". It registers again at once for the next client, and after a
// refusal or a failure every 2 seconds.

#include "Workers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace streamer {

class ByteStream;
class SessionHub;
class TlsContexts;

class RelayConnector {
public:
    static constexpr int kReadTimeoutMs = 60000;
    static constexpr int kRetryMs = 2000;
    static constexpr size_t kHeadCap = 4096;

    RelayConnector(SessionHub& hub, const TlsContexts& tls);
    ~RelayConnector();
    RelayConnector(const RelayConnector&) = delete;
    RelayConnector& operator=(const RelayConnector&) = delete;

    void start();
    void stop();

private:
    void loop();
    // One registration; true when it was paired (its connection then serves a client).
    bool registerOnce();
    void pause(int ms);
    int connectTcp();

    SessionHub& hub_;
    const TlsContexts& tls_;
    std::atomic<bool> stop_{false};
    bool announced_ = false;
    std::thread thread_;
    Workers workers_;
    std::mutex mutex_;
    std::multiset<ByteStream*> open_;  // closed by stop()
};

} // namespace streamer
