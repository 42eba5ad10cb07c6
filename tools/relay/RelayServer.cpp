/*
 * Accepts connections and serves each on its own thread: an optional TLS handshake, one request
 * head, then a probe answer, a client or a streamer. A streamer registers a StreamerSlot under its
 * key and idles; a client reserves its key in clientKeys_, waits on streamerArrived_ until an
 * available slot appears and removes it from streamers_. After the token exchange, the client's
 * thread runs pumpPair with both endpoints. mutex_ guards streamers_, clientKeys_, active_ and
 * workers_, and removal from streamers_ is what tells a streamer's thread that its socket was
 * taken. Finished threads are joined by the accept loop, and all of them at shutdown.
 */
#include "RelayServer.h"

#include "Endpoint.h"
#include "ProbeAnswer.h"
#include "Pump.h"
#include "RelayLog.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relay {

namespace {

constexpr int kTokenSize = 10;
constexpr size_t kHeadCap = 4096;  // request heads, the relay key percent-encoded included
constexpr int kHandshakeSeconds = 15;
constexpr int kReadSeconds = 60;

constexpr char kClientPath[] = "/api/zrc_connect.json?zrc_key=";
constexpr char kStreamerPath[] = "/api/zrs_connect.json?zrs_key=";

// 9 characters and a zero byte, as every token travels.
struct Token {
    char bytes[kTokenSize] = {};
    // Every token is ten bytes on the wire: up to nine characters and zero padding, so a longer
    // text is cut to nine.
    explicit Token(const char* text) { memcpy(bytes, text, std::min<size_t>(strlen(text), kTokenSize - 1)); }
};
const Token kZrcReady("ZRC:Ready");
const Token kCstReady("CST:Ready");
const Token kZrsReady("ZRS:Ready");
const Token kZrcAck("ZRC:Ackdy");
const Token kHeartbeat("ZRS:Alive");
const Token kPairedPlain("RLY:Plain");
const Token kPairedTunnel("RLY:Tunnl");

// Only the nine text bytes are compared, so the tenth byte a peer sends may hold anything.
bool sameToken(const char* got, const Token& t) { return memcmp(got, t.bytes, kTokenSize - 1) == 0; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // A '%' needs two more characters: "ab%4" fails, while "a%2Fb" decodes to "a/b". An empty
        // result also fails, so an empty key never reaches the key checks.
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return !out.empty();
}

enum class Role { Client, Streamer, Probe, Bad };

// "GET <path><key> HTTP/1.x\r\n..." -> role and decoded key.
Role parseRequest(const std::string& head, std::string& key) {
    // readHead guarantees a "\r\n\r\n" in head, so lineEnd is found; only the request line is
    // examined and every header is ignored.
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    if (line.rfind("GET ", 0) != 0) return Role::Bad;
    // The path runs from after "GET " to the next space, and the rest must be exactly the version,
    // so a trailing space or a fourth word fails.
    const size_t pathEnd = line.find(' ', 4);
    if (pathEnd == std::string::npos) return Role::Bad;
    const std::string version = line.substr(pathEnd + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return Role::Bad;
    const std::string path = line.substr(4, pathEnd - 4);
    const size_t probeLen = strlen(kProbePath);
    if (path.compare(0, probeLen, kProbePath) == 0) {
        key = path.substr(probeLen);
        // A probe carries a session identifier, not a key: exactly 22 lower-case hex digits, as
        // sessionIdOfKey produces.
        return key.size() == 22 && key.find_first_not_of("0123456789abcdef") == std::string::npos ? Role::Probe : Role::Bad;
    }
    for (const auto& [prefix, role] : {std::pair<const char*, Role>{kClientPath, Role::Client},
                                       std::pair<const char*, Role>{kStreamerPath, Role::Streamer}}) {
        const size_t n = strlen(prefix);
        // Everything after the prefix is the key, any other query text included, and it is
        // percent-decoded.
        if (path.compare(0, n, prefix) == 0) return percentDecode(path.substr(n), key) ? role : Role::Bad;
    }
    return Role::Bad;
}

bool sendText(Endpoint& ep, const std::string& text) {
    // Each send gets its own fresh 60 s deadline.
    return ep.writeAll(text.data(), int(text.size()), secondsFromNow(kReadSeconds));
}

// All ten bytes go out, the zero padding included.
bool sendToken(Endpoint& ep, const Token& t) { return ep.writeAll(t.bytes, kTokenSize, secondsFromNow(kReadSeconds)); }

std::string peerName(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    // Numeric output only, so no name lookup happens; if the call fails, the result stays "?:?".
    getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + serv;
}

} // namespace

RelayServer::RelayServer(RelayOptions options) : options_(std::move(options)) {}

RelayServer::~RelayServer() {
    // Every worker is joined first, running ones included, so no thread still uses the map, the
    // listening socket or the TLS context when they are freed.
    reapWorkers(true);
    if (listenFd_ >= 0) close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
}

bool RelayServer::start() {
    if (options_.useTls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_) return logf("cannot create the TLS context"), false;
        // Sessions below TLS 1.2 are refused.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // No session tickets: in tunnel mode nothing of the relay's own session
        // may still be in flight when the client's socket turns raw.
        SSL_CTX_set_num_tickets(ctx_, 0);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        // Partial writes let SSL_write report the part it sent, which writeSome's callers count. A
        // moving write buffer lets a retry after WANT_WRITE pass the same data from another
        // address.
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(ctx_, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            char err[256];
            ERR_error_string_n(ERR_get_error(), err, sizeof err);
            return logf("cannot load the certificate or key: %s", err), false;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(options_.port);
    // AI_NUMERICHOST refuses host names, hence the message about a numeric address.
    if (getaddrinfo(options_.listenAddress.c_str(), portText.c_str(), &hints, &res) != 0 || !res)
        return logf("--listen needs a numeric address, got %s", options_.listenAddress.c_str()), false;
    listenFd_ = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections still linger in TIME_WAIT.
    if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = listenFd_ >= 0 && bind(listenFd_, res->ai_addr, res->ai_addrlen) == 0 && listen(listenFd_, 64) == 0;
    freeaddrinfo(res);
    if (!ok) return logf("cannot listen on %s:%d: %s", options_.listenAddress.c_str(), options_.port, strerror(errno)), false;

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    const std::string where = peerName(bound, len);
    // The port is read back from the bound address, after the last colon so that IPv6 text works;
    // with --port 0 this is the one the system picked.
    port_ = std::stoi(where.substr(where.rfind(':') + 1));
    logf("listening on %s (%s, tunnel mode %s%s)", where.c_str(), options_.useTls ? "TLS" : "plain TCP",
         options_.offerTunnel ? "offered" : "off", options_.lanKey.empty() ? "" : ", LAN handshake");
    return true;
}

void RelayServer::reapWorkers(bool all) {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->done->load()) {
                // Finished workers are moved out under the lock and joined after it is released,
                // because a worker takes mutex_ to decrement active_ before it marks itself done.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker& w : finished) w.thread.join();
}

void RelayServer::run() {
    while (!g_stop.load()) {
        reapWorkers(false);
        pollfd p{listenFd_, POLLIN, 0};
        // The 250 ms poll limit lets the loop notice g_stop.
        if (poll(&p, 1, 250) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // TCP_NODELAY sends small tokens and heads without waiting to coalesce them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto ep = std::make_shared<Endpoint>(fd, peerName(from, len));

        std::lock_guard<std::mutex> lock(mutex_);
        if (active_ >= options_.maxConnections) {
            logf("[%s] refused: %d connections already", ep->peer().c_str(), active_);
            // The refused endpoint goes out of scope here, and its destructor closes the socket
            // with no handshake or answer.
            continue;
        }
        ++active_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, ep, done]() mutable {
                                serve(std::move(ep));
                                {
                                    std::lock_guard<std::mutex> l(mutex_);
                                    // active_ is decremented before done is set, so a worker that
                                    // can be reaped no longer counts.
                                    --active_;
                                }
                                done->store(true);
                            }),
                            done});
    }
    logf("stopping");
    // Clients waiting for a streamer are woken so that they see g_stop without waiting out their
    // 250 ms.
    streamerArrived_.notify_all();
    reapWorkers(true);
    logf("stopped");
}

void RelayServer::serve(std::shared_ptr<Endpoint> ep) {
    // who points into the endpoint's peer string, which stays valid while ep is held.
    const char* who = ep->peer().c_str();
    logf("[%s] connected", who);
    // ctx_ exists only with TLS; the handshake gets 15 s.
    if (ctx_ && !ep->acceptTls(ctx_, secondsFromNow(kHandshakeSeconds))) {
        logf("[%s] TLS handshake failed, dropped", who);
        return;
    }
    // One 60 s deadline covers both a LAN first message and the whole head.
    const Deadline headUntil = secondsFromNow(kReadSeconds);
    std::string head;
    if (!options_.lanKey.empty()) {
        // A LAN client opens with its token; a streamer with its request.
        char first[kTokenSize];
        if (!ep->readExact(first, kTokenSize, headUntil)) {
            logf("[%s] closed before its first message, dropped", who);
            return;
        }
        if (sameToken(first, kZrcReady)) {
            serveClient(ep, options_.lanKey, true);
            return;
        }
        // The ten bytes were not a LAN token, so they are kept as the start of an HTTP head and
        // count towards the 4096-byte cap.
        head.assign(first, kTokenSize);
    }
    if (!ep->readHead(head, kHeadCap, headUntil)) {
        logf("[%s] no complete request head within %zu bytes and %d s, dropped", who, kHeadCap, kReadSeconds);
        return;
    }
    std::string key;
    const Role role = parseRequest(head, key);
    // With a LAN key, clients must use the token handshake, so an HTTP client request is refused
    // like a malformed one.
    if (role == Role::Bad || (role == Role::Client && !options_.lanKey.empty())) {
        logf("[%s] malformed request, answered 400", who);
        sendText(*ep, "HTTP/1.0 400 Bad Request\r\n\r\n");
        return;
    }
    if (role == Role::Probe) serveProbe(*ep, key);
    else if (role == Role::Client) serveClient(ep, key, false);
    else serveStreamer(ep, key);
}

void RelayServer::serveProbe(Endpoint& ep, const std::string& sessionId) {
    const char* who = ep.peer().c_str();
    // Answers are taken in arrival order: with --probe-answer 403 --probe-answer close, the first
    // probe gets 403 and every later one is closed.
    const int n = probesAnswered_++;
    const std::string forced = n < int(options_.probeAnswers.size()) ? options_.probeAnswers[size_t(n)]
                               : options_.probeAnswers.empty()        ? std::string()
                                                                      : options_.probeAnswers.back();
    if (forced == "close") {
        logf("[%s] probe closed without an answer (forced)", who);
        return;
    }
    int status;
    if (!forced.empty()) {
        status = atoi(forced.c_str());
    } else {
        ProbeState state = ProbeState::UnknownKey;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : options_.keys) {
            // sessionIdOfKey gives none for a key outside the alphabet, and none never equals a
            // session id; the first matching key in set order decides.
            if (sessionIdOfKey(key) != sessionId) continue;
            auto it = streamers_.find(key);
            // A connected client wins over a free streamer, and a streamer that has not yet been
            // answered 200 is not available, so it counts as missing.
            if (clientKeys_.count(key)) state = ProbeState::ClientConnected;
            else if (it != streamers_.end() && it->second->available) state = ProbeState::Free;
            else state = ProbeState::NoStreamer;
            break;
        }
        status = probeStatusFor(state);
    }
    logf("[%s] probe answered %d", who, status);
    sendText(ep, "HTTP/1.0 " + std::to_string(status) + " Probe\r\n\r\n");
}

bool RelayServer::heartbeat(Endpoint& client) {
    char echo[kTokenSize];
    if (!sendToken(client, kHeartbeat) || !client.readExact(echo, kTokenSize, secondsFromNow(kReadSeconds)))
        return false;
    // The echo must match all ten bytes, the zero included.
    return memcmp(echo, kHeartbeat.bytes, kTokenSize) == 0;
}

std::shared_ptr<Endpoint> RelayServer::waitForStreamer(Endpoint& client, const std::string& key) {
    const Deadline giveUp = secondsFromNow(options_.pairTimeout);
    Deadline nextBeat = secondsFromNow(options_.heartbeatInterval);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto it = streamers_.find(key);
        // A slot is taken only after its streamer got its 200 answer; erasing it both claims the
        // streamer and tells the streamer's thread to leave the socket alone.
        if (it != streamers_.end() && it->second->available) {
            std::shared_ptr<Endpoint> ep = it->second->endpoint;
            streamers_.erase(it);
            return ep;
        }
        const Deadline now = Clock::now();
        if (g_stop.load() || now >= giveUp) return nullptr;
        if (now >= nextBeat) {
            // A heartbeat exchange can take up to a minute each way, so the lock is released for
            // it and the map is checked again afterwards.
            lock.unlock();
            const bool ok = heartbeat(client);
            lock.lock();
            if (!ok) {
                logf("[%s] heartbeat not echoed while waiting for the streamer, dropped", client.peer().c_str());
                return nullptr;
            }
            nextBeat = secondsFromNow(options_.heartbeatInterval);
            continue;
        }
        // Sleeps until the next heartbeat, the give-up time or 250 ms, whichever comes first, or
        // until a streamer registers; with the defaults, heartbeats go out about every 5 s until
        // 60 s have passed.
        streamerArrived_.wait_until(lock, std::min({nextBeat, giveUp, now + std::chrono::milliseconds(250)}));
    }
}

void RelayServer::serveClient(const std::shared_ptr<Endpoint>& ep, const std::string& key, bool lan) {
    const char* who = ep->peer().c_str();
    // A forced 200 is not answered here, so such clients take the normal path.
    if (!lan && options_.forcedStatus && options_.forcedStatus != 200) {
        logf("[%s] client answered %d (forced)", who, options_.forcedStatus);
        sendText(*ep, "HTTP/1.0 " + std::to_string(options_.forcedStatus) + " Status\r\n\r\n");
        return;
    }
    if (!options_.keys.count(key)) {
        logf("[%s] client with an unknown relay key, answered 403", who);
        if (!lan) sendText(*ep, "HTTP/1.0 403 Forbidden\r\n\r\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One client per key: a second one is turned away while the first is served or waiting.
        if (!clientKeys_.insert(key).second) {
            logf("[%s] a client with this relay key is already connected, answered 404", who);
            if (!lan) sendText(*ep, "HTTP/1.0 404 Not Found\r\n\r\n");
            return;
        }
    }
    struct KeyRelease {
        RelayServer* self;
        const std::string& key;
        // Runs on every return after the key was reserved, the end of the pump included, so the
        // key becomes free for the next client. It holds a reference to key, which outlives it.
        ~KeyRelease() {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->clientKeys_.erase(key);
        }
    } release{this, key};

    bool tunnel = false;
    if (!lan) {
        const std::string answer =
            std::string("HTTP/1.0 200 OK\r\n") + (options_.offerTunnel ? "SST: Ready\r\n" : "") + "\r\n";
        char token[kTokenSize];
        if (!sendText(*ep, answer) || !ep->readExact(token, kTokenSize, secondsFromNow(kReadSeconds))) {
            logf("[%s] client left before its ready token", who);
            return;
        }
        // Tunnel mode needs both the offer and the client's "CST:Ready"; without the offer, that
        // token is unexpected and the client is dropped.
        tunnel = options_.offerTunnel && sameToken(token, kCstReady);
        if (!tunnel && !sameToken(token, kZrcReady)) {
            logf("[%s] client sent an unexpected token, dropped", who);
            return;
        }
    }
    logf("[%s] client accepted (%s), waiting for its streamer", who,
         lan ? "LAN handshake" : (tunnel ? "tunnel mode" : "plain forwarding"));
    // These heartbeats run before the streamer is looked for, and each one needs a matching echo.
    for (int i = 0; i < options_.heartbeats; ++i) {
        if (!heartbeat(*ep)) {
            logf("[%s] heartbeat %d not echoed, dropped", who, i + 1);
            return;
        }
    }
    std::shared_ptr<Endpoint> streamer = waitForStreamer(*ep, key);
    if (!streamer) {
        logf("[%s] no streamer for its key within %d s, closed", who, options_.pairTimeout);
        return;
    }
    // The streamer is already out of streamers_, so a failure from here on does not register it
    // again.
    if (!sendToken(*ep, kZrsReady)) {
        logf("[%s] client left before \"ZRS:Ready\"; its streamer is closed too", who);
        return;
    }
    if (!lan) {
        char ack[kTokenSize];
        if (!ep->readExact(ack, kTokenSize, secondsFromNow(kReadSeconds)) || !sameToken(ack, kZrcAck)) {
            logf("[%s] no \"ZRC:Ackdy\" from the client; its streamer is closed too", who);
            return;
        }
    }
    // The streamer learns the mode only now, after the client has acknowledged.
    if (!sendToken(*streamer, tunnel ? kPairedTunnel : kPairedPlain)) {
        logf("[%s] streamer %s left at pairing", who, streamer->peer().c_str());
        return;
    }
    logf("[%s] paired with streamer %s (%s)", who, streamer->peer().c_str(),
         tunnel ? "tunnel mode" : (lan ? "LAN handshake" : "plain forwarding"));
    // Forwarding runs on this client's thread until one side ends; the streamer's own thread only
    // checks the map and leaves.
    const std::string why = pumpPair(*ep, *streamer, tunnel);
    logf("[%s] session with streamer %s ended: %s", who, streamer->peer().c_str(), why.c_str());
}

void RelayServer::serveStreamer(const std::shared_ptr<Endpoint>& ep, const std::string& key) {
    const char* who = ep->peer().c_str();
    if (!options_.keys.count(key)) {
        logf("[%s] streamer with an unknown relay key, answered 403", who);
        sendText(*ep, "HTTP/1.0 403 Forbidden\r\n\r\n");
        return;
    }
    // The slot is not yet available, so no client can take the streamer before it has been
    // answered 200.
    auto slot = std::make_shared<StreamerSlot>();
    slot->endpoint = ep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!streamers_.emplace(key, slot).second) {
            logf("[%s] a streamer already waits under this key, answered 404", who);
            sendText(*ep, "HTTP/1.0 404 Not Found\r\n\r\n");
            return;
        }
    }
    // Erases the slot only if it is still this one: a false result means a client already took it,
    // and this thread must then not touch the socket.
    auto unregister = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streamers_.find(key);
        if (it != streamers_.end() && it->second == slot) {
            streamers_.erase(it);
            return true;
        }
        return false;  // a client took it
    };
    if (!sendText(*ep, "HTTP/1.0 200 OK\r\n\r\n")) {
        unregister();
        logf("[%s] streamer left before its answer", who);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->available = true;
    }
    // Wakes waiting clients at once instead of after their 250 ms wait.
    streamerArrived_.notify_all();
    logf("[%s] streamer registered, waiting for its client", who);

    // Until a client takes it, the streamer must stay silent: readable means
    // it closed or broke the protocol. Once taken, the client's thread owns
    // the socket and this thread leaves it alone.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Gone or replaced means taken; after a take the key's place in the map is free, and
            // another streamer may register under it.
            if (!streamers_.count(key) || streamers_.at(key) != slot) return;
        }
        pollfd p{ep->fd(), POLLIN, 0};
        const int r = poll(&p, 1, 250);
        // A readable socket before pairing ends the wait; if a client took the slot in the
        // meantime, unregister fails and the thread leaves without logging.
        if (g_stop.load() || r > 0) {
            if (unregister())
                logf("[%s] streamer %s before pairing, dropped", who, g_stop.load() ? "released" : "closed or spoke");
            return;
        }
    }
}

} // namespace relay
