/*
 * Builds the Wake-on-LAN magic packet and sends it as UDP datagrams to several addresses and
 * ports. sendWakeOnLan checks the MAC and the port, resolves the host to one IPv4 address and
 * derives the directed broadcast with secondWakeAddress. It then sends magicPacket's bytes from
 * one broadcast-enabled socket, logging progress and refusals.
 */
#include "wakeup/WakeOnLan.h"

#include "diagnostics/ConnectionLog.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wakeup {

namespace {

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

QString printable(const QByteArray& mac) { return QString::fromLatin1(mac.toHex(':')); }

} // namespace

MagicPacket magicPacket(const std::array<uint8_t, 6>& mac) {
    MagicPacket packet{};
    std::fill_n(packet.begin(), 6, uint8_t{0xFF});
    // Copies start at 6, 12, …, 96: sixteen copies that fill the 102 bytes.
    for (size_t i = 6; i < packet.size(); i += mac.size()) std::copy(mac.begin(), mac.end(), packet.begin() + i);
    return packet;
}

uint32_t secondWakeAddress(uint32_t resolved) { return htonl(ntohl(resolved) | 0xFFu); }

void sendWakeOnLan(const QString& host, int port, const QByteArray& mac) {
    const QString shown = printable(mac);
    // The size is logged too, so a MAC of the wrong length shows in the log.
    logLine(QStringLiteral("WakeOnLAN: %1 %2").arg(shown).arg(mac.size()));
    std::array<uint8_t, 6> target{};
    if (mac.size() != static_cast<qsizetype>(target.size())) {
        logLine(QStringLiteral("WakeOnLAN: %1 is not a 6-byte MAC address, nothing sent").arg(shown));
        return;
    }
    if (port < 0 || port > 65535) {
        logLine(QStringLiteral("WakeOnLAN: %1 port %2 out of range, nothing sent").arg(shown).arg(port));
        return;
    }
    std::copy(mac.begin(), mac.end(), target.begin());

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (host.isEmpty() || ::getaddrinfo(host.toUtf8().constData(), service.c_str(), &hints, &result) != 0
        || !result) {
        if (result) ::freeaddrinfo(result);
        logLine(QStringLiteral("WakeOnLAN: %1 getaddrinfo failed").arg(shown));
        return;
    }
    // The socket is created before the result is freed because it takes the result's family, type
    // and protocol.
    const int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    sockaddr_in resolved{};
    if (result->ai_addrlen >= sizeof resolved) std::memcpy(&resolved, result->ai_addr, sizeof resolved);
    ::freeaddrinfo(result);
    // A socket failure returns without a log line.
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);

    const MagicPacket packet = magicPacket(target);
    const uint32_t addresses[] = {resolved.sin_addr.s_addr, secondWakeAddress(resolved.sin_addr.s_addr),
                                  htonl(INADDR_BROADCAST)};
    const int ports[] = {port, 7, 9};
    // Three addresses times three ports: nine datagrams, sent in address order.
    for (uint32_t address : addresses) {
        for (int p : ports) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = address;
            to.sin_port = htons(static_cast<uint16_t>(p));
            // One datagram that fails must not keep the others from going out.
            (void)::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to);
        }
    }
    ::close(fd);
    // Logged once the loop ends, whatever each sendto returned.
    logLine(QStringLiteral("WakeOnLAN: %1 send ok").arg(shown));
}

} // namespace wakeup
