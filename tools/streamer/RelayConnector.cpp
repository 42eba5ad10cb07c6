/*
 * Keeps one registration open at a relay and hands each paired connection to the session hub. The
 * loop thread connects, optionally wraps the socket in TLS, sends the HTTP registration, reads the
 * reply head and then waits for the pairing token; a worker takes the paired link, sets up the
 * inner TLS session in tunnel mode, and runs the session. Every live link is kept in open_ under
 * mutex_, so stop() can close it and unblock its reads before joining the thread and the workers.
 * After a pairing the loop registers again at once; after any failure it waits kRetryMs.
 */
#include "RelayConnector.h"

#include "SessionHub.h"
#include "SocketStream.h"
#include "StreamerLog.h"
#include "StreamerOptions.h"
#include "TlsContexts.h"
#include "TlsStream.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace streamer {

namespace {

// Unreserved characters pass through and every other byte becomes %XX in uppercase hex: "a b/"
// becomes "a%20b%2F".
std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace

RelayConnector::RelayConnector(SessionHub& hub, const TlsContexts& tls) : hub_(hub), tls_(tls) {}

RelayConnector::~RelayConnector() { stop(); }

void RelayConnector::start() { thread_ = std::thread([this] { loop(); }); }

void RelayConnector::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (ByteStream* s : open_) s->close();
    }
    if (thread_.joinable()) thread_.join();
    workers_.joinAll();
}

void RelayConnector::pause(int ms) {
    // Sleeps in 50 ms steps and checks stop_ after each, so stop() waits at most about 50 ms
    // instead of the whole pause.
    for (int waited = 0; waited < ms && !stop_; waited += 50) usleep(50000);
}

int RelayConnector::connectTcp() {
    const StreamerOptions& o = hub_.options();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(o.relayHost.c_str(), std::to_string(o.relayPort).c_str(), &hints, &res) != 0 || !res) {
        logf("relay: cannot resolve %s", o.relayHost.c_str());
        return -1;
    }
    int fd = -1;
    // Tries each resolved address in order and keeps the first socket that connects.
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        logf("relay: cannot connect to %s:%d", o.relayHost.c_str(), o.relayPort);
        return -1;
    }
    const int one = 1;
    // Nagle is turned off so small frames go out without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void RelayConnector::loop() {
    while (!stop_) {
        workers_.reap();
        // A successful pairing skips the pause, so the next registration starts at once.
        if (!registerOnce()) pause(kRetryMs);
    }
}

bool RelayConnector::registerOnce() {
    const StreamerOptions& o = hub_.options();
    const int fd = connectTcp();
    if (fd < 0) return false;
    std::shared_ptr<TlsStream> tls;
    std::shared_ptr<ByteStream> link;
    if (o.relayTls) {
        tls = TlsStream::connect(fd, tls_.relayClient(), o.relayHost, 15000, &stop_);
        if (!tls) return false;
        link = tls;
    } else {
        link = std::make_shared<SocketStream>(fd);
    }
    // Puts the link into open_ for as long as registerOnce runs, so stop() can close a connection
    // waiting for a client; ok is false when stop() has already begun, and nothing is inserted.
    struct Tracked {
        RelayConnector* self;
        ByteStream* s;
        bool ok;
        Tracked(RelayConnector* c, ByteStream* st) : self(c), s(st) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ok = !self->stop_;
            if (ok) self->open_.insert(s);
        }
        ~Tracked() {
            std::lock_guard<std::mutex> lock(self->mutex_);
            const auto it = self->open_.find(s);
            // open_ is a multiset and only one entry is erased, because the worker may already
            // have inserted the same pointer for the session it runs.
            if (it != self->open_.end()) self->open_.erase(it);
        }
    } tracked(this, link.get());
    if (!tracked.ok) return false;

    const std::string request = "GET /api/zrs_connect.json?zrs_key=" + percentEncoded(o.relayKey) + " HTTP/1.0\r\n\r\n";
    if (!link->writeAll(request.data(), request.size())) {
        logf("relay: request not sent");
        return false;
    }
    std::string head;
    // One byte at a time, so nothing after the blank line is consumed, since the pairing token
    // follows on the same stream; after 4096 bytes without a blank line the status is checked
    // anyway.
    while (head.size() < kHeadCap && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        char c;
        if (!link->readExact(&c, 1, kReadTimeoutMs)) {
            logf("relay: no complete answer to the registration");
            return false;
        }
        head.push_back(c);
    }
    // The status line is everything before the first CRLF, or the whole head when there is none.
    const std::string status = head.substr(0, head.find("\r\n"));
    // Only status 200 with HTTP/1.0 or HTTP/1.1 is accepted, by comparing the first 12 characters.
    if (status.compare(0, 12, "HTTP/1.0 200") != 0 && status.compare(0, 12, "HTTP/1.1 200") != 0) {
        logf("relay: registration refused: %s", status.c_str());
        return false;
    }
    // "registered" goes to stdout once per process; announced_ is touched only by the loop thread.
    if (!announced_) {
        announced_ = true;
        printf("registered\n");
        fflush(stdout);
    }
    logf("relay: registered%s, waiting for a client", o.relayTls ? " over TLS" : "");

    char token[10];
    // No time-out: the relay may stay silent until a client comes, and only a closed link, for
    // example from stop(), ends this wait.
    if (!link->readExact(token, sizeof token)) {
        if (!stop_) logf("relay: connection lost while waiting for a client");
        return false;
    }
    const bool tunnel = memcmp(token, "RLY:Tunnl", 9) == 0;
    if (!tunnel && memcmp(token, "RLY:Plain", 9) != 0) {
        logf("relay: unexpected pairing token, closed");
        return false;
    }
    // The inner session runs inside the outer TLS stream, so tunnel mode needs one.
    if (tunnel && !tls) {
        logf("relay: tunnel mode offered on a plain connection, closed");
        return false;
    }
    logf("relay: paired with a client (%s)", tunnel ? "tunnel mode" : "plain forwarding");
    // The lambda holds shared_ptrs, so the link outlives registerOnce; inserting it again keeps it
    // closable by stop() while the session runs.
    workers_.run([this, link, tls, tunnel] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            open_.insert(link.get());
        }
        bool ready = true;
        if (tunnel) {
            char csd[10];
            static const char ssd[10] = "SSD:Ready";
            // Inner TLS handshake, then the client's token (9 characters compared), then the
            // reply; the first step that fails skips the rest.
            ready = tls->acceptInner(tls_.tunnelServer(), 15000) && tls->readExact(csd, sizeof csd, 15000) &&
                    memcmp(csd, "CSD:Ready", 9) == 0 && tls->writeAll(ssd, sizeof ssd);
            if (!ready) logf("relay: end-to-end set-up with the client failed");
        }
        if (ready) hub_.runSingleStream(link, tunnel ? "relay-tunnel" : "relay");
        else link->close();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = open_.find(link.get());
        if (it != open_.end()) open_.erase(it);
    });
    return true;
}

} // namespace streamer
