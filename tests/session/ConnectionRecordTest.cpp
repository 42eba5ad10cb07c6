/*
 * Table-driven checks of the ConnectionRecord value type, each building a fresh record, setting
 * only the fields under test and comparing what a getter, validator or updater gives back.
 * Fixtures from RecordFixtures.h supply a filled initialiser field set and a full record, so the
 * copy, compare and update tests can see which fields move and which stay. Identifiers are checked
 * through setUid and setMac, which drop values they refuse. The operating-system password is
 * checked as a round trip through the cipher, with key material only from
 * transport::AES256EncryptedDataWithKey for a foreign-key case.
 */
#include "RecordFixtures.h"
#include "session/ConnectionRecord.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <climits>

using session::ConnectionRecord;
using session::RecordInterface;

namespace {

// A default-built record: the numeric fields start at fixed non-zero values, and the optional
// identifiers, key, password, extra info and domain names are all absent rather than empty.
TEST(ConnectionRecord, FreshRecordHasTheDocumentedDefaults) {
    const ConnectionRecord r;
    EXPECT_EQ(r.port, 6783);
    EXPECT_EQ(r.resolution, 2);
    EXPECT_EQ(r.dev_type, 65535);
    EXPECT_EQ(r.type, 5);
    EXPECT_EQ(r.relay_status, -791);
    EXPECT_EQ(r.RDPType, -1);
    EXPECT_EQ(r.sharedCategory, 3);
    EXPECT_EQ(r.accessPermission, 1);
    EXPECT_EQ(r.cloudServerType, 2);
    EXPECT_TRUE(r.upnp);
    EXPECT_TRUE(r.xmppSupport);
    EXPECT_FALSE(r.jingle_model);
    EXPECT_TRUE(r.name.isEmpty());
    EXPECT_FALSE(r.uid());
    EXPECT_FALSE(r.mac());
    EXPECT_FALSE(r.key);
    EXPECT_FALSE(r.OSPassword);
    EXPECT_FALSE(r.extraInfo);
    EXPECT_FALSE(r.domainNames);
    EXPECT_TRUE(r.interfaces.isEmpty());
    EXPECT_EQ(r.backendCapability, 0u);
    EXPECT_EQ(r.viewList, nullptr);
}

// The fixture's uid is replaced by 16 zero bytes, so the initialiser must refuse it the same way
// setUid refuses an all-zero uid.
TEST(ConnectionRecord, InitWithNameSetsTheGivenFieldsAndDefaultsTheRest) {
    auto fields = sessiontest::archivedFieldsSet();
    fields.uid = QByteArray(16, '\0');
    const ConnectionRecord r = ConnectionRecord::initWithName(fields);
    EXPECT_EQ(r.name, "Office PC");
    EXPECT_EQ(r.port, 5901);
    EXPECT_EQ(r.sid, 0xFFFFFFF0u);
    EXPECT_EQ(r.mac(), QByteArray::fromHex("001122334455"));
    EXPECT_FALSE(r.uid()) << "an all-zero uid given to the initialiser is absent too";
    EXPECT_EQ(r.backendCapability, 0x8000000000000001ull);
    // Not among the initialiser's fields.
    EXPECT_EQ(r.probe_status, 0);
    EXPECT_FALSE(r.online);
    EXPECT_EQ(r.uuid, "");
    EXPECT_EQ(r.relay_status, -791);
    EXPECT_EQ(r.RDPType, -1);
    EXPECT_EQ(r.type, 5);
    EXPECT_FALSE(r.key);
    EXPECT_FALSE(r.localAddresses);
}

// Each case first stores a real value and then the candidate, so a refused candidate must also
// clear the earlier one; in this table a uid is kept only at 16 bytes with a non-zero byte, so 15
// or 17 bytes, all zero, empty or absent all read back as absent.
TEST(ConnectionRecord, UidAndMacKeepOnlyRealIdentifiers) {
    struct Case {
        const char* what;
        std::optional<QByteArray> value;
        bool kept;
    };
    const QByteArray uid = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10");
    const QByteArray mac = QByteArray::fromHex("a0b1c2d3e4f5");
    const Case uidCases[] = {
        {"real", uid, true},
        {"all zero", QByteArray(16, '\0'), false},
        {"too short", uid.left(15), false},
        {"too long", uid + '\1', false},
        {"empty", QByteArray(), false},
        {"absent", std::nullopt, false},
    };
    for (const Case& c : uidCases) {
        ConnectionRecord r;
        r.setUid(uid);  // an earlier value must not survive a refused one
        r.setUid(c.value);
        EXPECT_EQ(bool(r.uid()), c.kept) << "uid " << c.what;
        if (c.kept) EXPECT_EQ(*r.uid(), *c.value);
    }
    const Case macCases[] = {
        {"real", mac, true},
        {"all zero", QByteArray(6, '\0'), false},
        {"uid-sized", uid, false},
        {"absent", std::nullopt, false},
    };
    // For the mac the same pattern applies: six zero bytes and a 16-byte value are both refused.
    for (const Case& c : macCases) {
        ConnectionRecord r;
        r.setMac(mac);
        r.setMac(c.value);
        EXPECT_EQ(bool(r.mac()), c.kept) << "mac " << c.what;
    }
}

// fixPort resets a port to 6783 when port + 2 would not be a valid port, so the two channel ports
// above it always exist: 65533 + 2 = 65535 is kept, while 65534, 65535, 0, negatives and 70000
// fall back.
TEST(ConnectionRecord, FixPortKeepsRoomForTheTwoChannelPorts) {
    const struct {
        int32_t in, out;
    } cases[] = {{0, 6783},     {65534, 6783}, {65535, 6783}, {-1, 6783}, {INT_MIN, 6783},
                 {70000, 6783}, {1, 1},        {65533, 65533}, {5900, 5900}};
    for (auto c : cases) {
        ConnectionRecord r;
        r.port = c.in;
        r.fixPort();
        EXPECT_EQ(r.port, c.out) << c.in;
    }
}

// A record is valid only with a name and a non-zero port; a LAN record also needs an address, a
// rendezvous (jingle_model) record needs googlejid and may lack the address.
TEST(ConnectionRecord, ValidateNeedsNamePortAndTheRightAddress) {
    const struct {
        const char* what;
        QString name, address, googlejid;
        int32_t port;
        bool jingle, valid;
    } cases[] = {
        {"lan", "PC", "192.0.2.1", "", 6783, false, true},
        {"no name", "", "192.0.2.1", "", 6783, false, false},
        {"port 0", "PC", "192.0.2.1", "", 0, false, false},
        {"lan without address", "PC", "", "jid@x", 6783, false, false},
        {"rendezvous without jid", "PC", "192.0.2.1", "", 6783, true, false},
        {"rendezvous with jid", "PC", "", "jid@x", 6783, true, true},
    };
    for (const auto& c : cases) {
        ConnectionRecord r;
        r.name = c.name;
        r.address = c.address;
        r.googlejid = c.googlejid;
        r.port = c.port;
        r.jingle_model = c.jingle;
        EXPECT_EQ(r.validate(), c.valid) << c.what;
    }
}

// In LAN mode the text gives video and audio as port + 1 and port + 2 (5902, 5903) and ignores
// videoport and audioport; with jingle_model and upnp the stored ports 6000 and 6001 are shown.
TEST(ConnectionRecord, ConnectInfoDescribesHowTheComputerIsReached) {
    ConnectionRecord r;
    r.address = "192.0.2.10";
    r.port = 5901;
    r.videoport = 6000;
    r.audioport = 6001;
    EXPECT_EQ(r.ConnectInfo(), "lan model: ip:192.0.2.10, control port:5901, video port:5902, audio port:5903");
    r.jingle_model = true;
    r.upnp = true;
    EXPECT_EQ(r.ConnectInfo(),
              "upnp model public ip:192.0.2.10, control port:5901, video port:6000, audio port:6001");
    r.upnp = false;
    // Rendezvous without upnp prints no address or ports at all.
    EXPECT_EQ(r.ConnectInfo(), "jingle model");
}

// Sort type: group records (cloudServerType 1) give 1 with RDPType -1 and 3 with RDPType 0;
// non-group records give 0 with -1 and 2 with 0; any other RDPType gives 4 in both. Only group
// with RDPType 0 counts as a virtual desktop.
TEST(ConnectionRecord, SortTypeFollowsGroupAndRemoteDesktopKind) {
    const struct {
        int32_t cloudServerType, rdp;
        int sort;
        bool group, virtualDesktop;
    } cases[] = {
        {1, -1, 1, true, false}, {1, 0, 3, true, true},    {1, 2, 4, true, false},
        {2, -1, 0, false, false}, {2, 0, 2, false, false}, {2, 1, 4, false, false},
        {2, -5, 4, false, false},
    };
    for (auto c : cases) {
        ConnectionRecord r;
        r.cloudServerType = c.cloudServerType;
        r.RDPType = c.rdp;
        EXPECT_EQ(r.getSortType(), c.sort) << c.cloudServerType << "/" << c.rdp;
        EXPECT_EQ(r.isGroup(), c.group);
        EXPECT_EQ(r.isVirtualDesktop(), c.virtualDesktop);
    }
}

// probe_status 1 gives 0 whatever else is set; otherwise relay_status 0 or -788 gives 120;
// relay_status -791 gives 200 only if both jingle flags are set; anything else gives 65535.
TEST(ConnectionRecord, NetworkDeviceTypePrefersLanThenRelayThenRendezvous) {
    const struct {
        int32_t probe, relay;
        bool jingleModel, jingleStatus;
        int type;
    } cases[] = {
        {1, 0, true, true, 0},          {0, 0, true, true, 120},   {0, -788, false, false, 120},
        {0, -791, true, true, 200},     {0, -791, true, false, 65535},
        {0, -791, false, true, 65535},  {2, -1, false, false, 65535},
    };
    for (auto c : cases) {
        ConnectionRecord r;
        r.probe_status = c.probe;
        r.relay_status = c.relay;
        r.jingle_model = c.jingleModel;
        r.jingle_status = c.jingleStatus;
        EXPECT_EQ(r.getNetworkDeviceType(), c.type) << c.probe << "/" << c.relay;
    }
}

// The image base name follows type (5, 3, 2, 9, other); a connected record adds "(on)", an offline
// one "(off)", an online unconnected one adds nothing, and the mini name always prefixes "mini_".
TEST(ConnectionRecord, ImageNamesFollowSystemAndState) {
    const struct {
        uint16_t type;
        bool connected, online;
        const char* image;
    } cases[] = {
        {5, true, false, "pc_win(on)"},   {5, false, true, "pc_win"},
        {5, false, false, "pc_win(off)"}, {3, false, true, "pc_mac"},
        {3, true, true, "pc_mac(on)"},    {2, false, false, "android_icon(off)"},
        {9, true, false, "pc_mobile(on)"}, {7, false, false, "pc(off)"},
        {0, false, true, "pc"},
    };
    for (auto c : cases) {
        ConnectionRecord r;
        r.type = c.type;
        r.connected = c.connected;
        r.online = c.online;
        EXPECT_EQ(r.getImageName(), c.image);
        EXPECT_EQ(r.getMiniImageName(), QString("mini_") + c.image);
    }
}

// Categories 8 and 10 count as Ruxa sessions, 9 as RMM, the default 3 and 11 as neither.
TEST(ConnectionRecord, SharedCategoryKinds) {
    for (int32_t category : {3, 8, 9, 10, 11}) {
        ConnectionRecord r;
        r.sharedCategory = category;
        EXPECT_EQ(r.isRuxaSession(), category == 8 || category == 10) << category;
        EXPECT_EQ(r.isRMMSession(), category == 9) << category;
    }
}

// A non-empty wake link is enough; otherwise one interface of type 0 with a present, non-empty mac
// is needed. Type-1 interfaces and type-0 interfaces with an empty or absent mac do not count.
TEST(ConnectionRecord, WakeupNeedsAWakeLinkOrAWakeableInterface) {
    auto iface = [](int32_t type, std::optional<QByteArray> mac) {
        RecordInterface i;
        i.type = type;
        i.mac = std::move(mac);
        return i;
    };
    const QByteArray mac = QByteArray::fromHex("001122334455");
    const struct {
        const char* what;
        std::optional<QString> link;
        QList<RecordInterface> interfaces;
        bool supported;
    } cases[] = {
        {"nothing", std::nullopt, {}, false},
        {"wake link", "https://wake.example/x", {}, true},
        {"empty wake link", "", {}, false},
        {"lan interface with mac", std::nullopt, {iface(1, mac), iface(0, mac)}, true},
        {"other interface with mac", std::nullopt, {iface(1, mac)}, false},
        {"lan interface without mac", std::nullopt, {iface(0, QByteArray()), iface(0, std::nullopt)}, false},
    };
    for (const auto& c : cases) {
        ConnectionRecord r;
        r.ISCTStatusLink = c.link;
        r.interfaces = c.interfaces;
        EXPECT_EQ(r.wakeupSupported(), c.supported) << c.what;
    }
}

// With false, updateWithRecord copies everything except searchText, viewList and zqm_tester, which
// stays false; the last check compares against the source with only zqm_tester cleared.
TEST(ConnectionRecord, UpdateWithRecordCopiesAllButSearchTextAndTesterFlag) {
    const ConnectionRecord source = sessiontest::fullRecord();
    auto view = std::make_shared<QObject>();

    ConnectionRecord target;
    target.viewList = view;
    target.searchText = "mine";
    target.updateWithRecord(source, false);
    EXPECT_EQ(target.name, source.name);
    EXPECT_EQ(target.uid(), source.uid());
    EXPECT_EQ(target.interfaces, source.interfaces);
    EXPECT_EQ(target.relay_status, source.relay_status);
    EXPECT_EQ(target.OSPassword, source.OSPassword);
    EXPECT_FALSE(target.zqm_tester);
    EXPECT_EQ(target.searchText, "mine");
    EXPECT_EQ(target.viewList, view) << "the row view only moves when asked";
    ConnectionRecord expected = source;
    expected.zqm_tester = false;
    EXPECT_EQ(target, expected);

    // The default argument also moves the row view over.
    target.updateWithRecord(source);
    EXPECT_EQ(target.viewList, source.viewList);

    ConnectionRecord pref;
    pref.viewList = view;
    // The save-preference variant moves the view like the default call and otherwise gives the
    // same record.
    pref.updateWithRecordForSavePreference(source);
    EXPECT_EQ(pref.viewList, source.viewList);
    EXPECT_EQ(pref, expected);
}

// Runs once for a local and once for a shared record; the cloud-side fields are copied either way.
TEST(ConnectionRecord, BackendRefreshCopiesOnlyCloudOwnedFields) {
    ConnectionRecord cloud = sessiontest::fullRecord();
    for (bool shared : {false, true}) {
        ConnectionRecord local;
        local.isShared = shared;
        local.address = "192.0.2.99";
        local.OSAccount = "local-account";
        local.sharedCredential = "old-credential";
        local.sharedTokenStatus = "0";
        local.updateWithRecordForBackendFields(cloud);

        EXPECT_EQ(local.name, cloud.name);
        EXPECT_EQ(local.uid(), cloud.uid());
        EXPECT_EQ(local.type, cloud.type);
        EXPECT_EQ(local.pw_require, cloud.pw_require);
        EXPECT_EQ(local.online, cloud.online);
        EXPECT_EQ(local.sharedOwnerQNID, cloud.sharedOwnerQNID);
        EXPECT_EQ(local.sharedToken, cloud.sharedToken);
        EXPECT_EQ(local.tagIDs, cloud.tagIDs);
        EXPECT_EQ(local.zrs_ver, cloud.zrs_ver);
        EXPECT_EQ(local.connected, cloud.connected);
        EXPECT_EQ(local.interfaces, cloud.interfaces);
        EXPECT_EQ(local.publicIP, cloud.publicIP);
        EXPECT_EQ(local.backendCapability, cloud.backendCapability);
        EXPECT_EQ(local.domainNames, cloud.domainNames);
        EXPECT_EQ(local.sessionType, cloud.sessionType);
        // The user's and the connection's own fields stay.
        EXPECT_EQ(local.address, "192.0.2.99");
        EXPECT_EQ(local.OSAccount, "local-account");
        EXPECT_EQ(local.port, 6783);
        EXPECT_EQ(local.isShared, shared);
        // The shared credential and token status are copied only when the local record is shared.
        EXPECT_EQ(local.sharedCredential, shared ? cloud.sharedCredential : "old-credential");
        EXPECT_EQ(local.sharedTokenStatus, shared ? cloud.sharedTokenStatus : "0");
    }
}

// copy() drops searchText but keeps zqm_tester; equality ignores viewList and searchText yet
// notices uid, relay_status and a change inside an interface.
TEST(ConnectionRecord, CopyAndCompareIgnoreTheUiSideOnly) {
    const ConnectionRecord original = sessiontest::fullRecord();
    ConnectionRecord c = original.copy();
    EXPECT_FALSE(c.searchText);
    EXPECT_EQ(c.zqm_tester, original.zqm_tester);
    EXPECT_EQ(c, original);

    c.viewList = std::make_shared<QObject>();
    c.searchText = "other";
    EXPECT_EQ(c, original);

    ConnectionRecord changed = c;
    changed.setUid(QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
    EXPECT_NE(changed, original);
    changed = c;
    changed.relay_status = -788;
    EXPECT_NE(changed, original);
    changed = c;
    changed.interfaces[0].port = 1;
    EXPECT_NE(changed, original);
}

// The stored form never contains the UTF-8 plaintext and is a whole number of 16-byte blocks,
// including for a non-ASCII and a 100-character text.
TEST(ConnectionRecord, OSPasswordRoundTripsThroughTheCipher) {
    for (const QString& text : {QString("hunter2"), QString::fromUtf8("pässwörd ✓"), QString(100, u'x')}) {
        ConnectionRecord r;
        r.setOSPasswordWithString(text);
        ASSERT_TRUE(r.OSPassword);
        EXPECT_FALSE(r.OSPassword->contains(text.toUtf8())) << "stored enciphered";
        EXPECT_EQ(r.OSPassword->size() % 16, 0);
        EXPECT_EQ(r.getOSPasswordString(), text);
    }
}

// Every unreadable form reads back as an empty string rather than failing: no password, an empty
// password, data enciphered under another key, and data whose length is not a block multiple.
TEST(ConnectionRecord, EmptyAbsentOrUnreadableOSPasswordReadsAsEmpty) {
    ConnectionRecord r;
    EXPECT_EQ(r.getOSPasswordString(), "");

    r.setOSPasswordWithString("before");
    r.setOSPasswordWithString("");
    ASSERT_TRUE(r.OSPassword) << "an empty password stores one block of padding";
    EXPECT_EQ(r.OSPassword->size(), 16);
    EXPECT_EQ(r.getOSPasswordString(), "");

    const auto foreign = transport::AES256EncryptedDataWithKey("hunter2", "another key 1234");
    ASSERT_TRUE(foreign);
    r.OSPassword = *foreign;
    EXPECT_EQ(r.getOSPasswordString(), "");
    r.OSPassword = QByteArray("not a multiple of the block");
    EXPECT_EQ(r.getOSPasswordString(), "");
}

} // namespace
