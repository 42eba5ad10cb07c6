#pragma once
// Everything known about one remote computer (or one group entry of the
// computer list) and how to reach it. The computer list shows records, the
// account agent creates and refreshes them, the connection manager copies one
// into each connection attempt and the session reads address, port, password,
// capability bits and session type from it. RecordArchive stores them.
//
// Absent values: a field the table of defaults calls "absent" is a
// std::optional that is std::nullopt; an empty text is a present value. Fields
// whose default is "" are plain QStrings. `uid` and `mac` are reached through
// accessors because an all-zero value must be stored as absent.
//
// Secrets: `password` (the hash of the security code), `OSPassword`,
// `sharedToken`, `sharedCredential`, `personalCode`, `xPasscode` and
// `rmmSessionPwd` must never reach a log line.

#include "session/RecordInterface.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

namespace session {

// The record's data. Kept apart from the two UI-side members of
// ConnectionRecord (the row view and the search text) so that copying and
// comparing "everything else" cannot forget a field added later.
struct ConnectionRecordFields {
    static constexpr int32_t defaultPort = 6783;
    static constexpr int uidLength = 16;
    static constexpr int macLength = 6;

    QString name;
    QString address;
    QString password;  // 40 lower-case hex digits of the SHA-1 of the security code
    QString cmdline;
    int32_t port = defaultPort;
    int32_t videoport = 0;
    int32_t audioport = 0;
    int32_t resolution = 2;  // 0 800x600, 1 1024x768, 2 native, 3 best fit
    int32_t probe_status = 0;
    int32_t dev_type = 65535;  // 120: reached through the relay
    bool zqm_tester = false;
    bool discovered = false;
    bool online = false;

protected:
    std::optional<QByteArray> uid_;  // 16 bytes, never all zero

public:
    uint32_t sid = 0;
    uint16_t type = 5;  // 2 Android, 3 Mac, 5 Windows, 9 phone or tablet
    uint32_t oem = 0;
    uint8_t enc = 0;
    uint8_t pw_require = 0;  // bit 3: OS account required, bit 4: personal code required
    QList<RecordInterface> interfaces;

protected:
    std::optional<QByteArray> mac_;  // 6 bytes, never all zero

public:
    std::optional<QString> key;
    QString googlejid;
    bool jingle_model = false;
    bool jingle_status = false;
    bool upnp = true;
    bool xmppSupport = true;
    uint8_t capability = 0;  // bit 0: the streamer accepts TLS on the LAN
    uint32_t wanIP = 0;
    uint16_t wanAuthPort = 0;
    uint16_t wanVideoPort = 0;
    uint16_t wanAudioPort = 0;
    bool toDelete = false;
    int32_t cloudServerType = 2;  // 1 group entry, 2 computer
    uint32_t flagAddressTypes = 0;
    std::optional<QVariantList> localAddresses;
    QString uuid;
    std::optional<QString> groupKey;
    int32_t RDPType = -1;  // -1 not a remote-desktop entry, 0 virtual desktop
    int32_t relay_status = -791;  // 0 or -788: the relay reaches the computer
    std::optional<QString> ISCTStatusLink;
    bool ISCTWakeable = false;
    bool isShared = false;
    std::optional<QString> sharedOwnerQNID;
    std::optional<QString> sharedToken;
    std::optional<QString> sharedTokenStatus;
    std::optional<QString> sharedCredential;
    std::optional<QString> xPasscode;
    std::optional<QString> tagIDs;
    std::optional<QString> zrs_ver;  // "a.b.c.d"
    std::optional<QString> OSAccount;
    std::optional<QString> OSDomain;
    std::optional<QByteArray> OSPassword;  // enciphered; see setOSPasswordWithString
    std::optional<QString> personalCode;
    int32_t videoQuality = 0;
    int32_t sharedCategory = 3;  // 8 or 10 Ruxa support session, 9 remote management
    bool OSDomainExpanded = false;
    bool connected = false;
    std::optional<QString> publicIP;
    std::optional<QString> rmmSessionPwd;
    std::optional<QVariantMap> extraInfo;
    uint64_t backendCapability = 0;
    std::optional<QVariantList> domainNames;
    int32_t sessionType = 0;  // 0 remote control, 1 chat, 2 file transfer, 3 command prompt
    int32_t accessPermission = 1;
    std::optional<QString> hostName;

    bool operator==(const ConnectionRecordFields&) const = default;
};

class ConnectionRecord : public ConnectionRecordFields {
public:
    // The fields the full initialiser takes, with the defaults of a fresh
    // record; meant for designated initialisers:
    //   ConnectionRecord::initWithName({.name = "Office", .address = "10.0.0.2"})
    struct InitFields {
        QString name;
        QString address;
        QString password;
        QString cmdline;
        int32_t port = defaultPort;
        int32_t resolution = 2;
        int32_t dev_type = 65535;
        bool discovered = false;
        std::optional<QByteArray> mac;
        std::optional<QByteArray> uid;
        QString googlejid;
        bool jingle_model = false;
        bool jingle_status = false;
        bool xmppSupport = true;
        bool upnp = true;
        uint32_t sid = 0;
        int32_t cloudServerType = 2;
        std::shared_ptr<QObject> viewList;
        bool isShared = false;
        std::optional<QString> sharedOwnerQNID;
        std::optional<QString> sharedToken;
        std::optional<QString> sharedTokenStatus;
        std::optional<QString> sharedCredential;
        std::optional<QString> xPasscode;
        std::optional<QString> tagIDs;
        std::optional<QString> zrs_ver;
        std::optional<QString> OSAccount;
        std::optional<QString> OSDomain;
        std::optional<QByteArray> OSPassword;
        std::optional<QString> personalCode;
        int32_t videoQuality = 0;
        int32_t sharedCategory = 3;
        bool OSDomainExpanded = false;
        bool connected = false;
        std::optional<QString> publicIP;
        std::optional<QString> rmmSessionPwd;
        std::optional<QVariantMap> extraInfo;
        uint64_t backendCapability = 0;
        std::optional<QVariantList> domainNames;
        int32_t sessionType = 0;
        int32_t accessPermission = 1;
        std::optional<QString> hostName;
    };

    // `init`: every field at its default. The row view stays empty until the
    // computer list attaches one.
    ConnectionRecord() = default;
    static ConnectionRecord initWithName(const InitFields& fields);

    // The row of this record in the computer list. Shared, not archived; the
    // list fills it and the session code never looks inside.
    std::shared_ptr<QObject> viewList;
    // What the list search matches; neither archived nor copied.
    std::optional<QString> searchText;

    const std::optional<QByteArray>& uid() const { return uid_; }
    const std::optional<QByteArray>& mac() const { return mac_; }
    // All zero or absent -> absent. A value of another length is refused with
    // a log line and leaves the field absent.
    void setUid(const std::optional<QByteArray>& value);
    void setMac(const std::optional<QByteArray>& value);

    // Every field of other except searchText and zqm_tester; the row view
    // only when doViewList is set.
    void updateWithRecord(const ConnectionRecord& other, bool doViewList = true);
    // The same fields and always the row view.
    void updateWithRecordForSavePreference(const ConnectionRecord& other);
    // Only what the cloud refresh owns (the shared credential and token
    // status only when this record is shared).
    void updateWithRecordForBackendFields(const ConnectionRecord& other);
    // A copy for another owner: everything but searchText.
    ConnectionRecord copy() const;

    // Equal data: every field except the row view and the search text.
    bool operator==(const ConnectionRecord& other) const;

    bool validate() const;
    void fixPort();
    QString ConnectInfo() const;

    // The operating-system password, deciphered; "" when absent or unreadable.
    QString getOSPasswordString() const;
    // Enciphers and stores it; an empty text stores the encipherment of zero
    // bytes. Leaves OSPassword absent when the cipher fails.
    void setOSPasswordWithString(const QString& text);

    bool wakeupSupported() const;
    bool isGroup() const { return cloudServerType == 1; }
    bool isVirtualDesktop() const { return isGroup() && RDPType == 0; }
    int getSortType() const;
    int getNetworkDeviceType() const;
    bool isRuxaSession() const { return sharedCategory == 8 || sharedCategory == 10; }
    bool isRMMSession() const { return sharedCategory == 9; }
    // List icon names: "pc_win", "pc_mac", "pc_mobile", "android_icon" or
    // "pc" for the operating system, with "(on)" while somebody is connected,
    // plain when online and "(off)" otherwise; the mini icon is "mini_" + that.
    QString getImageName() const;
    QString getMiniImageName() const;
};

} // namespace session
