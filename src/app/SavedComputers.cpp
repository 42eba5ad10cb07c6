/*
 * Loads and saves the two files of saved computers: a records file handled by RecordArchive, and a
 * keyed archive that maps string keys to lists of records. On load, each file's records are filled
 * from that file's password store entry. state_[0] and state_[1] remember for each file whether
 * the store answered and whether an entry may exist. save() reuses that state: prepareSave puts
 * secrets into the store, and only when that succeeds are the copies written to disk stripped,
 * while the in-memory records keep their secrets. Problems that leave a file unread or only partly
 * read are collected in the LoadReport.
 */
#include "app/SavedComputers.h"

#include "app/RecordSecrets.h"
#include "cloud/PasswordStore.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/KeyedArchive.h"
#include "platform/XdgPaths.h"
#include "session/RecordArchive.h"

#include <QCborArray>
#include <QCborMap>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace app {

using session::ConnectionRecord;
using session::RecordArchive;
using session::RecordLoadResult;

const QString SavedComputers::kByComputerKind = QStringLiteral("records-by-key");

namespace {

// 16 MiB (16 777 216 bytes); a larger store entry is rejected without being parsed.
constexpr qsizetype kMaxSecretsBytes = 16 * 1024 * 1024;
// Written into each store entry; reading does not check it.
constexpr int kSecretsVersion = 1;

void logLine(const QString& line) { diagnostics::logLine(2, line); }

// Keeps a file that could not be read in full under a new name beside it.
QString keepAside(const QString& path, bool move) {
    // The stamp has one-second resolution. If the name exists, -1 up to -999 are appended; when
    // all of these are taken, or the rename or copy fails, the result is empty and nothing is
    // kept.
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = path + ".bad-" + stamp;
    for (int i = 1; QFileInfo::exists(target) && i < 1000; ++i)
        target = path + ".bad-" + stamp + "-" + QString::number(i);
    if (QFileInfo::exists(target)) return {};
    if (!(move ? QFile::rename(path, target) : QFile::copy(path, target))) return {};
    // Owner-only permissions, since a kept file can hold secrets that stayed in the file.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    return target;
}

// The pointers point into list's storage, so list must not be resized while they are in use.
QList<ConnectionRecord*> pointersTo(QList<ConnectionRecord>& list) {
    QList<ConnectionRecord*> out;
    for (ConnectionRecord& r : list) out.append(&r);
    return out;
}

// The map of a store entry; none when it is not one.
std::optional<QJsonObject> parseSecrets(const QByteArray& data) {
    // Expects an object with a "records" object inside it; bad JSON, any other shape or oversized
    // data gives none.
    if (data.size() > kMaxSecretsBytes) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue records = doc.object().value("records");
    if (!records.isObject()) return std::nullopt;
    return records.toObject();
}

// Fills records from the map; the number of records that named an entry and
// still have no secrets.
int fillFrom(const QJsonObject& map, const QList<ConnectionRecord*>& records) {
    // Records without an id are skipped and not counted. A record whose entry is missing or not an
    // object counts as missing only when it has no secrets of its own, so a record that kept its
    // secrets in the file is not counted.
    int missing = 0;
    for (ConnectionRecord* r : records) {
        const QString ref = RecordSecrets::refOf(*r);
        if (ref.isEmpty()) continue;
        const QJsonValue entry = map.value(ref);
        if (entry.isObject()) RecordSecrets::fill(*r, entry.toObject());
        if (!RecordSecrets::hasSecrets(*r)) ++missing;
    }
    return missing;
}

} // namespace

SavedComputers::SavedComputers(const QString& folder) : folder_(folder) {}

QString SavedComputers::recordsPath() const { return folder_ + "/" + kRecordsFile; }
QString SavedComputers::byComputerPath() const { return folder_ + "/" + kByComputerFile; }

// Using the absolute path means the same file reaches the same entry however folder_ was written.
QString SavedComputers::storeKey(const QString& path) {
    return "saved-computers:" + QFileInfo(path).absoluteFilePath();
}

// Zeroes the status fields and the WAN address and port fields on load, so loaded records start
// without values from an earlier run.
void SavedComputers::resetVolatileFields(ConnectionRecord& r) {
    r.probe_status = 0;
    r.jingle_status = false;
    r.jingle_model = false;
    r.wanIP = 0;
    r.wanAuthPort = 0;
    r.wanVideoPort = 0;
    r.wanAudioPort = 0;
}

void SavedComputers::loadSecrets(const QString& path, const QList<ConnectionRecord*>& records,
                                 FileState& state, LoadReport& report) {
    // The state is reset on every load. A file whose records name no id never touches the store
    // and keeps entryMayExist false.
    state = FileState{};
    int named = 0;
    for (const ConnectionRecord* r : records)
        if (!RecordSecrets::refOf(*r).isEmpty()) ++named;
    if (named == 0) return;
    state.entryMayExist = true;
    const cloud::PasswordStore::Answer answer = cloud::PasswordStore::read(storeKey(path));
    const QString name = QFileInfo(path).fileName();
    switch (answer.status) {
    // The records stay unfilled but keep their ids, and unresolved makes the next save ask the
    // store again before writing.
    case cloud::PasswordStore::Status::Unavailable:
        state.unresolved = true;
        report.storeUnavailable = true;
        logLine(QString("Saved computers: the password store is not available (%1); %2 computers of %3 "
                        "load without their security codes")
                    .arg(answer.errorString)
                    .arg(named)
                    .arg(name));
        return;
    case cloud::PasswordStore::Status::NotFound:
        // Nothing is filled here; the call only counts the named records that still have no
        // secrets.
        report.secretsMissing += fillFrom(QJsonObject(), records);
        break;
    case cloud::PasswordStore::Status::Found: {
        const std::optional<QJsonObject> map = parseSecrets(answer.data);
        // An unreadable entry is treated like an empty map, so its records count as missing.
        if (!map) logLine(QString("Saved computers: the password store entry of %1 could not be read").arg(name));
        report.secretsMissing += fillFrom(map.value_or(QJsonObject()), records);
        break;
    }
    }
    if (report.secretsMissing > 0)
        logLine(QString("Saved computers: the password store does not hold the secrets of %1 computers of %2")
                    .arg(report.secretsMissing)
                    .arg(name));
}

SavedComputers::LoadReport SavedComputers::load() {
    LoadReport report;

    const RecordLoadResult records = RecordArchive::loadRecords(recordsPath());
    // A refused file, or one of which a copy was kept, is reported, flagged as refused only in the
    // first case.
    if (records.status == RecordLoadResult::Status::Refused || !records.keptCopy.isEmpty())
        report.problems.append({kRecordsFile, records.status == RecordLoadResult::Status::Refused,
                                records.keptCopy, records.error});
    savedRecords = records.records;
    for (ConnectionRecord& r : savedRecords) resetVolatileFields(r);
    loadSecrets(recordsPath(), pointersTo(savedRecords), state_[0], report);
    logLine("Saved loaded");

    savedRecordsDict.clear();
    const QString byPath = byComputerPath();
    const platform::ArchiveReadResult archive = platform::KeyedArchive::read(byPath, kByComputerKind);
    // The reader has already moved a refused archive aside, and its new path is what gets
    // reported.
    if (archive.status == platform::ArchiveReadResult::Status::Refused) {
        logLine(QString("The saved file is corrupt, moved aside [%1]").arg(byPath));
        report.problems.append({kByComputerFile, true, archive.movedAside, archive.error});
    } else if (archive.ok() && !archive.root.isMap()) {
        // A readable archive whose root is not a map is moved aside like a refused one, so the
        // next save starts a fresh file.
        const QString kept = keepAside(byPath, true);
        logLine(QString("The saved file is corrupt, moved aside [%1]").arg(byPath));
        report.problems.append({kByComputerFile, true, kept, "not a map of record lists"});
    } else if (archive.ok()) {
        int skipped = 0, reset = 0, keys = 0;
        const QCborMap map = archive.root.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            // Keys beyond kMaxKeys and non-string keys are skipped rather than loaded, and they
            // count toward the partial-read copy below.
            if (++keys > kMaxKeys || !it.key().isString()) {
                ++skipped;
                continue;
            }
            RecordLoadResult list = RecordArchive::decodeList(it.value());
            if (!list.ok()) {
                ++skipped;
                continue;
            }
            skipped += list.skipped;
            reset += list.fieldsReset;
            for (ConnectionRecord& r : list.records) resetVolatileFields(r);
            savedRecordsDict.insert(it.key().toString(), std::move(list.records));
        }
        if (skipped || reset) {
            // The next save rewrites the file with only what was read.
            const QString kept = keepAside(byPath, false);
            logLine(QString("Saved computers: %1 was read in part; %2")
                        .arg(byPath, kept.isEmpty() ? QString("could not keep a copy") : "a copy is kept as " + kept));
            report.problems.append({kByComputerFile, false, kept, {}});
        }
    }
    QList<ConnectionRecord*> all;
    // Records of all keys are filled together because they share one store entry for this file.
    for (auto& list : savedRecordsDict) all += pointersTo(list);
    loadSecrets(byPath, all, state_[1], report);
    logLine("SavedAP loaded");
    return report;
}

// Decides for one file whether its secrets go to the store; strip tells save() to write that file
// without them. Ids must be assigned before the map is built, because the map is keyed by refOf.
void SavedComputers::prepareSave(const QString& path, const QList<ConnectionRecord*>& records,
                                 FileState& state, bool& strip) {
    strip = false;
    state.inStore = false;
    const QString key = storeKey(path);
    const QString name = QFileInfo(path).fileName();

    // Secrets that could not be loaded earlier are read now, before anything is written, because
    // the write below replaces the store entry and the removal below deletes it. Without this step
    // those secrets would be lost.
    if (state.unresolved) {
        const cloud::PasswordStore::Answer answer = cloud::PasswordStore::read(key);
        if (answer.status == cloud::PasswordStore::Status::Unavailable) {
            // What the store holds stays there; the records keep their ids so
            // a later start can still fill them in.
            logLine(QString("Saved computers: the password store is still not available; %1 keeps its "
                            "secrets in the file, unprotected")
                        .arg(name));
            return;
        }
        if (answer.status == cloud::PasswordStore::Status::Found)
            fillFrom(parseSecrets(answer.data).value_or(QJsonObject()), records);
        state.unresolved = false;
    }

    int withSecrets = 0;
    for (const ConnectionRecord* r : records)
        if (RecordSecrets::hasSecrets(*r)) ++withSecrets;
    RecordSecrets::assignRefs(records);
    if (withSecrets == 0) {
        // If the removal fails, entryMayExist stays true, so the next save tries again.
        if (state.entryMayExist && cloud::PasswordStore::remove(key)) state.entryMayExist = false;
        return;
    }

    QJsonObject map;
    for (const ConnectionRecord* r : records)
        if (RecordSecrets::hasSecrets(*r)) map.insert(RecordSecrets::refOf(*r), RecordSecrets::secretsOf(*r));
    const QJsonObject entry{{"version", kSecretsVersion}, {"records", map}};
    cloud::PasswordStore::Answer failure;
    // Only a successful write lets the file lose its secrets.
    if (cloud::PasswordStore::write(key, QJsonDocument(entry).toJson(QJsonDocument::Compact), &failure)) {
        state.entryMayExist = true;
        state.inStore = true;
        strip = true;
        return;
    }
    // The file keeps everything: the secrets in it are the current ones, so
    // the ids would only point at an older copy in the store.
    for (ConnectionRecord* r : records) RecordSecrets::clearRef(*r);
    logLine(QString("Saved computers: the password store is not available (%1); the secrets of %2 "
                    "computers stay in %3, unprotected")
                .arg(failure.errorString)
                .arg(withSecrets)
                .arg(name));
}

// Writes both files even when the first write fails, each through its own FileState.
bool SavedComputers::save() {
    if (!platform::xdg::ensureDir(folder_)) {
        logLine(QString("Saved computers: cannot create the data folder %1").arg(folder_));
        return false;
    }
    bool strip = false;

    // Runs on the in-memory records, which keep their secrets but can gain or lose ids; only the
    // copy that is written gets stripped.
    prepareSave(recordsPath(), pointersTo(savedRecords), state_[0], strip);
    QList<ConnectionRecord> records = savedRecords;
    if (strip)
        for (ConnectionRecord& r : records) RecordSecrets::strip(r);
    bool ok = RecordArchive::saveRecords(recordsPath(), records);

    QList<ConnectionRecord*> all;
    for (auto& list : savedRecordsDict) all += pointersTo(list);
    // prepareSave resets strip, so the records file's answer does not carry over to this file.
    prepareSave(byComputerPath(), all, state_[1], strip);
    QCborMap map;
    for (auto it = savedRecordsDict.constBegin(); it != savedRecordsDict.constEnd(); ++it) {
        QList<ConnectionRecord> list = it.value();
        if (strip)
            for (ConnectionRecord& r : list) RecordSecrets::strip(r);
        map.insert(it.key(), RecordArchive::encodeList(list));
    }
    // The write comes before && ok, so it still runs when the records file failed; the result is
    // false if either write failed.
    ok = platform::KeyedArchive::write(byComputerPath(), kByComputerKind, map) && ok;
    return ok;
}

} // namespace app
