/*
 * Builds the file-session request. requestJson orders the client's identity fields, and adds the
 * OS account and a hashed personal code only when pw_require asks for the account. buildRequest
 * packs that JSON with the security-code digest into a veskMsg through the handshake helpers, and
 * isFile64 reads the streamer's answer.
 */
#include "session/FileAuthentication.h"

#include "session/ConnectionRecord.h"
#include "transport/CryptoHelpers.h"

#include <QMetaType>

#include <cstdint>

namespace session {

namespace {

// Lower-case hex of the SHA-1 of the UTF-8 text: 20 digest bytes give 40 digits.
QString sha1Hex(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    uint8_t digest[20];
    transport::SHA1_Hash(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), 0, digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 20).toHex());
}

} // namespace

// Keys are appended in the order the streamer reads them. pCode is sent only for a present,
// non-empty personal code, and only as its SHA-1 hex.
QByteArray FileAuthentication::requestJson(const ConnectionRecord& record, const Identity& who) {
    handshake::OrderedJson json;
    if (record.pw_require & kOsAccountRequired) {
        json.emplace_back("osAcct", record.OSAccount.value_or(QString()));
        json.emplace_back("osDomain", record.OSDomain.value_or(QString()));
        json.emplace_back("osPwd", record.getOSPasswordString());
        if (record.personalCode && !record.personalCode->isEmpty())
            json.emplace_back("pCode", sha1Hex(*record.personalCode));
    }
    json.emplace_back("dispName", who.dispName);
    json.emplace_back("deviceName", who.deviceName);
    json.emplace_back("displayName", who.displayName);
    json.emplace_back("uuid", who.uuid);
    json.emplace_back("qnid", who.qnid);
    json.emplace_back("version", who.version);
    json.emplace_back("file64", true);
    return handshake::orderedJsonText(json);
}

bool FileAuthentication::buildRequest(const ConnectionRecord& record, const Identity& who, veskMsg& msg) {
    const handshake::Digest digest = handshake::securityCodeDigest(record.password);
    return handshake::buildJsonRequest(veskMsg::kTypeFile, digest, requestJson(record, who), msg);
}

// Only a real boolean true counts, so a string "true" or the number 1 under "file64" reads as no.
bool FileAuthentication::isFile64(const handshake::JsonReply& reply) {
    const QVariant value = reply.answer.value(QStringLiteral("file64"));
    return value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace session
