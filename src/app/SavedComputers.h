#pragma once
// The computers the user saved ("vesk.dat", a list of records) and the saved
// per-computer preferences ("veskbyap.dat", lists of records by key), both in
// the data folder.
//
// Secrets of the records do not go into the files when the password store can
// take them (see RecordSecrets); when it cannot, they stay in the file as
// before, so nothing the user saved is ever dropped, and the log says they
// could not be protected. Files with secrets inline load as they always did.
//
// A file that cannot be read is moved aside (never deleted) and the load
// report says where it went; a file read only in part leaves a copy beside it.

#include "session/ConnectionRecord.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace app {

class SavedComputers {
public:
    static constexpr const char* kRecordsFile = "vesk.dat";
    static constexpr const char* kByComputerFile = "veskbyap.dat";
    static const QString kByComputerKind;  // "records-by-key"
    static constexpr int kMaxKeys = 100000;

    struct FileProblem {
        QString file;      // file name
        bool refused = false;  // nothing could be read
        QString keptAs;    // where the file (or a copy of what was skipped) is
        QString error;
    };
    struct LoadReport {
        QList<FileProblem> problems;
        int secretsMissing = 0;   // records whose secrets the store did not have
        bool storeUnavailable = false;
    };

    explicit SavedComputers(const QString& folder);

    const QString& folder() const { return folder_; }
    QString recordsPath() const;
    QString byComputerPath() const;
    // The password-store entry of a saved file.
    static QString storeKey(const QString& path);

    LoadReport load();
    // Writes both files; false when either could not be written.
    bool save();

    QList<session::ConnectionRecord> savedRecords;
    QMap<QString, QList<session::ConnectionRecord>> savedRecordsDict;

    // Probe results are not worth keeping across starts.
    static void resetVolatileFields(session::ConnectionRecord& record);

    // Used by tests: whether the last save put the secrets of each file in the store.
    bool recordsSecretsInStore() const { return state_[0].inStore; }
    bool byComputerSecretsInStore() const { return state_[1].inStore; }

private:
    struct FileState {
        // The file named records whose secrets the store held, and the store
        // could not be asked: until it answers, those must not be forgotten.
        bool unresolved = false;
        // The store may hold an entry for the file.
        bool entryMayExist = false;
        bool inStore = false;
    };

    void loadSecrets(const QString& path, const QList<session::ConnectionRecord*>& records,
                     FileState& state, LoadReport& report);
    // Takes secrets out of the records to write when the store accepts them.
    // strip tells the caller to write the records without them.
    void prepareSave(const QString& path, const QList<session::ConnectionRecord*>& records,
                     FileState& state, bool& strip);
    FileState state_[2];
    QString folder_;
};

} // namespace app
