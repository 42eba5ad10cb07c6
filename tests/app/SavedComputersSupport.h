#pragma once
// Records with every kind of secret, for the saved-computer tests.

#include "app/RecordSecrets.h"
#include "session/ConnectionRecord.h"

#include <QByteArray>
#include <QList>

namespace apptest {

// A record whose secrets all carry the marker text, so a file can be searched for them.
inline session::ConnectionRecord recordWithSecrets(const QString& name, const QString& marker,
                                                   std::optional<QByteArray> uid = std::nullopt) {
    session::ConnectionRecord r;
    r.name = name;
    r.address = "192.0.2.10";
    r.password = "pw-" + marker;
    r.sharedToken = "token-" + marker;
    r.sharedCredential = "credential-" + marker;
    r.xPasscode = "passcode-" + marker;
    r.personalCode = "personal-" + marker;
    r.rmmSessionPwd = "rmm-" + marker;
    r.OSAccount = "account-" + name;  // not a secret
    r.OSPassword = QByteArray("ospw-") + marker.toUtf8();
    r.setUid(uid);
    return r;
}

inline QStringList secretTexts(const QString& marker) {
    return {"pw-" + marker,       "token-" + marker,  "credential-" + marker, "passcode-" + marker,
            "personal-" + marker, "rmm-" + marker,    "ospw-" + marker};
}

// Equal apart from the id that links a record to its stored secrets.
inline bool sameRecord(session::ConnectionRecord a, session::ConnectionRecord b) {
    app::RecordSecrets::clearRef(a);
    app::RecordSecrets::clearRef(b);
    return a == b;
}

} // namespace apptest
