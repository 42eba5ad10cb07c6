/*
 * The constructor binds port 0 on loopback and reads the assigned port back. Only then does it
 * start the serving thread; on any failure port_ stays 0 and no thread runs. run() accepts one
 * client at a time and echoes it until the peer closes, a send fails, or the destructor sets stop_
 * before joining.
 */
#include "support/peers/EchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeers {

EchoServer::EchoServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void EchoServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms poll timeouts bound how long the destructor waits for the thread to see
        // stop_.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        char buf[16384];
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            ssize_t sent = 0;
            while (sent < n) {
                const ssize_t w = ::send(fd, buf + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += w;
            }
            // A short send leaves the echo incomplete, so the connection is closed and the next
            // one accepted.
            if (sent < n) break;
        }
        ::close(fd);
    }
}

} // namespace testpeers
