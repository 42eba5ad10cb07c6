#pragma once
// A TLS session on a socket as a ByteStream, optionally with a second,
// end-to-end session running inside the first (the relay's tunnel mode).
// The socket is non-blocking; every TLS call runs under one lock and every
// wait for the socket happens outside it, so a reader blocked for data never
// holds up a writer.

#include "ByteStream.h"

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace streamer {

class TlsStream : public ByteStream {
public:
    // Server handshake on fd (taken over, closed on failure too); nullptr on failure.
    static std::unique_ptr<TlsStream> accept(int fd, SSL_CTX* ctx, int timeoutMs, const std::atomic<bool>* stop);
    // Client handshake on fd; host is checked when ctx verifies peers.
    static std::unique_ptr<TlsStream> connect(int fd, SSL_CTX* ctx, const std::string& host, int timeoutMs,
                                              const std::atomic<bool>* stop);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs a server handshake for a second session whose records travel
    // inside this one; from then on reads and writes use the inner session.
    bool acceptInner(SSL_CTX* ctx, int timeoutMs);

    bool readExact(void* buf, size_t n, int timeoutMs = kNoTimeout) override;
    bool writeAll(const void* buf, size_t n) override;
    void close() override;

    // "TLSv1.3" or similar, of the session in use.
    std::string version() const;

private:
    TlsStream(int fd, SSL* outer);
    // Repeats op (an SSL call on the session in use) until it returns > 0,
    // waiting for the socket between tries. Returns op's positive result or -1.
    template <typename Op> int drive(Op op, int timeoutMs);
    static std::string lastError();

    int fd_;
    SSL* outer_;
    SSL* inner_ = nullptr;
    SSL* top_;
    mutable std::mutex mutex_;
    std::atomic<bool> closed_{false};
    const std::atomic<bool>* stop_ = nullptr;  // the owner's stop flag, seen during the TLS handshake
};

} // namespace streamer
