#pragma once
// One connected TCP socket of a session, optionally carrying TLS: the peer
// session (to the relay, or to the streamer on the LAN) and, in tunnel mode,
// the end-to-end session with the streamer that replaces it for all data once
// the tunnel is set up.
//
// Exact transfers: receive() and send() move exactly `size` bytes or fail.
// The time-out bounds each single wait (seconds; negative waits without
// limit, 0 does not wait), so a transfer that keeps making progress never
// times out. The socket is non-blocking underneath; waits use poll().
//
// Thread rules: one thread may receive while another sends. An OpenSSL
// session is never entered by two threads at once: every SSL_read/SSL_write
// runs under the object's lock, and the waits for readiness happen outside it.
// shutdown() may be called from any thread and makes blocked and later
// transfers fail promptly. attachTls()/attachTunnelTls() belong to the set-up,
// before any other thread transfers; destroyTls() and close() first let the
// transfers in flight fail out, so they may run while other threads transfer.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace transport {

class SecureSocket {
public:
    // Takes ownership of fd (-1 for none); sets it non-blocking.
    explicit SecureSocket(int fd = -1);
    ~SecureSocket();  // close()
    SecureSocket(const SecureSocket&) = delete;
    SecureSocket& operator=(const SecureSocket&) = delete;

    int fd() const { return fd_; }

    // Takes ownership of an established session (and its context) on fd.
    void attachTls(SSL* ssl, SSL_CTX* ctx);
    // Tunnel mode: takes ownership of the end-to-end session, which from now
    // on carries every transfer.
    void attachTunnelTls(SSL* ssl, SSL_CTX* ctx);
    bool hasTls() const { return ssl_ != nullptr; }
    bool inTunnelMode() const { return tunnelSsl_ != nullptr; }
    // The session transfers currently go through (tunnel, else peer, else none).
    SSL* currentSsl() const { return tunnelSsl_ ? tunnelSsl_ : ssl_; }

    // Runs the handshake of a session bound to this socket's fd (the caller
    // has chosen the connect or accept state), waiting for readiness between
    // steps with the same per-wait time-out as the transfers. Returns 1 on
    // success, otherwise the failing result (lastResult()/lastSslError() set).
    // The session is not attached; call attachTls() afterwards.
    int handshake(SSL* ssl, int timeoutSeconds);

    // Exact transfers; return size, or 0 on failure (size < 1 is returned at once).
    int receive(void* buf, int size, int timeoutSeconds);
    int send(const void* buf, int size, int timeoutSeconds);

    // Lets receive() take more than asked from the kernel and serve later
    // reads from it, which saves system calls on runs of small reads: an
    // internal buffer on a plain socket, OpenSSL's read-ahead with TLS. Turn
    // it on only once the set-up is over (no TLS session will be attached or
    // rebound any more: bytes already buffered would not reach it).
    void setReadAhead(bool on);

    // Last failure: the result and SSL error code of the failing TLS call (0, 0 without TLS).
    int lastResult() const { return lastResult_; }
    int lastSslError() const { return lastSslError_; }

    // Makes blocked and future transfers fail (shuts the socket down both ways).
    void shutdown();
    bool isShutDown() const { return shutDown_; }
    // Quiet shutdown of both TLS sessions (tunnel first) and frees them; the
    // fd stays open. Transfers in flight are woken and fail first.
    void destroyTls();
    // Quiet TLS shutdown of both sessions, frees them, closes the socket. Idempotent.
    void close();

private:
    class TransferScope;
    enum class Direction { Read, Write };

    int plainReceive(uint8_t* p, int size, int timeoutSeconds);
    int plainSend(const uint8_t* p, int size, int timeoutSeconds);
    int tlsTransfer(Direction dir, uint8_t* p, int size, int timeoutSeconds);
    // poll() for events with the per-wait time-out; 0 ready, else a status code.
    uint32_t waitFor(short events, int timeoutSeconds, SSL* pendingCheck);
    // Stops new transfers and waits for the ones in flight; false when they
    // did not leave in time (nothing may be freed then).
    bool drainTransfers();
    void teardownSessions();

    std::atomic<int> fd_;
    SSL* ssl_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* tunnelSsl_ = nullptr;
    SSL_CTX* tunnelCtx_ = nullptr;
    std::mutex sslMutex_;
    std::atomic<bool> shutDown_{false};
    std::atomic<int> lastResult_{0};
    std::atomic<int> lastSslError_{0};

    // Transfers in flight and the gate that stops new ones during teardown.
    std::atomic<int> activeTransfers_{0};
    std::atomic<bool> closing_{false};
    std::mutex fdMutex_;  // shutdown() against the fd being closed

    // Read-ahead of the plain path; touched only by the receiving thread.
    std::atomic<bool> readAhead_{false};
    std::vector<uint8_t> rxBuffer_;
    size_t rxBegin_ = 0;
    size_t rxEnd_ = 0;
};

} // namespace transport
