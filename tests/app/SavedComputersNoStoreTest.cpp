// Saved computers when there is no password store (no session bus), and
// files that cannot be read.
#include "SavedComputersSupport.h"

#include "app/SavedComputers.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/KeyedArchive.h"
#include "platform/XdgPaths.h"
#include "session/RecordArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFile>

using apptest::recordWithSecrets;
using apptest::sameRecord;
using app::RecordSecrets;
using app::SavedComputers;

namespace {

// Reads the connection log from the XDG logs folder. Tests use it to check that a warning was
// written and that no secret text was.
QByteArray logText() {
    return testsupport::readFile(platform::xdg::logsDir() + "/" + diagnostics::ConnectionLog::kLogName);
}

// Runs SavedComputers against a data folder with no password store reachable.
class SavedComputersNoStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // No bus address and nothing that could start a bus on demand.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Points the runtime folder at a new empty directory, so no bus socket is found in the
        // user's real runtime folder.
        setenv("XDG_RUNTIME_DIR", testsupport::freshDir("runtime").toUtf8().constData(), 1);
    }
    // Each test gets its own new data folder, so files from one test do not reach the next.
    void SetUp() override { folder = testsupport::freshDir("data"); }
    QString path(const char* name) const { return folder + "/" + name; }
    QString folder;
};

// With no store, save must still succeed with the secrets kept in the file. The log must warn
// without revealing them, and a fresh load must return equal records in both the list and the
// keyed map.
TEST_F(SavedComputersNoStore, SecretsStayInTheFileAndNothingIsLost) {
    SavedComputers saved(folder);
    saved.savedRecords = {recordWithSecrets("A", "aaa"), recordWithSecrets("B", "bbb")};
    saved.savedRecordsDict["k"] = {recordWithSecrets("C", "ccc")};
    ASSERT_TRUE(saved.save());
    EXPECT_FALSE(saved.recordsSecretsInStore());
    // "token-aaa" is the shared token that recordWithSecrets gives record A.
    EXPECT_TRUE(testsupport::readFile(path(SavedComputers::kRecordsFile)).contains("token-aaa"));
    EXPECT_TRUE(logText().contains("unprotected"));
    EXPECT_FALSE(logText().contains("token-aaa"));

    SavedComputers loaded(folder);
    const auto report = loaded.load();
    EXPECT_TRUE(report.problems.isEmpty());
    ASSERT_EQ(loaded.savedRecords.size(), 2);
    // sameRecord ignores the link id, which is the only part expected to differ.
    EXPECT_TRUE(sameRecord(loaded.savedRecords[0], saved.savedRecords[0]));
    EXPECT_TRUE(sameRecord(loaded.savedRecords[1], saved.savedRecords[1]));
    ASSERT_EQ(loaded.savedRecordsDict.value("k").size(), 1);
    EXPECT_TRUE(sameRecord(loaded.savedRecordsDict["k"][0], saved.savedRecordsDict["k"][0]));
}

// A record saved earlier with only a link to its stored secrets must keep that link through a load
// and a save while the store cannot be reached.
TEST_F(SavedComputersNoStore, RecordsWhoseSecretsTheStoreHoldsKeepTheirLinkUntilItAnswers) {
    // Written while the store was there: the record carries only its id.
    session::ConnectionRecord stored;
    stored.name = "Stored";
    stored.address = "192.0.2.30";
    // The record holds only this id and no secrets, just as if the store had taken them.
    RecordSecrets::setRef(stored, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(session::RecordArchive::saveRecords(path(SavedComputers::kRecordsFile), {stored}));

    SavedComputers saved(folder);
    const auto report = saved.load();
    // The load must report that the store is missing rather than drop the record.
    EXPECT_TRUE(report.storeUnavailable);
    ASSERT_EQ(saved.savedRecords.size(), 1);
    EXPECT_EQ(RecordSecrets::refOf(saved.savedRecords[0]), "00112233445566778899aabbccddeeff");

    // A computer added meanwhile; both are written.
    saved.savedRecords << recordWithSecrets("New", "new");
    ASSERT_TRUE(saved.save());
    SavedComputers again(folder);
    again.load();
    ASSERT_EQ(again.savedRecords.size(), 2);
    EXPECT_EQ(RecordSecrets::refOf(again.savedRecords[0]), "00112233445566778899aabbccddeeff");
    // The record added while the store is missing keeps its secret in the file, next to the linked
    // one.
    EXPECT_EQ(again.savedRecords[1].sharedToken, "token-new");
}

// Both files hold bytes that are not an archive. The load must return empty collections and report
// two refused files. Each file must be renamed to its name plus ".bad-" and a suffix, leaving
// nothing at the original path.
TEST_F(SavedComputersNoStore, UnreadableFilesAreMovedAsideAndReported) {
    ASSERT_TRUE(testsupport::writeFile(path(SavedComputers::kRecordsFile), "garbage, not an archive"));
    ASSERT_TRUE(testsupport::writeFile(path(SavedComputers::kByComputerFile), QByteArray(100, '\xff')));

    SavedComputers saved(folder);
    const auto report = saved.load();
    EXPECT_TRUE(saved.savedRecords.isEmpty());
    EXPECT_TRUE(saved.savedRecordsDict.isEmpty());
    ASSERT_EQ(report.problems.size(), 2);
    for (const auto& problem : report.problems) {
        SCOPED_TRACE(problem.file.toStdString());
        EXPECT_TRUE(problem.refused);
        EXPECT_TRUE(problem.keptAs.startsWith(folder + "/" + problem.file + ".bad-"));
        EXPECT_TRUE(QFile::exists(problem.keptAs));
        EXPECT_FALSE(QFile::exists(path(problem.file.toUtf8().constData())));
    }
    // The first problem is the records file, since its kept copy holds that file's text.
    EXPECT_EQ(testsupport::readFile(report.problems[0].keptAs), "garbage, not an archive");
}

// In the by-computer file, only the entry under "good" is valid. The value 42 is not a list, and
// the key 7 is not text.
TEST_F(SavedComputersNoStore, APartlyReadableByComputerFileKeepsWhatItCanAndACopy) {
    QCborMap root;
    root.insert(QString("good"), session::RecordArchive::encodeList({recordWithSecrets("A", "aaa")}));
    root.insert(QString("bad"), QCborValue(42));  // not a list
    root.insert(7, session::RecordArchive::encodeList({recordWithSecrets("B", "bbb")}));  // not a text key
    // The records file below has the right kind but a string where a list belongs.
    ASSERT_TRUE(platform::KeyedArchive::write(path(SavedComputers::kByComputerFile),
                                              SavedComputers::kByComputerKind, root));
    // And a file of the wrong shape altogether.
    ASSERT_TRUE(platform::KeyedArchive::write(path(SavedComputers::kRecordsFile), session::RecordArchive::kind,
                                              QCborValue(QString("not a list"))));

    SavedComputers saved(folder);
    const auto report = saved.load();
    ASSERT_EQ(saved.savedRecordsDict.size(), 1);
    ASSERT_EQ(saved.savedRecordsDict.value("good").size(), 1);
    EXPECT_EQ(saved.savedRecordsDict["good"][0].name, "A");
    // Problems come in file order, records file first. It is refused, while the partly read
    // by-computer file is not: a copy is kept and the original stays in place.
    ASSERT_EQ(report.problems.size(), 2);
    EXPECT_EQ(report.problems[0].file, SavedComputers::kRecordsFile);
    EXPECT_TRUE(report.problems[0].refused);
    EXPECT_EQ(report.problems[1].file, SavedComputers::kByComputerFile);
    EXPECT_FALSE(report.problems[1].refused);
    EXPECT_TRUE(QFile::exists(report.problems[1].keptAs));
    EXPECT_TRUE(QFile::exists(path(SavedComputers::kByComputerFile)));
}

// resetVolatileFields must clear the probe status, the jingle flags, the WAN address and the WAN
// ports, leaving a record equal to a default one.
TEST_F(SavedComputersNoStore, ProbeResultsAreNotKept) {
    session::ConnectionRecord r;
    r.probe_status = 1;
    r.jingle_status = r.jingle_model = true;
    r.wanIP = 0x01020304;
    r.wanAuthPort = r.wanVideoPort = r.wanAudioPort = 9;
    SavedComputers::resetVolatileFields(r);
    EXPECT_EQ(r, session::ConnectionRecord());
}

} // namespace
