/*
 * Accepts local TCP connections and serves each on a worker: a TLS handshake, then the 10-byte
 * ready tokens, then the session hub takes the stream. Each stream is kept in settingUp_ under
 * mutex_ until serve() returns, so stop() can close it, whether it is still setting up or already
 * running a session, and its blocked reads return before the accept thread and the workers are
 * joined.
 */
#include "LanTlsListener.h"

#include "SessionHub.h"
#include "StreamerLog.h"
#include "TlsContexts.h"
#include "TlsStream.h"

#include <cstring>

namespace streamer {

LanTlsListener::LanTlsListener(SessionHub& hub, const TlsContexts& tls) : hub_(hub), tls_(tls) {}

LanTlsListener::~LanTlsListener() { stop(); }

bool LanTlsListener::start(int port) {
    if (!listener_.listen(port)) {
        logf("cannot listen on 127.0.0.1:%d", port);
        return false;
    }
    logf("listening on 127.0.0.1:%d (LAN TLS, single stream)", listener_.port());
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LanTlsListener::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Closing wakes any serve() blocked in a read, so the joins below can finish.
        for (ByteStream* s : settingUp_) s->close();
    }
    if (thread_.joinable()) thread_.join();
    workers_.joinAll();
}

void LanTlsListener::acceptLoop() {
    while (!stop_) {
        const int fd = listener_.accept(stop_, 200);
        workers_.reap();
        if (fd >= 0) workers_.run([this, fd] { serve(fd); });
    }
}

void LanTlsListener::serve(int fd) {
    std::shared_ptr<TlsStream> tls = TlsStream::accept(fd, tls_.lanServer(), kSetupTimeoutMs, &stop_);
    if (!tls) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock stop() takes, so a stream that finishes its TLS handshake after
        // stop() has closed the set is never added where nobody would close it.
        if (stop_) return;
        settingUp_.insert(tls.get());
    }
    char token[10];
    // Only the 9 characters are compared; the tenth byte is read but not checked.
    const bool ready = tls->readExact(token, sizeof token, kSetupTimeoutMs) && memcmp(token, "ZRC:Ready", 9) == 0;
    static const char answer[10] = "ZRS:Ready";
    if (!ready) logf("LAN TLS: no \"ZRC:Ready\" from the client, closed");
    if (ready && tls->writeAll(answer, sizeof answer)) {
        logf("LAN TLS: %s session set up", tls->version().c_str());
        hub_.runSingleStream(tls, "tls");
    }
    // Erased only after runSingleStream returns, so stop() also closes a stream that is running a
    // session.
    std::lock_guard<std::mutex> lock(mutex_);
    settingUp_.erase(tls.get());
}

} // namespace streamer
