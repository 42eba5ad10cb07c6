#pragma once
// A listening TCP socket on 127.0.0.1.

#include <atomic>

namespace streamer {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // port 0 takes a free port; false when the port cannot be had.
    bool listen(int port);
    int port() const { return port_; }
    // A connected socket with TCP no-delay, or -1 when none came within
    // waitMs or stop turned true.
    int accept(const std::atomic<bool>& stop, int waitMs);
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace streamer
