/*
 * A test client for a streaming server that connects over loopback and speaks its framed
 * protocols. A plain socket or a TLS session sits behind one `Wire` interface. The TLS session can
 * optionally pass through a relay handshake and then run a nested end-to-end TLS session. Request
 * builders produce fixed-layout big-endian messages, and `exchange` sends one and reads back a
 * length-prefixed reply. `Channels` layers the little-endian video, control and command formats
 * over either separate sockets (`DirectChannels`) or one multiplexed wire (`MuxChannels`).
 */
#include "tools/StreamerWire.h"

#include <openssl/bio.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace streamertest {

namespace {

void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04, while `putLe32` gives 04
// 03 02 01.
void putBe32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }
void putLe32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

bool sslReadExact(SSL* ssl, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    for (size_t got = 0; got < n;) {
        // Any SSL_read result of zero or less ends the read as a failure with no retry, so the
        // caller cannot tell a partial read from none.
        const int r = SSL_read(ssl, p + got, int(n - got));
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool sslWriteAll(SSL* ssl, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    for (size_t sent = 0; sent < n;) {
        const int r = SSL_write(ssl, p + sent, int(n - sent));
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

// Compares only the nine visible characters, so the tenth byte of a received token (normally NUL)
// is ignored.
bool isToken(const char* got, const char* token) { return memcmp(got, token, 9) == 0; }

} // namespace

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The ten-second send and receive timeouts turn a silent peer into a failed call with EAGAIN
    // or EWOULDBLOCK instead of a hang; `closedByPeer` depends on that distinction.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    // Disables Nagle so the small fixed-size tokens and headers go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool Wire::closedByPeer() {
    uint8_t b;
    // A read that fails right away (end of stream, reset) rather than timing out.
    for (int i = 0; i < 100000; ++i) {
        errno = 0;
        if (!read(&b, 1)) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

SocketWire::~SocketWire() {
    if (fd_ >= 0) ::close(fd_);
}

bool SocketWire::read(void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd_, p + got, n - got, 0);
        if (r <= 0) {
            // EINTR is retried. An orderly close (r == 0) clears errno so `closedByPeer` reports
            // it as a close rather than a stale timeout.
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) errno = 0;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

bool SocketWire::write(const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    for (size_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

TlsWire::~TlsWire() {
    // `inner_` is freed before `ssl_` because, until the tunnel switches to the raw socket, its
    // filter BIO points at `ssl_`.
    if (inner_) SSL_free(inner_);
    if (ssl_) SSL_free(ssl_);
    if (innerCtx_) SSL_CTX_free(innerCtx_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TlsWire> TlsWire::connect(int port) {
    std::unique_ptr<TlsWire> w(new TlsWire);
    w->fd_ = connectLoopback(port);
    w->ctx_ = SSL_CTX_new(TLS_client_method());
    // Returning nullptr drops `w`, whose destructor closes whatever socket or context was already
    // made.
    if (w->fd_ < 0 || !w->ctx_) return nullptr;
    SSL_CTX_set_verify(w->ctx_, SSL_VERIFY_NONE, nullptr);
    w->ssl_ = SSL_new(w->ctx_);
    SSL_set_fd(w->ssl_, w->fd_);
    if (SSL_connect(w->ssl_) != 1) return nullptr;
    return w;
}

std::unique_ptr<TlsWire> TlsWire::throughRelay(int relayPort, const std::string& key, bool tunnel,
                                               std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return nullptr;
    };
    std::unique_ptr<TlsWire> w = connect(relayPort);
    if (!w) return fail("no TLS session with the relay");
    const std::string request = "GET /api/zrc_connect.json?zrc_key=" + key + " HTTP/1.0\r\n\r\n";
    if (!sslWriteAll(w->ssl_, request.data(), request.size())) return fail("request not sent");
    std::string head;
    // The reply head is read one byte at a time until the blank line or 4096 bytes, so nothing
    // after the head is taken from the session.
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        char c;
        if (!sslReadExact(w->ssl_, &c, 1)) return fail("no answer from the relay");
        head.push_back(c);
    }
    if (head.compare(0, 12, "HTTP/1.0 200") != 0) return fail("relay refused the client");
    char token[10] = {};
    memcpy(token, tunnel ? "CST:Ready" : "ZRC:Ready", 9);
    // Tokens are ten bytes on the wire: nine characters plus the zeroed tenth byte.
    if (!sslWriteAll(w->ssl_, token, 10)) return fail("ready token not sent");
    for (;;) {
        if (!sslReadExact(w->ssl_, token, 10)) return fail("no ZRS:Ready");
        if (isToken(token, "ZRS:Ready")) break;
        // Any ten-byte token other than "ZRS:Ready" is echoed back unchanged and the wait goes on.
        if (!sslWriteAll(w->ssl_, token, 10)) return fail("heartbeat not echoed");
    }
    char ack[10] = "ZRC:Ackdy";
    if (!sslWriteAll(w->ssl_, ack, 10)) return fail("ack not sent");
    if (!tunnel) return w;

    w->innerCtx_ = SSL_CTX_new(TLS_client_method());
    // The nested session is capped at TLS 1.2 and carried inside the outer session through an SSL
    // filter BIO. BIO_NOCLOSE keeps that filter from freeing `ssl_`.
    SSL_CTX_set_max_proto_version(w->innerCtx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(w->innerCtx_, SSL_VERIFY_NONE, nullptr);
    w->inner_ = SSL_new(w->innerCtx_);
    BIO* filter = BIO_new(BIO_f_ssl());
    BIO_set_ssl(filter, w->ssl_, BIO_NOCLOSE);
    SSL_set_bio(w->inner_, filter, filter);
    if (SSL_connect(w->inner_) != 1) return fail("end-to-end handshake failed");
    // From here the end-to-end session runs on the raw socket.
    BIO* raw = BIO_new_socket(w->fd_, BIO_NOCLOSE);
    // After the handshake the nested session's records go straight to the socket, bypassing the
    // outer session. SSL_set_bio frees the filter BIO, but not `ssl_`.
    SSL_set_bio(w->inner_, raw, raw);
    char csd[10] = "CSD:Ready";
    if (!sslWriteAll(w->inner_, csd, 10) || !sslReadExact(w->inner_, token, 10) || !isToken(token, "SSD:Ready"))
        return fail("no SSD:Ready");
    return w;
}

bool TlsWire::read(void* buf, size_t n) {
    // Clearing errno first means a failed SSL read that sets no errno is seen by `closedByPeer` as
    // a close.
    errno = 0;
    return sslReadExact(inner_ ? inner_ : ssl_, buf, n);
}

bool TlsWire::write(const void* buf, size_t n) { return sslWriteAll(inner_ ? inner_ : ssl_, buf, n); }

std::vector<uint8_t> remoteRequest(const std::string& securityCode, uint32_t features, const std::string& cmdline) {
    // The body is 68 bytes, or 196 bytes when a command line is present, and the four-byte header
    // comes before it. For example, cmdline "ls" gives a 200-byte vector.
    const uint16_t length = cmdline.empty() ? 68 : 196;
    std::vector<uint8_t> r(4 + length, 0);
    putBe16(&r[0], 2);
    putBe16(&r[2], length);
    // The 20-byte SHA-1 of the code fills offsets 4 to 23.
    SHA1(reinterpret_cast<const unsigned char*>(securityCode.data()), securityCode.size(), &r[4]);
    putBe16(&r[24], 1024);
    putBe16(&r[26], 768);
    putBe32(&r[28], features);
    putBe32(&r[32], 0);
    putBe16(&r[36], 3);
    memcpy(&r[40], "test-client", 11);
    // At most 127 bytes are copied to offsets 72 to 198, so the final byte, at 199, stays zero.
    if (!cmdline.empty()) memcpy(&r[72], cmdline.data(), std::min<size_t>(cmdline.size(), 127));
    return r;
}

std::vector<uint8_t> jsonRequest(uint16_t type, const std::string& digestOf, const std::string& json) {
    // 1560 bytes in all. JSON is capped at 1535 bytes at offset 24, ending at 1558, so byte 1559
    // is always zero.
    std::vector<uint8_t> r(4 + 1556, 0);
    putBe16(&r[0], type);
    putBe16(&r[2], 1556);
    SHA1(reinterpret_cast<const unsigned char*>(digestOf.data()), digestOf.size(), &r[4]);
    memcpy(&r[24], json.data(), std::min<size_t>(json.size(), 1535));
    return r;
}

uint32_t Reply::granted() const { return payload.size() >= 28 ? be32(&payload[24]) : 0; }
uint16_t Reply::width() const { return payload.size() >= 40 ? uint16_t(payload[36] << 8 | payload[37]) : 0; }
uint16_t Reply::height() const { return payload.size() >= 40 ? uint16_t(payload[38] << 8 | payload[39]) : 0; }
uint8_t Reply::os() const { return payload.size() >= 4 ? payload[3] : 0; }
uint32_t Reply::version() const {
    if (payload.size() < 36) return 0;
    // Takes only the odd bytes 29, 31, 33 and 35, from most to least significant: values 1, 2, 3
    // and 4 there give 0x01020304.
    return uint32_t(payload[29]) << 24 | uint32_t(payload[31]) << 16 | uint32_t(payload[33]) << 8 | payload[35];
}
std::string Reply::json() const {
    if (payload.size() < 2) return {};
    const auto* start = reinterpret_cast<const char*>(payload.data() + 1);
    // The text starts after the first payload byte and stops at the first NUL or the payload end.
    return std::string(start, strnlen(start, payload.size() - 1));
}

bool exchange(Wire& wire, const std::vector<uint8_t>& request, bool wrapped, Reply& reply) {
    if (wrapped) {
        // The outer length is little-endian: a 1560-byte request (0x0618) gets the header 20 00 18
        // 06.
        const uint8_t outer[4] = {0x20, 0, uint8_t(request.size()), uint8_t(request.size() >> 8)};
        if (!wire.write(outer, 4)) return false;
    }
    if (!wire.write(request.data(), request.size())) return false;
    // The outer reply header is stored in `reply.outer` but not checked here.
    if (wrapped && !wire.read(reply.outer, 4)) return false;
    uint8_t header[4];
    if (!wire.read(header, 4)) return false;
    reply.type = uint16_t(header[0] << 8 | header[1]);
    reply.payload.resize(size_t(header[2] << 8 | header[3]));
    // Lengths over 1616 are rejected before any payload is read, so that payload is left unread on
    // the wire.
    return reply.payload.size() <= 1616 && wire.read(reply.payload.data(), reply.payload.size());
}

bool Channels::sendToken(uint32_t token) {
    uint8_t t[4];
    putLe32(t, token);
    return writeVideo(t, 4);
}

bool Channels::readFrame(std::vector<uint8_t>& payload, uint32_t& timeStamp) {
    uint8_t size[4], ts[4];
    if (!readVideo(size, 4) || !readVideo(ts, 4)) return false;
    const uint32_t n = le32(size);
    // Sizes above 16 MiB (16777216 bytes) are refused before allocating.
    if (n > (16u << 20)) return false;
    timeStamp = le32(ts);
    payload.resize(n);
    return readVideo(payload.data(), n);
}

bool Channels::sendControl(uint32_t type, uint32_t wparam, uint32_t lparam) {
    uint8_t p[12];
    putLe32(p, type);
    putLe32(p + 4, wparam);
    putLe32(p + 8, lparam);
    return writeControl(p, sizeof p);
}

bool Channels::sendCommand(uint16_t type, uint32_t first, uint32_t second, const uint8_t* tail, size_t tailSize) {
    uint8_t m[64] = {};
    // Bytes 0 and 1 stay zero. Type is little-endian at 2, and the tail fills at most 52 bytes at
    // 12, ending exactly at 64.
    m[2] = uint8_t(type), m[3] = uint8_t(type >> 8);
    putLe32(m + 4, first);
    putLe32(m + 8, second);
    if (tail) memcpy(m + 12, tail, std::min<size_t>(tailSize, 52));
    return writeCommand(m, sizeof m);
}

bool Channels::waitCommand(uint16_t type, std::vector<uint8_t>& message) {
    message.assign(64, 0);
    // Non-matching messages are discarded. After 50 misses it fails, and `message` holds the last
    // one read.
    for (int i = 0; i < 50; ++i) {
        if (!readCommand(message.data(), 64)) return false;
        if ((message[2] | message[3] << 8) == type) return true;
    }
    return false;
}

bool DirectChannels::open(int port, bool command, bool data) {
    auto next = [&](std::unique_ptr<SocketWire>& slot, int p) {
        const int fd = connectLoopback(p);
        if (fd >= 0) slot = std::make_unique<SocketWire>(fd);
        return fd >= 0;
    };
    // Sockets are opened in a fixed order, all on port + 1 except audio on port + 2. The first
    // failure returns false, leaving earlier slots filled.
    if (!next(control, port + 1) || !next(video, port + 1)) return false;
    if (command && (!next(commandRead, port + 1) || !next(commandWrite, port + 1))) return false;
    if (data && (!next(dataRead, port + 1) || !next(dataWrite, port + 1))) return false;
    return next(audio, port + 2);
}

bool MuxChannels::read(uint8_t type, void* buf, size_t n) {
    // Each frame header holds a type byte at 0 and a little-endian length at bytes 2 and 3. Frames
    // for other types are queued under their own type, with each frame's size recorded in
    // `sizes_`, until this type has at least n bytes buffered.
    std::vector<uint8_t>& b = buffered_[type];
    while (b.size() < n) {
        uint8_t header[4];
        if (!wire_.read(header, 4)) return false;
        std::vector<uint8_t> payload(size_t(header[2] | header[3] << 8));
        if (!payload.empty() && !wire_.read(payload.data(), payload.size())) return false;
        sizes_[header[0]].push_back(payload.size());
        buffered_[header[0]].insert(buffered_[header[0]].end(), payload.begin(), payload.end());
    }
    memcpy(buf, b.data(), n);
    // Only the n bytes handed out are removed, so the rest stays queued for the next read of this
    // type.
    b.erase(b.begin(), b.begin() + std::ptrdiff_t(n));
    return true;
}

bool MuxChannels::write(uint8_t type, const void* buf, size_t n) {
    std::vector<uint8_t> frame(4 + n);
    frame[0] = type;
    // Byte 1 stays zero, and the length is written little-endian in 16 bits.
    frame[2] = uint8_t(n), frame[3] = uint8_t(n >> 8);
    memcpy(frame.data() + 4, buf, n);
    return wire_.write(frame.data(), frame.size());
}

} // namespace streamertest
