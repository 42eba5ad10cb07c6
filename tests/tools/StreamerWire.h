#pragma once
// The client's end of the streamer's wire, written for the tests from the
// protocol alone: loopback sockets, TLS (also tunnelled through the relay),
// handshake requests, the multiplexer's frames, video frames and tokens.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace streamertest {

constexpr uint32_t kTokenNext = 0x12340000;
constexpr uint32_t kTokenStart = 0x12340001;
constexpr uint32_t kTokenKeyFrame = 0x12340011;
constexpr uint32_t kTokenScreenNext = 0x12340022;
constexpr uint32_t kDirectFeatures = 0x00000136;
constexpr uint32_t kCloudFeatures = 0x00222336;

// A connected socket to 127.0.0.1:port with 10-second send and receive limits, or -1.
int connectLoopback(int port);

// A byte stream to the streamer: a socket or a TLS session.
class Wire {
public:
    virtual ~Wire() = default;
    virtual bool read(void* buf, size_t n) = 0;
    virtual bool write(const void* buf, size_t n) = 0;
    // True when the peer closed or reset the stream (no data within 10 s is not a close).
    bool closedByPeer();
};

class SocketWire : public Wire {
public:
    explicit SocketWire(int fd) : fd_(fd) {}
    ~SocketWire() override;
    bool read(void* buf, size_t n) override;
    bool write(const void* buf, size_t n) override;
    int fd() const { return fd_; }

private:
    int fd_;
};

class TlsWire : public Wire {
public:
    ~TlsWire() override;
    // TLS straight to the streamer (no certificate check: a test peer).
    static std::unique_ptr<TlsWire> connect(int port);
    // The relay's client side: TLS to the relay, the key request, the
    // ready tokens; with tunnel, the end-to-end TLS 1.2 session with the
    // streamer inside it, then on the raw socket, and "CSD:Ready"/"SSD:Ready".
    static std::unique_ptr<TlsWire> throughRelay(int relayPort, const std::string& key, bool tunnel,
                                                 std::string* error);
    bool read(void* buf, size_t n) override;
    bool write(const void* buf, size_t n) override;

private:
    TlsWire() = default;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL_CTX* innerCtx_ = nullptr;
    SSL* inner_ = nullptr;
};

// A remote-control request: 72 bytes, or 200 with a command line.
std::vector<uint8_t> remoteRequest(const std::string& securityCode, uint32_t features,
                                   const std::string& cmdline = std::string());
// A JSON-carrying request (chat 27, file 29, command-prompt 31, command 25).
std::vector<uint8_t> jsonRequest(uint16_t type, const std::string& digestOf, const std::string& json);

struct Reply {
    uint16_t type = 0;
    std::vector<uint8_t> payload;
    uint8_t outer[4] = {};
    uint8_t status() const { return payload.empty() ? 0xFF : payload[0]; }
    uint32_t granted() const;
    uint16_t width() const;
    uint16_t height() const;
    uint8_t os() const;
    uint32_t version() const;  // one byte per part
    std::string json() const;  // JSON replies: from offset 5 to the first zero
};

// Sends request (inside the outer header when wrapped) and reads the reply.
bool exchange(Wire& wire, const std::vector<uint8_t>& request, bool wrapped, Reply& reply);

// The session channels as the client sees them, over direct sockets or the
// multiplexer; every read is exact.
class Channels {
public:
    virtual ~Channels() = default;
    virtual bool readVideo(void* buf, size_t n) = 0;
    virtual bool readCommand(void* buf, size_t n) = 0;
    virtual bool readAudio(void* buf, size_t n) = 0;
    virtual bool writeVideo(const void* buf, size_t n) = 0;
    virtual bool writeControl(const void* buf, size_t n) = 0;
    virtual bool writeCommand(const void* buf, size_t n) = 0;
    virtual bool writeData(const void* buf, size_t n) = 0;

    bool sendToken(uint32_t token);
    // One frame: size, time stamp, payload (at most 16 MiB).
    bool readFrame(std::vector<uint8_t>& payload, uint32_t& timeStamp);
    bool sendControl(uint32_t type, uint32_t wparam, uint32_t lparam);
    bool sendCommand(uint16_t type, uint32_t first, uint32_t second, const uint8_t* tail = nullptr, size_t tailSize = 0);
    // The next command message of this type, skipping others (at most 50).
    bool waitCommand(uint16_t type, std::vector<uint8_t>& message);
};

// Control, video, command read and write, data read and write on P+1, audio on P+2.
class DirectChannels : public Channels {
public:
    // Connects in the client's order; false when a connect fails.
    bool open(int port, bool command = true, bool data = true);
    bool readVideo(void* buf, size_t n) override { return video->read(buf, n); }
    bool readCommand(void* buf, size_t n) override { return commandRead->read(buf, n); }
    bool readAudio(void* buf, size_t n) override { return audio->read(buf, n); }
    bool writeVideo(const void* buf, size_t n) override { return video->write(buf, n); }
    bool writeControl(const void* buf, size_t n) override { return control->write(buf, n); }
    bool writeCommand(const void* buf, size_t n) override { return commandWrite->write(buf, n); }
    bool writeData(const void* buf, size_t n) override { return dataWrite->write(buf, n); }

    std::unique_ptr<SocketWire> control, video, commandRead, commandWrite, dataRead, dataWrite, audio;
};

// The channels multiplexed on one wire: [type, 0, length LE16, payload] frames.
class MuxChannels : public Channels {
public:
    explicit MuxChannels(Wire& wire) : wire_(wire) {}
    bool readVideo(void* buf, size_t n) override { return read(34, buf, n); }
    bool readCommand(void* buf, size_t n) override { return read(38, buf, n); }
    bool readAudio(void* buf, size_t n) override { return read(36, buf, n); }
    bool writeVideo(const void* buf, size_t n) override { return write(34, buf, n); }
    bool writeControl(const void* buf, size_t n) override { return write(33, buf, n); }
    bool writeCommand(const void* buf, size_t n) override { return write(37, buf, n); }
    bool writeData(const void* buf, size_t n) override { return write(39, buf, n); }

    bool read(uint8_t type, void* buf, size_t n);
    bool write(uint8_t type, const void* buf, size_t n);
    // Payload sizes of the frames of a type seen so far, in order.
    const std::vector<size_t>& frameSizes(uint8_t type) const { return sizes_[type]; }

private:
    Wire& wire_;
    std::vector<uint8_t> buffered_[256];
    std::vector<size_t> sizes_[256];
};

} // namespace streamertest
