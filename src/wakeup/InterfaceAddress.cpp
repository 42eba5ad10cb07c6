/*
 * Reads the IPv4 settings and the hardware address of a named interface, and picks the interfaces
 * that broadcasts use. Every name passes usableName before it reaches ioctl or if_nametoindex.
 * getInterfaceAddress issues one ioctl per requested value on a short-lived socket. getMacAddress
 * matches the packet-family entries of getifaddrs by interface index. broadcastInterfaceNames
 * prefers the preference list over the detected interfaces.
 */
#include "wakeup/InterfaceAddress.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"

#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wakeup {

namespace {

// Caps the number of interfaces picked when the preference names none.
constexpr int kDefaultBroadcastInterfaces = 2;

// ifr_name holds at most IFNAMSIZ-1 bytes and ends at the first zero: a name
// that is longer or has a zero inside would silently become another
// interface's name.
bool usableName(const QByteArray& raw) {
    return !raw.isEmpty() && raw.size() < IFNAMSIZ && !raw.contains('\0');
}

uint32_t inAddrOf(const sockaddr& sa) {
    sockaddr_in sin{};
    // Copied rather than cast, so the generic sockaddr is read as a sockaddr_in without an
    // aliasing cast.
    std::memcpy(&sin, &sa, sizeof sin);
    return sin.sin_addr.s_addr;
}

} // namespace

int getInterfaceAddress(const QString& name, uint32_t* addr, uint32_t* netmask, uint32_t* broadcast) {
    const QByteArray raw = name.toUtf8();
    if (!usableName(raw)) return -1;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct Query {
        unsigned long request;
        uint32_t* out;
    };
    // Outputs are filled in this order; when a later query fails, -1 is returned but the earlier
    // outputs are already written. With no output requested, only the name and the socket are
    // checked.
    const Query queries[] = {{SIOCGIFADDR, addr}, {SIOCGIFNETMASK, netmask}, {SIOCGIFBRDADDR, broadcast}};
    for (const Query& q : queries) {
        if (!q.out) continue;
        ifreq ifr{};
        // ifr is zeroed and the name is shorter than IFNAMSIZ, so the copy stays zero-terminated.
        std::memcpy(ifr.ifr_name, raw.constData(), static_cast<size_t>(raw.size()));
        ifr.ifr_addr.sa_family = AF_INET;
        if (::ioctl(fd, q.request, &ifr) != 0) {
            ::close(fd);
            return -1;
        }
        // The three queries answer in different members of one union.
        const sockaddr& sa = q.request == SIOCGIFADDR      ? ifr.ifr_addr
                             : q.request == SIOCGIFNETMASK ? ifr.ifr_netmask
                                                           : ifr.ifr_broadaddr;
        *q.out = inAddrOf(sa);
    }
    ::close(fd);
    return 0;
}

std::optional<MacAddress> getMacAddress(const QString& name) {
    const QByteArray raw = name.toUtf8();
    if (!usableName(raw)) return std::nullopt;
    // 0 means there is no interface of that name.
    const unsigned index = ::if_nametoindex(raw.constData());
    if (index == 0) return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<MacAddress> found;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll ll{};
        std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
        // Only an entry with the same index and a 6-byte address counts; the first such entry
        // wins.
        if (static_cast<unsigned>(ll.sll_ifindex) != index || ll.sll_halen != 6) continue;
        MacAddress mac{};
        std::memcpy(mac.data(), ll.sll_addr, mac.size());
        found = mac;
        break;
    }
    ::freeifaddrs(list);
    return found;
}

QStringList broadcastInterfaceNames() {
    QStringList names;
    const QString configured =
        platform::Preferences::shared().stringValue(QString::fromLatin1(kBroadcastInterfacesKey));
    // Pieces are trimmed and kept once, in order: " eth0, ,wlan0,eth0" gives eth0 and wlan0.
    // Configured names are not checked against the machine.
    for (const QString& part : configured.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty() && !names.contains(trimmed)) names << trimmed;
    }
    if (!names.isEmpty()) return names;

    ifaddrs* list = nullptr;
    // When the list cannot be read, no names are returned.
    if (::getifaddrs(&list) != 0) return names;
    for (const ifaddrs* ifa = list; ifa && names.size() < kDefaultBroadcastInterfaces; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = ifa->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
        const QString name = QString::fromUtf8(ifa->ifa_name);
        // An interface with several IPv4 entries appears only once.
        if (!names.contains(name)) names << name;
    }
    ::freeifaddrs(list);
    return names;
}

} // namespace wakeup
