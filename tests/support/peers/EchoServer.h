#pragma once
// A plain TCP echo server on 127.0.0.1 in a thread of the test: connections
// are served one after the other, every byte is sent back.

#include <atomic>
#include <thread>

namespace testpeers {

class EchoServer {
public:
    EchoServer();   // listening when port() > 0
    ~EchoServer();  // stops and joins
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return port_; }
    int connectionsSeen() const { return connections_.load(); }

private:
    void run();
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace testpeers
