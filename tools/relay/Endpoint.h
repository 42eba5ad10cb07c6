#pragma once
// One side of a relayed connection: a non-blocking socket, with or without a
// TLS session on it. The step functions never wait; the exact transfers wait
// with poll() until a deadline or the program's stop flag.

#include <atomic>
#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace relay {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline secondsFromNow(int s) { return Clock::now() + std::chrono::seconds(s); }

// Set by SIGINT/SIGTERM; every wait gives up when it is set.
extern std::atomic<bool> g_stop;

class Endpoint {
public:
    Endpoint(int fd, std::string peer);  // takes the socket, makes it non-blocking
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    SSL* ssl() const { return ssl_; }
    bool usesTls() const { return ssl_ && !rawAfterTls_; }

    // Server-side TLS handshake.
    bool acceptTls(SSL_CTX* ctx, Deadline until);
    // From now on bytes bypass the TLS session (tunnel switch-over). The
    // session is freed later without a close-notify, which the peer no longer
    // expects on this socket.
    void dropTls() { rawAfterTls_ = true; }
    // Bytes the TLS session has taken from the socket but not handed out yet.
    bool tlsHasBuffered() const;

    // One non-blocking step: > 0 bytes moved, 0 would block, -1 closed or failed.
    int readSome(void* buf, int n);
    int writeSome(const void* buf, int n);
    // poll() events that unblock the last step that returned 0.
    short readWants() const { return readWants_; }
    short writeWants() const { return writeWants_; }

    bool readExact(void* buf, int n, Deadline until);
    bool writeAll(const void* buf, int n, Deadline until);
    // Reads up to and including "\r\n\r\n"; false when it is not there within cap bytes.
    bool readHead(std::string& out, size_t cap, Deadline until);

    // Wakes a thread blocked on this socket.
    void shutdownSocket();

private:
    bool wait(short events, Deadline until);

    int fd_;
    std::string peer_;
    SSL* ssl_ = nullptr;
    bool rawAfterTls_ = false;
    bool closed_ = false;
    short readWants_ = 0x001;   // POLLIN
    short writeWants_ = 0x004;  // POLLOUT
};

} // namespace relay
