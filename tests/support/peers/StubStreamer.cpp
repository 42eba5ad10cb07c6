/*
 * Plays the streamer side of a relay session on its own thread. The constructor starts run(),
 * which connects to the relay (optionally over TLS), sends the registration request, keeps the
 * status line, reads the pairing token and, in tunnel mode, serves an end-to-end TLS session
 * capped at version 1.2 through the relay session before echoing bytes. run() publishes its
 * progress under mutex_ and wakes changed_, which waitRegistered and waitFinished block on. stop()
 * may come from the test thread at any time: it sets stop_ and shuts the socket down so blocking
 * reads return.
 */
#include "support/peers/StubStreamer.h"

#include "transport/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace testpeers {

namespace {

// Keeps URI unreserved characters and writes every other byte as %XX with uppercase hex, so the
// key cannot break the query; for example "a b/c" becomes "a%20b%2Fc".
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

// Reads and writes of one layer (raw socket, the relay session, or the
// end-to-end session inside it), blocking.
struct Io {
    // Both return what the underlying call returns: a positive byte count, or zero or a negative
    // value when the peer closed or the call failed.
    std::function<int(void*, int)> readSome;
    std::function<int(const void*, int)> writeSome;

    // Loops over short reads; any result of zero or less gives false, and the bytes already read
    // stay in buf.
    bool readExact(void* buf, int n) {
        char* p = static_cast<char*>(buf);
        for (int got = 0; got < n;) {
            const int r = readSome(p + got, n - got);
            if (r <= 0) return false;
            got += r;
        }
        return true;
    }
    bool writeAll(const void* buf, int n) {
        const char* p = static_cast<const char*>(buf);
        for (int sent = 0; sent < n;) {
            const int r = writeSome(p + sent, n - sent);
            if (r <= 0) return false;
            sent += r;
        }
        return true;
    }
};

// The lambdas keep the raw SSL pointer, so the Io must not be used after finish() frees it.
Io sslIo(SSL* ssl) {
    return {[ssl](void* b, int n) { return SSL_read(ssl, b, n); },
            [ssl](const void* b, int n) { return SSL_write(ssl, b, n); }};
}

Io rawIo(int fd) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    return {[fd](void* b, int n) { return int(::recv(fd, b, size_t(n), 0)); },
            [fd](const void* b, int n) { return int(::send(fd, b, size_t(n), MSG_NOSIGNAL)); }};
}

} // namespace

StubStreamer::StubStreamer(Options options) : options_(std::move(options)) {
    // run() reads options_, which the initializer list has already set when the thread starts.
    thread_ = std::thread([this] { run(); });
}

StubStreamer::~StubStreamer() {
    // stop() comes first so a thread blocked in recv or SSL_read wakes up and the join can finish.
    stop();
    if (thread_.joinable()) thread_.join();
}

void StubStreamer::stop() {
    stop_ = true;
    // fd_ is -1 before connect succeeds and after finish(); shutdown, unlike close, wakes a
    // blocked read without freeing the descriptor number.
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool StubStreamer::waitRegistered(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also wakes when the thread ended without an answer, and then returns false; a refusal still
    // counts as answered, so callers check relayStatus().
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return answered_ || finished_; }) &&
           answered_;
}

bool StubStreamer::waitFinished(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
}

std::string StubStreamer::relayStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string StubStreamer::pairing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairing_;
}

std::string StubStreamer::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void StubStreamer::fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is kept, and none once stop_ is set, because reads cut short by
    // stop()'s shutdown are expected.
    if (error_.empty() && !stop_) error_ = why;
}

void StubStreamer::run() {
    SSL_CTX* relayCtx = nullptr;
    SSL* relaySsl = nullptr;
    SSL_CTX* tunnelCtx = nullptr;
    SSL* tunnelSsl = nullptr;
    int fd = -1;
    // Frees the tunnel session before the relay session, since its filter BIO refers to relaySsl.
    // fd_ is reset before close so a concurrent stop() cannot shut down a descriptor number that
    // has been reused. Setting finished_ last releases waitFinished and any waitRegistered still
    // waiting.
    auto finish = [&] {
        if (tunnelSsl) SSL_free(tunnelSsl);
        if (tunnelCtx) SSL_CTX_free(tunnelCtx);
        if (relaySsl) SSL_free(relaySsl);
        if (relayCtx) SSL_CTX_free(relayCtx);
        fd_ = -1;
        if (fd >= 0) ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    };

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(options_.relayPort));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fail("cannot connect to the relay");
        return finish();
    }
    fd_ = fd;
    // stop() may have run before fd_ was published and found nothing to shut down, so stop_ is
    // checked again here.
    if (stop_) return finish();
    // Thirty-second send and receive limits end blocking calls even when no stop() comes.
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    Io relay = rawIo(fd);
    if (options_.relayTls) {
        relayCtx = SSL_CTX_new(TLS_client_method());
        relaySsl = relayCtx ? SSL_new(relayCtx) : nullptr;
        BIO* bio = transport::TlsContext::newSocketBio(fd);
        if (!relaySsl || !bio) {
            fail("no TLS session");
            return finish();
        }
        SSL_set_bio(relaySsl, bio, bio);
        if (SSL_connect(relaySsl) != 1) {
            fail("TLS handshake with the relay failed");
            return finish();
        }
        relay = sslIo(relaySsl);
    }

    // Sent as HTTP/1.0 with no headers; on success the relay keeps the connection open for the
    // pairing.
    const std::string request = "GET /api/zrs_connect.json?zrs_key=" + percentEncoded(options_.key) + " HTTP/1.0\r\n\r\n";
    if (!relay.writeAll(request.data(), int(request.size()))) {
        fail("request not sent");
        return finish();
    }
    std::string head;
    // Reads one byte at a time so nothing past the blank line, where the pairing token starts, is
    // consumed; the head stops at 4096 bytes or on a failed read.
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        char c;
        if (!relay.readExact(&c, 1)) break;
        head.push_back(c);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps only the first line, e.g. "HTTP/1.0 200 OK"; an empty head gives an empty status.
        // answered_ is set even for a refusal or a head cut short.
        status_ = head.substr(0, head.find("\r\n"));
        answered_ = true;
        changed_.notify_all();
    }
    // Any status other than 200 ends the run without setting an error.
    if (head.find(" 200 ") == std::string::npos) return finish();

    char token[10];
    if (!relay.readExact(token, 10)) {
        fail("no pairing token");
        return finish();
    }
    // Ten bytes are read but only the first nine compared, so the tenth byte is not checked.
    const bool tunnel = memcmp(token, "RLY:Tunnl", 9) == 0;
    if (!tunnel && memcmp(token, "RLY:Plain", 9) != 0) {
        fail("unexpected pairing token");
        return finish();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pairing_ = tunnel ? "tunnel" : "plain";
    }

    Io session = relay;
    if (tunnel) {
        tunnelCtx = SSL_CTX_new(TLS_server_method());
        // The end-to-end session is carried inside the relay TLS session, so tunnel mode with
        // relayTls off fails here.
        if (!tunnelCtx || !relaySsl) {
            fail("no end-to-end context");
            return finish();
        }
        SSL_CTX_set_max_proto_version(tunnelCtx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(tunnelCtx, options_.cert.cert.toLocal8Bit().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tunnelCtx, options_.cert.key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
            fail("cannot load the streamer certificate");
            return finish();
        }
        tunnelSsl = SSL_new(tunnelCtx);
        // The end-to-end session reads and writes through the relay session.
        BIO* filter = BIO_new(BIO_f_ssl());
        // BIO_NOCLOSE keeps relaySsl owned by run(): freeing tunnelSsl frees the filter but not
        // the relay session, which finish() frees separately.
        BIO_set_ssl(filter, relaySsl, BIO_NOCLOSE);
        SSL_set_bio(tunnelSsl, filter, filter);
        if (SSL_accept(tunnelSsl) != 1) {
            fail("end-to-end TLS handshake failed");
            return finish();
        }
        session = sslIo(tunnelSsl);
        char ready[10];
        // The client sends its ten-byte ready token first, and only nine bytes of it are compared;
        // the answer's tenth byte is the string's terminating zero.
        if (!session.readExact(ready, 10) || memcmp(ready, "CSD:Ready", 9) != 0) {
            fail("no CSD:Ready");
            return finish();
        }
        const char answer[10] = "SSD:Ready";
        if (!session.writeAll(answer, 10)) {
            fail("SSD:Ready not sent");
            return finish();
        }
    }

    char buf[16384];
    // Echoes until the peer closes, a read times out or fails, or stop() shuts the socket; echoed_
    // counts only bytes that were written back in full.
    while (!stop_) {
        const int n = session.readSome(buf, sizeof buf);
        if (n <= 0) break;
        if (!session.writeAll(buf, n)) break;
        echoed_ += n;
    }
    finish();
}

} // namespace testpeers
