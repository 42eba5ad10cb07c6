/*
 * Lists up to three non-loopback interfaces that have an IPv4 address, as maps, and keeps the last
 * list in a shared instance. getNetworkInterfaces walks if_nameindex and filters on the
 * SIOCGIFFLAGS flags and getInterfaceAddress. It classifies each interface through mediumOf on its
 * sysfs folder and then fills the entry's fields. The result replaces networks_ under mutex_, the
 * same lock networks() reads under.
 */
#include "wakeup/networkInterfaces.h"

#include "diagnostics/ConnectionLog.h"
#include "wakeup/InterfaceAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wakeup {

namespace {

constexpr int kMaxListed = 3;
constexpr const char* kSysClassNet = "/sys/class/net/";

void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

QString dotted(uint32_t addr) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = addr;
    // A failed conversion yields an empty string.
    return ::inet_ntop(AF_INET, &in, text, sizeof text) ? QString::fromLatin1(text) : QString();
}

} // namespace

networkInterfaces& networkInterfaces::sharedInstance() {
    // A function-local static, created once on first use even when several threads call at the
    // same time.
    static networkInterfaces instance;
    return instance;
}

QVariantList networkInterfaces::networks() const {
    std::lock_guard lock(mutex_);
    return networks_;
}

networkInterfaces::Medium networkInterfaces::mediumOf(const QString& sysClassNetDir) {
    const QDir dir(sysClassNetDir);
    if (!dir.exists()) return Medium::Unknown;
    // Either entry marks the interface wireless before the type file is read.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("wireless")))
        || QFileInfo::exists(dir.filePath(QStringLiteral("phy80211"))))
        return Medium::Wireless;
    QFile type(dir.filePath(QStringLiteral("type")));
    if (!type.open(QIODevice::ReadOnly)) return Medium::Unknown;
    bool ok = false;
    // At most 32 bytes are read and trimmed. ARPHRD_ETHER is 1, so "1\n" gives Ethernet and any
    // other number gives Other.
    const int value = QString::fromLatin1(type.read(32)).trimmed().toInt(&ok);
    if (!ok) return Medium::Unknown;
    return value == ARPHRD_ETHER ? Medium::Ethernet : Medium::Other;
}

QVariantList networkInterfaces::getNetworkInterfaces() {
    QVariantList found;
    // For the flag queries; the address queries open their own.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct if_nameindex* names = ::if_nameindex();
        if (!names) {
            logLine(QStringLiteral("networkInterface: if_nameindex error"));
        } else {
            int withAddress = 0;
            // The list ends at an entry with index 0; a null name also stops the walk.
            for (const struct if_nameindex* it = names; it->if_index != 0 && it->if_name; ++it) {
                const QString name = QString::fromUtf8(it->if_name);
                const unsigned flags = [&] {
                    ifreq ifr{};
                    std::strncpy(ifr.ifr_name, it->if_name, IFNAMSIZ - 1);
                    // A failed flag query gives 0 flags, so the interface is not taken for
                    // loopback.
                    return ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? static_cast<unsigned>(ifr.ifr_flags) : 0u;
                }();
                if (flags & IFF_LOOPBACK) continue;
                uint32_t addr = 0;
                if (getInterfaceAddress(name, &addr, nullptr, nullptr) != 0) continue;
                // Counted before the medium is known, so an interface of another medium uses up
                // one of the three places without being listed. The fourth interface with an
                // address ends the walk.
                if (++withAddress > kMaxListed) break;

                QVariantMap entry;
                switch (mediumOf(QString::fromLatin1(kSysClassNet) + name)) {
                case Medium::Wireless: entry.insert(QStringLiteral("deviceType"), QStringLiteral("WLAN")); break;
                case Medium::Ethernet: entry.insert(QStringLiteral("deviceType"), QStringLiteral("LAN")); break;
                case Medium::Other: continue;  // still counted toward the three
                // With an unknown medium the entry is listed without deviceType.
                case Medium::Unknown: break;
                }
                const auto mac = getMacAddress(name);
                entry.insert(QStringLiteral("ip"), dotted(addr));
                entry.insert(QStringLiteral("macAddr"),
                             mac ? QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(mac->data()),
                                                                  static_cast<qsizetype>(mac->size()))
                                                           .toHex())
                                 : QString());
                entry.insert(QStringLiteral("name"), name);
                found.append(entry);
            }
            ::if_freenameindex(names);
        }
        // A failed close is only logged.
        if (::close(fd) != 0) logLine(QStringLiteral("networkInterface: close fd error"));
    }
    // Replaced even when the socket could not be opened, which leaves an empty list.
    std::lock_guard lock(mutex_);
    networks_ = found;
    return networks_;
}

} // namespace wakeup
