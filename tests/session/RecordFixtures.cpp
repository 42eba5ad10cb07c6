/*
 * Builds shared test data for connection records and captures platform log output.
 * archivedFieldsSet fills the init fields with distinctive values. fullRecord passes those values
 * through ConnectionRecord::initWithName and then sets the fields that InitFields does not carry,
 * so a copy or archive round trip that drops or resets a field can be detected. LogCapture sends
 * the platform log sink into a vector for as long as the object lives, so tests can search the
 * captured lines.
 */
#include "RecordFixtures.h"

#include "platform/PlatformLog.h"

namespace sessiontest {

using session::ConnectionRecord;

// Some values test edge cases. sid sits near the top of the unsigned 32-bit range, so a signed
// 32-bit read would turn it negative. backendCapability sets both the highest and the lowest bit
// of 64, so narrowing it to 32 bits would change it. extraInfo nests a map that holds a qint64.
ConnectionRecord::InitFields archivedFieldsSet() {
    return {
        .name = "Office PC",
        .address = "192.0.2.10",
        .password = QString(40, u'a'),
        .cmdline = "-fast",
        .port = 5901,
        .resolution = 3,
        .dev_type = 120,
        .discovered = true,
        .mac = QByteArray::fromHex("001122334455"),
        .uid = QByteArray::fromHex("00112233445566778899aabbccddeeff"),
        .googlejid = "pc@example.net",
        .jingle_model = true,
        .jingle_status = true,
        .xmppSupport = false,
        .upnp = false,
        .sid = 0xFFFFFFF0u,
        .cloudServerType = 1,
        .viewList = nullptr,
        .isShared = true,
        .sharedOwnerQNID = "owner-1",
        .sharedToken = "secret-token-4711",
        .sharedTokenStatus = "1",
        .sharedCredential = "secret-credential-4712",
        .xPasscode = "secret-passcode-4713",
        .tagIDs = "1,2",
        .zrs_ver = "1.2.3.4",
        .OSAccount = "admin",
        .OSDomain = "CORP",
        .OSPassword = QByteArray(16, '\x5a'),
        .personalCode = "secret-personal-4714",
        .videoQuality = 4,
        .sharedCategory = 9,
        .OSDomainExpanded = true,
        .connected = true,
        .publicIP = "198.51.100.7",
        .rmmSessionPwd = "secret-rmm-4715",
        .extraInfo = QVariantMap{{"ComputerName", "PC-1"},
                                 {"nested", QVariantMap{{"n", qint64(3)}}}},
        .backendCapability = 0x8000000000000001ull,
        .domainNames = QVariantList{"corp.example", "example"},
        .sessionType = 3,
        .accessPermission = 7,
        .hostName = "pc1",
    };
}

ConnectionRecord fullRecord() {
    // The assignments after initWithName cover fields that are not in InitFields.
    ConnectionRecord r = ConnectionRecord::initWithName(archivedFieldsSet());
    r.videoport = 6000;
    r.audioport = 6001;
    r.probe_status = 1;
    r.zqm_tester = true;
    r.online = true;
    r.type = 3;
    r.oem = 7;
    r.enc = 1;
    r.pw_require = 8;
    session::RecordInterface lan;
    lan.type = 0;
    lan.address = "192.0.2.10";
    lan.port = 6783;
    lan.mac = QByteArray::fromHex("001122334455");
    // A single LAN interface whose address and MAC repeat the init fields.
    r.interfaces = {lan};
    r.key = "relay-key";
    r.capability = 1;
    r.wanIP = 0xC6336407;
    r.wanAuthPort = 1;
    r.wanVideoPort = 2;
    r.wanAudioPort = 3;
    r.toDelete = true;
    r.flagAddressTypes = 5;
    r.localAddresses = QVariantList{"10.0.0.1"};
    r.uuid = "uuid-text";
    r.groupKey = "group";
    r.RDPType = 0;
    r.relay_status = 0;
    r.ISCTStatusLink = "https://wake.example/1";
    r.ISCTWakeable = true;
    r.searchText = "office";
    return r;
}

// Installing the sink replaces any sink already set. Each destructor resets the sink to nullptr,
// so overlapping captures end together. The log level argument is discarded.
LogCapture::LogCapture() {
    platform::setLogSink([this](int, const QString& line) { lines_.push_back(line); });
}

LogCapture::~LogCapture() { platform::setLogSink(nullptr); }

// Plain substring search over the captured lines. It returns false when nothing was logged.
bool LogCapture::anyContains(const QString& text) const {
    for (const QString& l : lines_)
        if (l.contains(text)) return true;
    return false;
}

} // namespace sessiontest
