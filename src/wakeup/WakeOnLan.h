#pragma once
// The Wake-on-LAN magic packet and its sender.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace wakeup {

inline constexpr size_t kMagicPacketSize = 102;
using MagicPacket = std::array<uint8_t, kMagicPacketSize>;

// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket magicPacket(const std::array<uint8_t, 6>& mac);

// The address the second group of packets goes to: the /24 directed
// broadcast of the target (a.b.c.255), which reaches a sleeping computer whose
// address the switch has forgotten. Network byte order in and out.
uint32_t secondWakeAddress(uint32_t resolved);

// Sends the magic packet for mac nine times: to the host's IPv4 address,
// then to secondWakeAddress() of it, then to 255.255.255.255, each at port,
// 7 and 9. A MAC that is not 6 bytes, an unknown host or a port outside
// 0..65535 sends nothing and is logged.
void sendWakeOnLan(const QString& host, int port, const QByteArray& mac);

} // namespace wakeup
