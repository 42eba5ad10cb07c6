#pragma once
// The machine's network interfaces as the cloud service wants them listed
// when the client registers: at most three, each a map with "name", "ip"
// (dotted IPv4), "macAddr" (12 lower-case hex digits, empty when the
// interface has none) and, when the medium is known, "deviceType" ("WLAN" or
// "LAN").

#include <QVariantList>

#include <mutex>

namespace wakeup {

class networkInterfaces {
public:
    static networkInterfaces& sharedInstance();

    // Lists the interfaces afresh into networks and returns a copy of it.
    QVariantList getNetworkInterfaces();
    QVariantList networks() const;

    // The medium of an interface: the sysfs folder of the interface (tests
    // pass their own) holds "wireless" for WLAN and "type" 1 for Ethernet.
    enum class Medium { Unknown, Wireless, Ethernet, Other };
    static Medium mediumOf(const QString& sysClassNetDir);

    networkInterfaces(const networkInterfaces&) = delete;
    networkInterfaces& operator=(const networkInterfaces&) = delete;

private:
    networkInterfaces() = default;

    mutable std::mutex mutex_;
    QVariantList networks_;
};

} // namespace wakeup
