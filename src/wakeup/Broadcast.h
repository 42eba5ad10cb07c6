#pragma once
// UDP broadcasts on the local network (the offline probe of the computer list).

#include <cstddef>
#include <cstdint>

namespace wakeup {

// An IPv4 UDP socket allowed to broadcast, bound to any local address and
// port (0 for any port); -1 on failure.
int getBoundBroadcastSocket(int port);

// Sends the bytes to the broadcast address of the first broadcast interface
// (broadcastInterfaceNames()) that has one, at port. True when every byte
// went out; failures are logged.
bool sendBroadcastMessage(int sock, int port, const void* bytes, size_t length);

} // namespace wakeup
