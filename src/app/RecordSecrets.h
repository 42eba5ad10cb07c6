#pragma once
// The secret fields of a saved computer: the security-code hash, the shared
// token and credential, the pass code, the personal code, the remote-
// management session password and the operating-system password. Saved files
// keep them out of the file: they go to the password store as one JSON map per
// file, from a per-record id to that record's secrets, and the record written
// to the file carries only the id (in extraInfo under kRefKey).
//
// The id is the record's uid in hex when no other record of the file has it,
// else a random one; it stays with the record in memory so that later saves
// reuse it.

#include "session/ConnectionRecord.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace app {

class RecordSecrets {
public:
    static constexpr const char* kRefKey = "FieldDeskSecretsRef";

    static bool hasSecrets(const session::ConnectionRecord& record);
    // The record's secrets as JSON (OSPassword in Base64); empty when none.
    static QJsonObject secretsOf(const session::ConnectionRecord& record);
    // The record without its secrets.
    static void strip(session::ConnectionRecord& record);
    // Fills the secret fields that are empty in the record from the JSON;
    // values of the wrong type are skipped. The number of fields filled.
    static int fill(session::ConnectionRecord& record, const QJsonObject& secrets);

    // The id kept in the record, or empty.
    static QString refOf(const session::ConnectionRecord& record);
    static void setRef(session::ConnectionRecord& record, const QString& ref);
    static void clearRef(session::ConnectionRecord& record);

    // Gives every record that has secrets an id unique among the records, and
    // takes the id away from records that have none.
    static void assignRefs(const QList<session::ConnectionRecord*>& records);
};

} // namespace app
