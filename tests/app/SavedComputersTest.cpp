// Saved computers with their secrets in the password store (a throw-away
// keyring from tests/support/with-keyring.sh).
#include "SavedComputersSupport.h"

#include "app/SavedComputers.h"
#include "cloud/PasswordStore.h"
#include "session/RecordArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using apptest::recordWithSecrets;
using apptest::sameRecord;
using apptest::secretTexts;
using app::SavedComputers;
using cloud::PasswordStore;

namespace {

// Fixture for tests that write real entries into the password store. Each test gets a fresh data
// folder, and a test runs only when FIELDDESK_TEST_KEYRING is exactly "1"; when it is unset or has
// any other value, the test is skipped before any folder is made.
class SavedComputersStore : public testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariable("FIELDDESK_TEST_KEYRING") != "1")
            GTEST_SKIP() << "needs the throw-away keyring of tests/support/with-keyring.sh";
        folder = testsupport::freshDir("data");
    }
    // Returns the raw bytes of a file in the data folder, so a test can search them for secret
    // texts exactly as they sit on disk.
    QByteArray fileBytes(const char* name) { return testsupport::readFile(folder + "/" + name); }
    // Returns the "records" object of the store entry that belongs to one data file. The entry is
    // found under the key SavedComputers::storeKey makes from the file's full path. The result is
    // an empty object when the entry is not Found, so a size of 0 covers both a missing entry and
    // an entry with no records.
    QJsonObject storeEntry(const char* name) {
        const auto answer = PasswordStore::read(SavedComputers::storeKey(folder + "/" + name));
        if (answer.status != PasswordStore::Status::Found) return {};
        return QJsonDocument::fromJson(answer.data).object().value("records").toObject();
    }
    QString folder;
};

// The plain record carries no secrets and is left out of the store. The store still holds one
// member for each record that has secrets, even where uids repeat: A and C share a uid and give 3
// members, and D and E share one and give 2.
TEST_F(SavedComputersStore, SecretsGoToTheStoreAndComeBack) {
    const QByteArray uid = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    SavedComputers saved(folder);
    saved.savedRecords = {recordWithSecrets("A", "aaa", uid), recordWithSecrets("B", "bbb"),
                          recordWithSecrets("C", "ccc", uid)};  // same uid as A
    session::ConnectionRecord plain;
    plain.name = "no secrets";
    plain.address = "192.0.2.20";
    saved.savedRecords << plain;
    // The keyed lists go to kByComputerFile, as the size check on that file's entry below shows.
    saved.savedRecordsDict["account-1"] = {recordWithSecrets("D", "ddd", uid)};
    saved.savedRecordsDict["account-2"] = {recordWithSecrets("E", "eee", uid)};
    ASSERT_TRUE(saved.save());
    EXPECT_TRUE(saved.recordsSecretsInStore());
    EXPECT_TRUE(saved.byComputerSecretsInStore());

    const QByteArray records = fileBytes(SavedComputers::kRecordsFile);
    const QByteArray byComputer = fileBytes(SavedComputers::kByComputerFile);
    ASSERT_FALSE(records.isEmpty());
    ASSERT_FALSE(byComputer.isEmpty());
    // secretTexts expands each marker into the secret strings recordWithSecrets put into the
    // record. None of them may appear in the bytes of either file.
    for (const char* marker : {"aaa", "bbb", "ccc", "ddd", "eee"})
        for (const QString& secret : secretTexts(marker)) {
            EXPECT_FALSE(records.contains(secret.toUtf8())) << secret.toStdString();
            EXPECT_FALSE(byComputer.contains(secret.toUtf8())) << secret.toStdString();
        }
    EXPECT_TRUE(records.contains("account-A"));  // the rest of the record is there
    EXPECT_EQ(storeEntry(SavedComputers::kRecordsFile).size(), 3);    // A, B, C; not the plain one
    EXPECT_EQ(storeEntry(SavedComputers::kByComputerFile).size(), 2);  // D and E, one uid

    SavedComputers loaded(folder);
    const SavedComputers::LoadReport report = loaded.load();
    EXPECT_TRUE(report.problems.isEmpty());
    EXPECT_EQ(report.secretsMissing, 0);
    ASSERT_EQ(loaded.savedRecords.size(), 4);
    // Records are compared by index, so loading must keep the saved order, including the plain
    // record at index 3.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(sameRecord(loaded.savedRecords[i], saved.savedRecords[i])) << i;
    ASSERT_EQ(loaded.savedRecordsDict.size(), 2);
    EXPECT_TRUE(sameRecord(loaded.savedRecordsDict["account-1"][0], saved.savedRecordsDict["account-1"][0]));
    EXPECT_TRUE(sameRecord(loaded.savedRecordsDict["account-2"][0], saved.savedRecordsDict["account-2"][0]));

    // Saved again unchanged: the same ids, the same entry.
    const QJsonObject before = storeEntry(SavedComputers::kRecordsFile);
    // QJsonObject equality compares every key and value, so any id handed out anew would change
    // the entry.
    ASSERT_TRUE(loaded.save());
    EXPECT_EQ(storeEntry(SavedComputers::kRecordsFile), before);
}

// A records file written straight through RecordArchive holds its secrets in plain text. Loading
// must accept it, and the next save must move the secrets out of the file.
TEST_F(SavedComputersStore, FilesWithSecretsInsideLoadAndAreProtectedAtTheNextSave) {
    const QList<session::ConnectionRecord> old{recordWithSecrets("Old", "old")};
    ASSERT_TRUE(session::RecordArchive::saveRecords(folder + "/" + SavedComputers::kRecordsFile, old));
    // This proves the starting file really holds the token, so the absence check after the save
    // means something.
    ASSERT_TRUE(fileBytes(SavedComputers::kRecordsFile).contains("token-old"));

    SavedComputers saved(folder);
    saved.load();
    ASSERT_EQ(saved.savedRecords.size(), 1);
    EXPECT_TRUE(sameRecord(saved.savedRecords[0], old[0]));
    ASSERT_TRUE(saved.save());
    for (const QString& secret : secretTexts("old"))
        EXPECT_FALSE(fileBytes(SavedComputers::kRecordsFile).contains(secret.toUtf8()));

    SavedComputers again(folder);
    again.load();
    ASSERT_EQ(again.savedRecords.size(), 1);
    EXPECT_TRUE(sameRecord(again.savedRecords[0], old[0]));
}

TEST_F(SavedComputersStore, ClearedSecretsStayClearedAndTheEntryGoes) {
    SavedComputers saved(folder);
    saved.savedRecords = {recordWithSecrets("A", "aaa"), recordWithSecrets("B", "bbb")};
    ASSERT_TRUE(saved.save());

    SavedComputers loaded(folder);
    loaded.load();
    // "Clear saved credentials" and a token the user removed.
    loaded.savedRecords[0].OSPassword = std::nullopt;
    loaded.savedRecords[0].sharedToken = std::nullopt;
    ASSERT_TRUE(loaded.save());
    SavedComputers again(folder);
    again.load();
    EXPECT_FALSE(again.savedRecords[0].OSPassword);
    EXPECT_FALSE(again.savedRecords[0].sharedToken);
    EXPECT_EQ(again.savedRecords[0].password, "pw-aaa");
    EXPECT_EQ(again.savedRecords[1].sharedToken, "token-bbb");

    // No secrets left at all: nothing stays behind in the store.
    for (auto& r : again.savedRecords) app::RecordSecrets::strip(r);
    ASSERT_TRUE(again.save());
    EXPECT_EQ(PasswordStore::read(SavedComputers::storeKey(folder + "/" + SavedComputers::kRecordsFile)).status,
              PasswordStore::Status::NotFound);
    SavedComputers last(folder);
    last.load();
    EXPECT_FALSE(app::RecordSecrets::hasSecrets(last.savedRecords[0]));
    EXPECT_TRUE(app::RecordSecrets::refOf(last.savedRecords[0]).isEmpty());
}

// The store entry is deleted behind the files' back. Loading still returns the record and its
// name, counts 1 in secretsMissing, and leaves storeUnavailable false because the store did
// answer. The record comes back with no secrets at all.
TEST_F(SavedComputersStore, AnEntryThatWentMissingIsReportedNotInvented) {
    SavedComputers saved(folder);
    saved.savedRecords = {recordWithSecrets("A", "aaa")};
    ASSERT_TRUE(saved.save());
    ASSERT_TRUE(PasswordStore::remove(SavedComputers::storeKey(folder + "/" + SavedComputers::kRecordsFile)));

    SavedComputers loaded(folder);
    const auto report = loaded.load();
    EXPECT_EQ(report.secretsMissing, 1);
    EXPECT_FALSE(report.storeUnavailable);
    ASSERT_EQ(loaded.savedRecords.size(), 1);
    EXPECT_EQ(loaded.savedRecords[0].name, "A");
    EXPECT_FALSE(app::RecordSecrets::hasSecrets(loaded.savedRecords[0]));
}

} // namespace
