#pragma once
// LAN TLS: every connection on P is one TLS session that carries the whole
// session. After the TLS handshake the client sends "ZRC:Ready" and the
// streamer answers "ZRS:Ready" (10 bytes each, 9 characters and a zero);
// then the wrapped handshake and the multiplexer follow on the same stream.

#include "TcpListener.h"
#include "Workers.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace streamer {

class SessionHub;
class TlsContexts;
class ByteStream;

class LanTlsListener {
public:
    static constexpr int kSetupTimeoutMs = 15000;

    LanTlsListener(SessionHub& hub, const TlsContexts& tls);
    ~LanTlsListener();
    LanTlsListener(const LanTlsListener&) = delete;
    LanTlsListener& operator=(const LanTlsListener&) = delete;

    bool start(int port);
    int port() const { return listener_.port(); }
    void stop();

private:
    void acceptLoop();
    void serve(int fd);

    SessionHub& hub_;
    const TlsContexts& tls_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    Workers workers_;
    std::mutex mutex_;
    std::set<ByteStream*> settingUp_;
};

} // namespace streamer
