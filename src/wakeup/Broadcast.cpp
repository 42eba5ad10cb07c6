/*
 * Opens UDP sockets that may broadcast, and sends one datagram to the broadcast address of the
 * first listed interface that reports one. getBoundBroadcastSocket returns a descriptor that the
 * caller owns and passes to sendBroadcastMessage. The interfaces are queried afresh on every send,
 * and failed sends are logged through logLine.
 */
#include "wakeup/Broadcast.h"

#include "diagnostics/ConnectionLog.h"
#include "wakeup/InterfaceAddress.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wakeup {

namespace {

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

} // namespace

int getBoundBroadcastSocket(int port) {
    // Port 0 is accepted here and lets the system choose the port; the send path takes only
    // 1..65535.
    if (port < 0 || port > 65535) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendBroadcastMessage(int sock, int port, const void* bytes, size_t length) {
    // A null buffer is allowed only with length 0, which sends an empty datagram.
    if (sock < 0 || port < 1 || port > 65535 || (!bytes && length > 0)) return false;

    uint32_t broadcast = 0;
    bool found = false;
    for (const QString& name : broadcastInterfaceNames()) {
        // 0.0.0.0 is what an address without a broadcast address reports.
        if (getInterfaceAddress(name, nullptr, nullptr, &broadcast) == 0 && broadcast != 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        logLine(QStringLiteral("Broadcast address get error"));
        return false;
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = broadcast;
    to.sin_port = htons(static_cast<uint16_t>(port));
    const ssize_t sent = ::sendto(sock, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // errno is taken straight after sendto, before logging can change it; a short send logs 0.
    const int err = sent < 0 ? errno : 0;
    if (sent < 0 || static_cast<size_t>(sent) < length) {
        logLine(QStringLiteral("Broadcast send error:%1").arg(err));
        return false;
    }
    return true;
}

} // namespace wakeup
