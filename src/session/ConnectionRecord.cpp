/*
 * Builds, copies, compares and checks connection records, and derives from them the connect text,
 * icon names and the sort and device codes. Identifiers pass through checkedId, so a record never
 * holds an all-zero or wrong-length uid or mac. The update methods copy the data part through the
 * ConnectionRecordFields base, so each method follows its own rule for the row view and the search
 * text. The OS password is stored only enciphered and is deciphered on request.
 */
#include "session/ConnectionRecord.h"

#include "platform/PlatformLog.h"
#include "platform/SharedExtensions.h"
#include "transport/CryptoHelpers.h"

#include <algorithm>

namespace session {

namespace {

// An empty array also counts as all zero, because std::all_of is true over no elements. So an
// empty uid or mac is stored as absent.
bool allZero(const QByteArray& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Absent for absent or all-zero values; a wrong length is a caller's or a
// peer's fault that must not turn into a wrong identity, so it is dropped too.
std::optional<QByteArray> checkedId(const std::optional<QByteArray>& value, int length,
                                    const char* field, const QString& recordName) {
    if (!value || allZero(*value)) return std::nullopt;
    if (value->size() != length) {
        platform::log(QString("ConnectionRecord \"%1\": ignoring a %2 of %3 bytes (expected %4)")
                          .arg(recordName, QLatin1String(field))
                          .arg(value->size())
                          .arg(length));
        return std::nullopt;
    }
    return value;
}

} // namespace

// Copies the init fields one by one. mac and uid go through their setters so the zero and length
// checks apply, for example 16 zero bytes or an 8-byte uid end up absent. Fields not listed keep
// the defaults of a fresh record.
ConnectionRecord ConnectionRecord::initWithName(const InitFields& f) {
    ConnectionRecord r;
    r.name = f.name;
    r.address = f.address;
    r.password = f.password;
    r.cmdline = f.cmdline;
    r.port = f.port;
    r.resolution = f.resolution;
    r.dev_type = f.dev_type;
    r.discovered = f.discovered;
    r.setMac(f.mac);
    r.setUid(f.uid);
    r.googlejid = f.googlejid;
    r.jingle_model = f.jingle_model;
    r.jingle_status = f.jingle_status;
    r.xmppSupport = f.xmppSupport;
    r.upnp = f.upnp;
    r.sid = f.sid;
    r.cloudServerType = f.cloudServerType;
    r.viewList = f.viewList;
    r.isShared = f.isShared;
    r.sharedOwnerQNID = f.sharedOwnerQNID;
    r.sharedToken = f.sharedToken;
    r.sharedTokenStatus = f.sharedTokenStatus;
    r.sharedCredential = f.sharedCredential;
    r.xPasscode = f.xPasscode;
    r.tagIDs = f.tagIDs;
    r.zrs_ver = f.zrs_ver;
    r.OSAccount = f.OSAccount;
    r.OSDomain = f.OSDomain;
    r.OSPassword = f.OSPassword;
    r.personalCode = f.personalCode;
    r.videoQuality = f.videoQuality;
    r.sharedCategory = f.sharedCategory;
    r.OSDomainExpanded = f.OSDomainExpanded;
    r.connected = f.connected;
    r.publicIP = f.publicIP;
    r.rmmSessionPwd = f.rmmSessionPwd;
    r.extraInfo = f.extraInfo;
    r.backendCapability = f.backendCapability;
    r.domainNames = f.domainNames;
    r.sessionType = f.sessionType;
    r.accessPermission = f.accessPermission;
    r.hostName = f.hostName;
    return r;
}

void ConnectionRecord::setUid(const std::optional<QByteArray>& value) {
    uid_ = checkedId(value, uidLength, "uid", name);
}

void ConnectionRecord::setMac(const std::optional<QByteArray>& value) {
    mac_ = checkedId(value, macLength, "mac", name);
}

// Assigning through the base copies every data field, uid_ and mac_ included, but never viewList
// or searchText. zqm_tester is saved first and put back because that assignment would overwrite
// it. A self-update returns at once.
void ConnectionRecord::updateWithRecord(const ConnectionRecord& other, bool doViewList) {
    if (&other == this) return;
    const bool keepTester = zqm_tester;
    static_cast<ConnectionRecordFields&>(*this) = other;
    zqm_tester = keepTester;
    if (doViewList) viewList = other.viewList;
}

void ConnectionRecord::updateWithRecordForSavePreference(const ConnectionRecord& other) {
    updateWithRecord(other, true);
}

// uid_ is taken as stored, without setUid, since the other record's value already passed the same
// checks. The shared credential and token status are copied only when this record, not the other,
// is shared.
void ConnectionRecord::updateWithRecordForBackendFields(const ConnectionRecord& other) {
    if (&other == this) return;
    name = other.name;
    uid_ = other.uid_;
    type = other.type;
    pw_require = other.pw_require;
    online = other.online;
    sharedOwnerQNID = other.sharedOwnerQNID;
    sharedToken = other.sharedToken;
    tagIDs = other.tagIDs;
    zrs_ver = other.zrs_ver;
    connected = other.connected;
    if (isShared) {
        sharedCredential = other.sharedCredential;
        sharedTokenStatus = other.sharedTokenStatus;
    }
    interfaces = other.interfaces;
    publicIP = other.publicIP;
    backendCapability = other.backendCapability;
    domainNames = other.domainNames;
    sessionType = other.sessionType;
}

// viewList stays shared with this record; only the search text is dropped.
ConnectionRecord ConnectionRecord::copy() const {
    ConnectionRecord r = *this;
    r.searchText.reset();
    return r;
}

// Only the base part is compared, so the defaulted == covers every data field and ignores the row
// view and the search text.
bool ConnectionRecord::operator==(const ConnectionRecord& other) const {
    return static_cast<const ConnectionRecordFields&>(*this) ==
           static_cast<const ConnectionRecordFields&>(other);
}

// Example: name "Office", port 6783, jingle_model false and an empty address fails. The same
// record with jingle_model true passes when googlejid is non-empty, and the address is then not
// checked.
bool ConnectionRecord::validate() const {
    if (name.isEmpty() || port == 0) return false;
    return jingle_model ? !googlejid.isEmpty() : !address.isEmpty();
}

void ConnectionRecord::fixPort() {
    // 65533 at most, so that the channels on port + 1 and port + 2 stay valid.
    if (port < 1 || port > 65533) port = defaultPort;
}

// Widening to int64_t keeps port + 1 and port + 2 from overflowing int32_t when the port is near
// its top. The LAN text derives the video and audio ports this way, while the UPnP text uses the
// stored videoport and audioport.
QString ConnectionRecord::ConnectInfo() const {
    if (jingle_model && !upnp) return QStringLiteral("jingle model");
    if (jingle_model)
        return QString("upnp model public ip:%1, control port:%2, video port:%3, audio port:%4")
            .arg(address)
            .arg(port)
            .arg(videoport)
            .arg(audioport);
    return QString("lan model: ip:%1, control port:%2, video port:%3, audio port:%4")
        .arg(address)
        .arg(port)
        .arg(int64_t(port) + 1)
        .arg(int64_t(port) + 2);
}

// Returns empty when the field is absent, when deciphering fails, or when the plain bytes are not
// valid UTF-8.
QString ConnectionRecord::getOSPasswordString() const {
    if (!OSPassword) return QString();
    const auto plain =
        transport::AES256DecryptedDataWithKey(*OSPassword, transport::osPasswordCipherKey());
    if (!plain) return QString();
    return platform::stringWithUTF8StringData(*plain).value_or(QString());
}

void ConnectionRecord::setOSPasswordWithString(const QString& text) {
    // Cleared first so a failed cipher leaves the field absent rather than holding the previous
    // password.
    OSPassword.reset();
    // An empty password still stores one block of padding, so "set but empty"
    // stays distinguishable from "never set".
    const auto sealed =
        transport::AES256EncryptedDataWithKey(text.toUtf8(), transport::osPasswordCipherKey());
    if (sealed) OSPassword = *sealed;
}

// A non-empty status link is enough on its own; otherwise at least one interface must be able to
// wake over LAN.
bool ConnectionRecord::wakeupSupported() const {
    if (ISCTStatusLink && !ISCTStatusLink->isEmpty()) return true;
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [](const RecordInterface& i) { return i.canWakeOverLan(); });
}

// The order of tests decides the result. A group with RDPType -1 gives 1, a group with RDPType 0
// gives 3, and a non-group with -1 gives 0. Any other case gives 4 for a non-zero RDPType, group
// or not, and 2 for RDPType 0 outside a group.
int ConnectionRecord::getSortType() const {
    if (isGroup() && RDPType == -1) return 1;
    if (isVirtualDesktop()) return 3;
    if (RDPType == -1) return 0;
    return RDPType != 0 ? 4 : 2;
}

// probe_status 1 wins over the relay state. 120 is the dev_type the header gives for a
// relay-reached computer. A jingle record counts only while jingle_status is set; everything else
// gets the default 65535.
int ConnectionRecord::getNetworkDeviceType() const {
    if (probe_status == 1) return 0;
    if (relay_status == 0 || relay_status == -788) return 120;
    if (jingle_model && jingle_status) return 200;
    return 65535;
}

// connected is tested before online, so a computer with a session shows "(on)" even when online is
// false. For example, type 3 while offline gives "pc_mac(off)".
QString ConnectionRecord::getImageName() const {
    QString base;
    switch (type) {
    case 5: base = QStringLiteral("pc_win"); break;
    case 3: base = QStringLiteral("pc_mac"); break;
    case 9: base = QStringLiteral("pc_mobile"); break;
    case 2: base = QStringLiteral("android_icon"); break;
    default: base = QStringLiteral("pc"); break;
    }
    if (connected) return base + QStringLiteral("(on)");
    if (online) return base;
    return base + QStringLiteral("(off)");
}

QString ConnectionRecord::getMiniImageName() const {
    return QStringLiteral("mini_") + getImageName();
}

} // namespace session
