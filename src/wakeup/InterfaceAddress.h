#pragma once
// Queries about the machine's own network interfaces. IPv4 values are in
// network byte order, as the socket calls take them.

#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace wakeup {

using MacAddress = std::array<uint8_t, 6>;

// The preference that names the interfaces to broadcast on (comma-separated).
inline constexpr const char* kBroadcastInterfacesKey = "BroadcastInterfaces";

// Reads the interface's IPv4 address, netmask and broadcast address (each
// only when asked for). 0, or -1 when a query fails or the name is empty,
// longer than 15 bytes or holds a zero byte.
int getInterfaceAddress(const QString& name, uint32_t* addr, uint32_t* netmask, uint32_t* broadcast);

// The interface's 6-byte link-level address; none when there is no such
// interface, it has no 6-byte hardware address, or the list cannot be read.
std::optional<MacAddress> getMacAddress(const QString& name);

// The interfaces broadcasts go out on, in the order to try: the names of the
// "BroadcastInterfaces" preference when it holds any, else the first two
// interfaces that are up, can broadcast, are not loopback and have IPv4.
QStringList broadcastInterfaceNames();

} // namespace wakeup
