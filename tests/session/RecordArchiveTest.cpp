/*
 * Checks how connection records are turned into CBOR and back: a keyed map whose keys follow
 * kKeyedOrder, an older positional array, lists of records, and files on disk. Decoding is
 * expected to degrade locally. A bad value resets only that field and logs its key, an unusable
 * entry is skipped and counted, and a bad root or a damaged file is refused. On disk, loadRecords
 * moves a damaged file aside and keeps a copy of a file that had skipped entries, so unread data
 * survives a later saveRecords.
 */
#include "RecordFixtures.h"
#include "platform/KeyedArchive.h"
#include "session/RecordArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFileInfo>

using session::ConnectionRecord;
using session::RecordArchive;
using session::RecordLoadResult;

namespace {

// The stored format, written out independently of the code under test.
const QStringList kKeyedOrder = {
    "name", "address", "password", "cmdline", "port", "resolution", "dev_type", "discovered",
    "mac", "uid", "googlejid", "jingle_model", "jingle_status", "xmppSupport", "upnp", "sid",
    "cloudServerType", "viewList", "isShared", "sharedOwnerQNID", "sharedToken",
    "sharedTokenStatus", "sharedCredential", "xPasscode", "tagIDs", "zrs_ver", "OSAccount",
    "OSDomain", "OSPassword", "personalCode", "videoQuality", "sharedCategory",
    "OSDomainExpanded", "connected", "publicIP", "rmmSessionPwd", "extraInfo",
    "backendCapability", "domainNames", "sessionType", "accessPermission", "hostName"};

// Dereferences every optional, so it needs a record in which all of them are set, as they are in
// fullRecord. The log checks search for each of these values.
QStringList secretsOf(const ConnectionRecord& r) {
    return {r.password, *r.sharedToken, *r.sharedCredential, *r.xPasscode, *r.personalCode,
            *r.rmmSessionPwd};
}

// Keys are compared as a list, so the map's iteration order must match kKeyedOrder exactly. sid
// 0xFFFFFFF0 is stored as a positive integer. backendCapability, whose top bit is set, is stored
// as the same 64 bits read as a negative qint64.
TEST(RecordArchive, KeyedFormHasTheStoredKeysOrderAndTypes) {
    const QCborMap map = RecordArchive::encodeKeyed(sessiontest::fullRecord());
    QStringList keys;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) keys << it.key().toString();
    EXPECT_EQ(keys, kKeyedOrder);

    for (const char* k : {"port", "resolution", "dev_type", "sid", "cloudServerType", "videoQuality",
                          "sharedCategory", "sessionType", "accessPermission", "backendCapability"})
        EXPECT_TRUE(map.value(QString(k)).isInteger()) << k;
    for (const char* k : {"discovered", "jingle_model", "jingle_status", "xmppSupport", "upnp",
                          "isShared", "OSDomainExpanded", "connected"})
        EXPECT_TRUE(map.value(QString(k)).isBool()) << k;
    for (const char* k : {"mac", "uid", "OSPassword"}) EXPECT_TRUE(map.value(QString(k)).isByteArray()) << k;
    for (const char* k : {"name", "password", "sharedOwnerQNID", "zrs_ver", "hostName"})
        EXPECT_TRUE(map.value(QString(k)).isString()) << k;
    EXPECT_TRUE(map.value(QString("domainNames")).isArray());
    EXPECT_TRUE(map.value(QString("extraInfo")).isMap());
    EXPECT_TRUE(map.value(QString("viewList")).isNull()) << "the row view is not archived";
    EXPECT_EQ(map.value(QString("sid")).toInteger(), 0xFFFFFFF0ll);
    EXPECT_EQ(map.value(QString("backendCapability")).toInteger(), qint64(0x8000000000000001ull));

    // Absent values keep their key.
    const QCborMap fresh = RecordArchive::encodeKeyed(ConnectionRecord());
    EXPECT_EQ(fresh.size(), kKeyedOrder.size());
    EXPECT_TRUE(fresh.value(QString("uid")).isNull());
    EXPECT_TRUE(fresh.value(QString("OSPassword")).isNull());
    EXPECT_TRUE(fresh.value(QString("extraInfo")).isNull());
}

// Only archived fields survive a round trip. The expected record is
// initWithName(archivedFieldsSet()), and the fields checked below come back with the values listed
// rather than those of full.
TEST(RecordArchive, KeyedRoundTripKeepsArchivedFieldsAndResetsTheRest) {
    const ConnectionRecord full = sessiontest::fullRecord();
    const auto back = RecordArchive::decodeRecord(RecordArchive::encodeKeyed(full));
    ASSERT_TRUE(back);
    // initWithName sets exactly the archived fields.
    EXPECT_EQ(*back, ConnectionRecord::initWithName(sessiontest::archivedFieldsSet()));
    EXPECT_EQ(back->sharedOwnerQNID, "owner-1");
    EXPECT_EQ(back->type, 5);
    EXPECT_EQ(back->capability, 0);
    EXPECT_TRUE(back->interfaces.isEmpty());
    EXPECT_FALSE(back->key);
    EXPECT_EQ(back->relay_status, -791);
    EXPECT_EQ(back->viewList, nullptr);
    EXPECT_FALSE(back->searchText);

    // A record with only a name decodes with its optionals unset and port 6783, as written by a
    // default record.
    const auto freshBack = RecordArchive::decodeRecord(RecordArchive::encodeKeyed([] {
        ConnectionRecord r;
        r.name = "only a name";
        return r;
    }()));
    ASSERT_TRUE(freshBack);
    EXPECT_FALSE(freshBack->uid());
    EXPECT_FALSE(freshBack->sharedToken);
    EXPECT_EQ(freshBack->port, 6783);
}

// The positional form is read by index with no keys, so element order alone decides the field;
// cmdline, for example, comes after port and resolution. Element 15 is the row view slot and is
// null here. No element holds dev_type or uid, so those come back as 0 and unset.
TEST(RecordArchive, PositionalFormReadsInItsFixedOrder) {
    const QByteArray mac = QByteArray::fromHex("0a0b0c0d0e0f");
    const QByteArray sealed(16, '\x11');
    // An archive from an older version, values in their historical order.
    const QCborArray old{
        QString("Old PC"), QString("192.0.2.20"), QString(40, u'b'), 5905, 1, QString("cmd"),
        true, mac, QString("jid@x"), true, true, false, false, 77, 1,
        nullptr /* row view */, true, QString("owner"), QString("tok"), QString("2"),
        QString("cred"), QString("xp"), QString("t1"), QString("1.0.0.1"), QString("acct"),
        QString("DOM"), sealed, QString("pcode"), 4, 9, true, true, QString("203.0.113.5"),
        QString("rmm"), QCborMap{{QString("k"), QString("v")}}, 5, QCborArray{QString("a.example")},
        2, 7, QString("host-old")};
    ASSERT_EQ(old.size(), 40);
    const auto r = RecordArchive::decodeRecord(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Old PC");
    EXPECT_EQ(r->address, "192.0.2.20");
    EXPECT_EQ(r->password, QString(40, u'b'));
    EXPECT_EQ(r->port, 5905);
    EXPECT_EQ(r->resolution, 1);
    EXPECT_EQ(r->cmdline, "cmd");
    EXPECT_TRUE(r->discovered);
    EXPECT_EQ(r->mac(), mac);
    EXPECT_EQ(r->googlejid, "jid@x");
    EXPECT_TRUE(r->jingle_model);
    EXPECT_TRUE(r->jingle_status);
    EXPECT_FALSE(r->xmppSupport);
    EXPECT_FALSE(r->upnp);
    EXPECT_EQ(r->sid, 77u);
    EXPECT_EQ(r->cloudServerType, 1);
    EXPECT_TRUE(r->isShared);
    EXPECT_EQ(r->sharedOwnerQNID, "owner");
    EXPECT_EQ(r->sharedToken, "tok");
    EXPECT_EQ(r->sharedTokenStatus, "2");
    EXPECT_EQ(r->sharedCredential, "cred");
    EXPECT_EQ(r->xPasscode, "xp");
    EXPECT_EQ(r->tagIDs, "t1");
    EXPECT_EQ(r->zrs_ver, "1.0.0.1");
    EXPECT_EQ(r->OSAccount, "acct");
    EXPECT_EQ(r->OSDomain, "DOM");
    EXPECT_EQ(r->OSPassword, sealed);
    EXPECT_EQ(r->personalCode, "pcode");
    EXPECT_EQ(r->videoQuality, 4);
    EXPECT_EQ(r->sharedCategory, 9);
    EXPECT_TRUE(r->OSDomainExpanded);
    EXPECT_TRUE(r->connected);
    EXPECT_EQ(r->publicIP, "203.0.113.5");
    EXPECT_EQ(r->rmmSessionPwd, "rmm");
    EXPECT_EQ(r->extraInfo, (QVariantMap{{"k", "v"}}));
    EXPECT_EQ(r->backendCapability, 5u);
    EXPECT_EQ(r->domainNames, QVariantList{"a.example"});
    EXPECT_EQ(r->sessionType, 2);
    EXPECT_EQ(r->accessPermission, 7);
    EXPECT_EQ(r->hostName, "host-old");
    EXPECT_EQ(r->dev_type, 0) << "the old form did not keep the device type";
    EXPECT_FALSE(r->uid());
}

// encodePositional keeps neither dev_type nor uid, so the expected record clears both. A 4-element
// list still decodes, and the later fields take their defaults, for example resolution 2 and
// accessPermission 1.
TEST(RecordArchive, PositionalWriterMatchesTheReader) {
    const auto back = RecordArchive::decodeRecord(RecordArchive::encodePositional(sessiontest::fullRecord()));
    ASSERT_TRUE(back);
    auto expectedFields = sessiontest::archivedFieldsSet();
    expectedFields.dev_type = 0;
    expectedFields.uid.reset();
    EXPECT_EQ(*back, ConnectionRecord::initWithName(expectedFields));

    // Versions before the later fields wrote shorter lists.
    const auto shortOne = RecordArchive::decodeRecord(
        QCborArray{QString("Short"), QString("192.0.2.30"), QString(), 5910});
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(shortOne->port, 5910);
    EXPECT_EQ(shortOne->resolution, 2);
    EXPECT_EQ(shortOne->accessPermission, 1);
    EXPECT_EQ(shortOne->dev_type, 0);
}

// Each case replaces one key of a full record's map with a wrongly typed or out-of-range value,
// then compares the result with decoding the same map with that key removed. The bad value must
// act exactly as an absent key, count once in reset, produce one log line naming the key, and
// reveal no secret. For example, 40000 euro signs take 80000 bytes in UTF-16 but 120000 bytes in
// UTF-8.
TEST(RecordArchive, BadValuesFallBackToTheFieldDefaultOnly) {
    const ConnectionRecord full = sessiontest::fullRecord();
    QCborMap deep;
    // Nests 40 maps, each under the key "d", for the depth case.
    for (int i = 0; i < 40; ++i) deep = QCborMap{{QString("d"), deep}};
    QCborArray manyNames;
    for (int i = 0; i < 20000; ++i) manyNames.append(QString("n"));

    const struct {
        const char* key;
        QCborValue bad;
    } cases[] = {
        {"port", QString("5901")},
        {"port", qint64(1) << 40},
        {"resolution", 2.5},
        {"dev_type", true},
        {"sid", qint64(-1) << 40},
        {"discovered", 1},
        {"upnp", QString("yes")},
        {"address", 42},
        {"password", QByteArray("raw")},
        {"cmdline", QString(70 * 1024, u'c')},
        {"sharedToken", QCborArray{QString("x")}},
        {"sharedCredential", QString(40000, QChar(0x20AC))},  // fine in UTF-16, too long as UTF-8
        {"mac", QByteArray::fromHex("0011223344")},
        {"uid", QString("00112233445566778899aabbccddeeff")},
        {"OSPassword", QString("not bytes")},
        {"OSPassword", QByteArray(1024 * 1024 + 1, 'p')},
        {"backendCapability", QString("1")},
        {"domainNames", QCborMap{}},
        {"domainNames", manyNames},
        {"extraInfo", QCborArray{}},
        {"extraInfo", QCborMap{{QString("when"), QCborValue(QDateTime::currentDateTimeUtc())}}},
        {"extraInfo", QCborMap{{1, QString("numeric key")}}},
        {"extraInfo", deep},
        {"extraInfo", QCborMap{{QString("u"), QCborValue()}}},
    };
    for (const auto& c : cases) {
        const QString key = QString::fromLatin1(c.key);
        QCborMap withBad = RecordArchive::encodeKeyed(full);
        withBad.insert(key, c.bad);
        QCborMap without = RecordArchive::encodeKeyed(full);
        without.remove(key);

        sessiontest::LogCapture log;
        int reset = 0;
        const auto got = RecordArchive::decodeRecord(withBad, 3, &reset);
        const auto expected = RecordArchive::decodeRecord(without);
        const auto intact = RecordArchive::decodeRecord(RecordArchive::encodeKeyed(full));
        ASSERT_TRUE(got && expected && intact) << c.key;
        EXPECT_EQ(*got, *expected) << c.key << ": only that field falls back";
        // This check guards the case itself: if the fixture already held the default value, the
        // fallback could not be told apart from the original.
        EXPECT_NE(*got, *intact) << c.key << ": the fixture value must differ from the default";
        EXPECT_EQ(reset, 1) << c.key;
        ASSERT_EQ(log.lines().size(), 1u) << c.key;
        EXPECT_TRUE(log.lines()[0].contains(key)) << log.lines()[0].toStdString();
        for (const QString& secret : secretsOf(full))
            EXPECT_FALSE(log.anyContains(secret)) << "a secret reached the log";
    }
}

// Of nine entries, only the keyed and the positional encodings of good decode. The other seven are
// skipped and logged: no name, a numeric name, an empty name, a 100000-character name, and three
// values that are not records. ok() stays true while complete() turns false.
TEST(RecordArchive, EntriesWithoutAUsableNameAreSkipped) {
    ConnectionRecord good;
    good.name = "Good";
    good.address = "192.0.2.1";
    QCborMap noName = RecordArchive::encodeKeyed(good);
    noName.remove(QString("name"));
    QCborMap numberName = RecordArchive::encodeKeyed(good);
    numberName.insert(QString("name"), 7);
    QCborMap emptyName = RecordArchive::encodeKeyed(good);
    emptyName.insert(QString("name"), QString());
    QCborMap hugeName = RecordArchive::encodeKeyed(good);
    hugeName.insert(QString("name"), QString(100000, u'n'));

    const QCborArray list{RecordArchive::encodeKeyed(good), noName, numberName, emptyName, hugeName,
                          QString("not a record"), 12, QCborArray{}, RecordArchive::encodePositional(good)};
    sessiontest::LogCapture log;
    const RecordLoadResult result = RecordArchive::decodeList(list);
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(result.complete());
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0].name, "Good");
    EXPECT_EQ(result.records[1].name, "Good");
    EXPECT_EQ(result.skipped, 7);
    EXPECT_GE(log.lines().size(), 7u);
}

// maxRecords + 1 entries give maxRecords records and one skipped entry, so the surplus is counted,
// not dropped without trace.
TEST(RecordArchive, ListIsCappedInsteadOfGrowingWithoutBound) {
    QCborArray list;
    const QCborMap tiny{{QString("name"), QString("n")}};
    for (int i = 0; i < RecordArchive::maxRecords + 1; ++i) list.append(tiny);
    sessiontest::LogCapture log;
    const RecordLoadResult result = RecordArchive::decodeList(list);
    EXPECT_EQ(result.records.size(), RecordArchive::maxRecords);
    EXPECT_EQ(result.skipped, 1);
}

TEST(RecordArchive, RootThatIsNotAListIsRefused) {
    // A map, an integer and an undefined value are each refused as the root, with an error text
    // and no records.
    for (const QCborValue& root : {QCborValue(QCborMap{}), QCborValue(3), QCborValue()}) {
        const RecordLoadResult result = RecordArchive::decodeList(root);
        EXPECT_EQ(result.status, RecordLoadResult::Status::Refused);
        EXPECT_TRUE(result.records.isEmpty());
        EXPECT_FALSE(result.error.isEmpty());
    }
}

// Each test gets a fresh directory. keptFiles lists the copies named vesk.dat.bad-* there, sorted
// by name.
class RecordFiles : public ::testing::Test {
protected:
    QString dir = testsupport::freshDir("records");
    QString path = dir + "/vesk.dat";
    sessiontest::LogCapture log;

    QStringList keptFiles() const {
        return QDir(dir).entryList({"vesk.dat.bad-*"}, QDir::Files, QDir::Name);
    }
};

// An absent file gives status Missing rather than Refused, and counts as complete.
TEST_F(RecordFiles, MissingFileIsAFirstStart) {
    const RecordLoadResult result = RecordArchive::loadRecords(path);
    EXPECT_EQ(result.status, RecordLoadResult::Status::Missing);
    EXPECT_TRUE(result.records.isEmpty());
    EXPECT_TRUE(result.complete());
}

// The saved file must not be readable by group or others. The full record comes back as its
// archived fields only, while a record with just a name comes back equal.
TEST_F(RecordFiles, SavedListLoadsBackWhole) {
    ConnectionRecord second;
    second.name = "Second";
    ASSERT_TRUE(RecordArchive::saveRecords(path, {sessiontest::fullRecord(), second}));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    const RecordLoadResult result = RecordArchive::loadRecords(path);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.complete());
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0], ConnectionRecord::initWithName(sessiontest::archivedFieldsSet()));
    EXPECT_EQ(result.records[1], second);
    EXPECT_TRUE(keptFiles().isEmpty());
}

// The file is written directly through KeyedArchive so that it can hold an entry the encoder would
// never produce. Loading leaves the file untouched and writes a copy. After saveRecords rewrites
// the file with the two good records, the copy still holds the original bytes, including the
// skipped entry.
TEST_F(RecordFiles, OneBadRecordKeepsTheOthersAndACopyOfTheFile) {
    ConnectionRecord a, b;
    a.name = "A";
    b.name = "B";
    QCborMap bad = RecordArchive::encodeKeyed(a);
    bad.insert(QString("name"), QCborArray{});
    const QCborArray root{RecordArchive::encodeKeyed(a), bad, RecordArchive::encodeKeyed(b)};
    ASSERT_TRUE(platform::KeyedArchive::write(path, RecordArchive::kind, root));
    const QByteArray original = testsupport::readFile(path);

    const RecordLoadResult result = RecordArchive::loadRecords(path);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.records[0].name, "A");
    EXPECT_EQ(result.records[1].name, "B");
    EXPECT_EQ(result.skipped, 1);
    // The skipped entry must survive the next save somewhere.
    ASSERT_FALSE(result.keptCopy.isEmpty());
    EXPECT_EQ(testsupport::readFile(result.keptCopy), original);
    EXPECT_EQ(testsupport::readFile(path), original);

    ASSERT_TRUE(RecordArchive::saveRecords(path, result.records));
    EXPECT_TRUE(RecordArchive::loadRecords(path).complete());
    EXPECT_EQ(testsupport::readFile(result.keptCopy), original);
}

// Cutting the last 7 bytes makes the whole file unreadable. loadRecords refuses it and moves it
// away so that path no longer exists, and the moved copy holds the cut bytes. The next save writes
// a new file at path and leaves the copy unchanged.
TEST_F(RecordFiles, DamagedFileIsMovedAsideNotDeletedAndASaveStartsAfresh) {
    ConnectionRecord a;
    a.name = "A";
    ASSERT_TRUE(RecordArchive::saveRecords(path, {a, a, a}));
    const QByteArray whole = testsupport::readFile(path);
    const QByteArray cut = whole.left(whole.size() - 7);
    ASSERT_TRUE(testsupport::writeFile(path, cut));

    const RecordLoadResult result = RecordArchive::loadRecords(path);
    EXPECT_EQ(result.status, RecordLoadResult::Status::Refused);
    EXPECT_TRUE(result.records.isEmpty());
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_FALSE(result.keptCopy.isEmpty());
    EXPECT_EQ(testsupport::readFile(result.keptCopy), cut);

    ASSERT_TRUE(RecordArchive::saveRecords(path, {a}));
    const RecordLoadResult again = RecordArchive::loadRecords(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.records.size(), 1);
    EXPECT_EQ(testsupport::readFile(result.keptCopy), cut);
}

// A well-formed archive whose root is a map is treated like damage: it is moved aside, leaving
// exactly one copy.
TEST_F(RecordFiles, ArchiveWhoseRootIsNotAListIsMovedAside) {
    ASSERT_TRUE(platform::KeyedArchive::write(path, RecordArchive::kind, QCborMap{{QString("x"), 1}}));
    const RecordLoadResult result = RecordArchive::loadRecords(path);
    EXPECT_EQ(result.status, RecordLoadResult::Status::Refused);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(keptFiles().size(), 1);
}

// decodeFile works on raw bytes. It refuses the same list stored under the kind "preferences", as
// well as empty input, three 0xff bytes, and the first 10 bytes of a valid file.
TEST(RecordArchive, DecodeFileRefusesWhatIsNotARecordArchive) {
    ConnectionRecord a;
    a.name = "A";
    const QByteArray good = platform::KeyedArchive::encode(RecordArchive::kind, RecordArchive::encodeList({a}));
    EXPECT_EQ(RecordArchive::decodeFile(good).records.size(), 1);
    const QByteArray other = platform::KeyedArchive::encode("preferences", RecordArchive::encodeList({a}));
    for (const QByteArray& bytes : {QByteArray(), QByteArray("\xff\xff\xff"), good.left(10), other}) {
        const RecordLoadResult r = RecordArchive::decodeFile(bytes);
        EXPECT_EQ(r.status, RecordLoadResult::Status::Refused);
        EXPECT_TRUE(r.records.isEmpty());
    }
}

} // namespace
