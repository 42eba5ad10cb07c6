#pragma once
// How this client is known to the cloud service and to streamers.
//
// The user identifier is 16 random bytes made on first start and kept under
// the preference "uniqueIdentifier" (the desktop this design comes from
// derives one per user account; Linux has no such thing). Mixed with a
// hardware address it gives the client identifier and a second, tagged
// identifier of this machine:
//   SHA-1(mac text + tag + user identifier as hex), first 16 bytes.
// The hardware address is that of the first broadcast interface (or the one
// the "BroadcastInterfaces" preference names first), remembered on first use
// so that plugging in another network card does not make this client a new
// one to the cloud.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace platform {
class Preferences;
}

namespace app {

class ClientIdentity {
public:
    static constexpr const char* kUserIdentifierKey = "uniqueIdentifier";
    // The hardware address the identifiers were first derived from.
    static constexpr const char* kIdentifierMacKey = "IdentifierMACAddress";
    static constexpr const char* kAzrsTag = "AZRS";
    static constexpr const char* kBundleIdentifier = "com.quenlo.fielddesk";
    static constexpr const char* kUserAccount = "fielddesk-client@quenlo.com";
    // The platform code the cloud service and the streamers know this client by.
    static constexpr const char* kDeviceId = "3";

    QByteArray userUUIDData;     // 16 bytes
    QString macText;             // 12 lower-case hex digits, or empty
    QByteArray userSpaceUUIDData;
    QByteArray azrsUUIDData;
    QByteArray streamerUUIDData; // no streamer installs on Linux: always empty

    // Reads or creates the stored values in prefs.
    static ClientIdentity derive(platform::Preferences& prefs);

    // The user identifier: the stored 16 bytes; a stored text that spells a
    // UUID (an older form) is converted to bytes; anything else is replaced
    // by new random bytes. The result is stored as bytes.
    static QByteArray userUUID(platform::Preferences& prefs);
    // The remembered hardware address text, else the current one (then remembered).
    static QString identifierMacText(platform::Preferences& prefs);
    // The hardware address of the first broadcast interface; empty when none.
    static QString currentMacText();
    static QByteArray deriveIdentifier(const QString& macText, const QString& tag, const QByteArray& userUUID);

    // The computer's name: the host name, "Linux" when it is empty, with every
    // double quote removed.
    static QString getHostName();

    // The client information dictionary (all values text).
    static QVariantMap buildClientInfoDict(const QByteArray& clientIdentifier, const QString& appVersion,
                                           const QString& hostName);
};

} // namespace app
