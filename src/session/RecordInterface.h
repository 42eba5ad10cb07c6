#pragma once
// One network interface of a remote computer, as the cloud lists it. A record
// keeps these in its interface list; the wake-up code looks for a LAN
// interface (type 0) with a hardware address.
//
// Values the cloud did not send are absent (std::nullopt), which is not the
// same as an empty text the cloud did send.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace session {

class RecordInterface {
public:
    // Interface kind; 0 is an interface that can be woken over the LAN.
    static constexpr int32_t kindLan = 0;

    int32_t type = 0;
    std::optional<QString> address;
    int32_t port = 0;
    std::optional<QByteArray> mac;  // hardware address as sent (no length rule)
    std::optional<QString> key;     // relay key of this interface
    std::optional<QString> fqdn;

    // True for a LAN interface with a non-empty hardware address.
    bool canWakeOverLan() const;

    bool operator==(const RecordInterface&) const = default;
};

} // namespace session
