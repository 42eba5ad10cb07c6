/*
 * Moves a saved computer's secret fields in and out of a JSON map and manages the per-record id
 * that links a record to its entry. The five optional text secrets are listed once in kTextSecrets
 * as pointers to members, so hasSecrets, secretsOf, strip and fill all walk the same fields.
 * password (empty means none) and OSPassword (bytes, carried as Base64) are handled beside that
 * list. The id is kept in the record's extraInfo map.
 */
#include "app/RecordSecrets.h"

#include "platform/SharedExtensions.h"

#include <QJsonValue>
#include <QSet>

namespace app {

namespace {

using session::ConnectionRecord;
using OptText = std::optional<QString> session::ConnectionRecordFields::*;

// The optional text secrets, with their names in the JSON map.
constexpr std::pair<const char*, OptText> kTextSecrets[] = {
    {"sharedToken", &session::ConnectionRecordFields::sharedToken},
    {"sharedCredential", &session::ConnectionRecordFields::sharedCredential},
    {"xPasscode", &session::ConnectionRecordFields::xPasscode},
    {"personalCode", &session::ConnectionRecordFields::personalCode},
    {"rmmSessionPwd", &session::ConnectionRecordFields::rmmSessionPwd},
};

} // namespace

bool RecordSecrets::hasSecrets(const ConnectionRecord& r) {
    // A non-empty password counts, and so does any present optional, even one holding an empty
    // string.
    if (!r.password.isEmpty() || r.OSPassword) return true;
    for (const auto& [name, field] : kTextSecrets)
        if (r.*field) return true;
    return false;
}

QJsonObject RecordSecrets::secretsOf(const ConnectionRecord& r) {
    QJsonObject out;
    if (!r.password.isEmpty()) out.insert("password", r.password);
    for (const auto& [name, field] : kTextSecrets)
        if (r.*field) out.insert(name, *(r.*field));
    if (r.OSPassword) out.insert("OSPassword", QString::fromLatin1(r.OSPassword->toBase64()));
    return out;
}

void RecordSecrets::strip(ConnectionRecord& r) {
    r.password.clear();
    for (const auto& [name, field] : kTextSecrets) r.*field = std::nullopt;
    r.OSPassword = std::nullopt;
}

int RecordSecrets::fill(ConnectionRecord& r, const QJsonObject& secrets) {
    int filled = 0;
    const QJsonValue password = secrets.value("password");
    // The password is taken only as a non-empty string, whereas the text secrets below also accept
    // an empty string, which then counts as a secret.
    if (r.password.isEmpty() && password.isString() && !password.toString().isEmpty()) {
        r.password = password.toString();
        ++filled;
    }
    for (const auto& [name, field] : kTextSecrets) {
        const QJsonValue v = secrets.value(name);
        if (!(r.*field) && v.isString()) {
            r.*field = v.toString();
            ++filled;
        }
    }
    const QJsonValue os = secrets.value("OSPassword");
    if (!r.OSPassword && os.isString()) {
        // Invalid Base64 leaves OSPassword unset and uncounted instead of storing partly decoded
        // bytes.
        auto decoded = QByteArray::fromBase64Encoding(os.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) {
            r.OSPassword = *decoded;
            ++filled;
        }
    }
    return filled;
}

QString RecordSecrets::refOf(const ConnectionRecord& r) {
    if (!r.extraInfo) return {};
    const QVariant v = r.extraInfo->value(kRefKey);
    // A value of any other type is treated as no id.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void RecordSecrets::setRef(ConnectionRecord& r, const QString& ref) {
    if (!r.extraInfo) r.extraInfo = QVariantMap();
    r.extraInfo->insert(kRefKey, ref);
}

void RecordSecrets::clearRef(ConnectionRecord& r) {
    if (!r.extraInfo || !r.extraInfo->contains(kRefKey)) return;
    r.extraInfo->remove(kRefKey);
    // A map that only held the id was made for it.
    if (r.extraInfo->isEmpty()) r.extraInfo = std::nullopt;
}

// Earlier records win: the first record keeps its id. A later record whose id is empty or already
// used gets its uid in hex; when that is missing or taken too, it gets "r-" plus 16 random
// characters, retried until unused. Example: of two records both carrying id X, the first keeps X
// and the second gets its uid's hex.
void RecordSecrets::assignRefs(const QList<ConnectionRecord*>& records) {
    QSet<QString> used;
    for (ConnectionRecord* r : records) {
        if (!hasSecrets(*r)) {
            clearRef(*r);
            continue;
        }
        QString ref = refOf(*r);
        if (ref.isEmpty() || used.contains(ref)) {
            ref = r->uid() ? platform::convertDataToHexString(*r->uid()) : QString();
            if (ref.isEmpty() || used.contains(ref)) {
                do {
                    ref = "r-" + platform::randomAlphanumericStringWithLength(16);
                } while (used.contains(ref));
            }
            setRef(*r, ref);
        }
        used.insert(ref);
    }
}

} // namespace app
