/*
 * Works out and stores the identifiers this client presents: a 16-byte user identifier and a
 * hardware address text, both kept in preferences, and two identifiers hashed from them. derive
 * calls userUUID, then identifierMacText, then hashes the pair twice, once with an empty tag and
 * once with kAzrsTag. Both helpers write back to prefs, so later starts reuse the same values.
 * getHostName and buildClientInfoDict shape the text that goes with a client identifier.
 */
#include "app/ClientIdentity.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"
#include "transport/CryptoHelpers.h"
#include "wakeup/InterfaceAddress.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

namespace app {

namespace {

constexpr int kUuidBytes = 16;

QByteArray randomUuidBytes() {
    QByteArray bytes(kUuidBytes, '\0');
    // Fills kUuidBytes / 4 = 4 words of 32 bits, so the 16 bytes are covered only while kUuidBytes
    // stays a multiple of 4.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kUuidBytes / 4);
    // Shaped as a version 4 UUID, as a derived user UUID would be a valid one.
    bytes[6] = char((uchar(bytes[6]) & 0x0f) | 0x40);
    // Byte 6 keeps its low nibble under version 4 (0xff becomes 0x4f); byte 8 keeps its low six
    // bits under variant bits 10 (0xff becomes 0xbf).
    bytes[8] = char((uchar(bytes[8]) & 0x3f) | 0x80);
    return bytes;
}

// "0123...cdef" or "{0123-...}" forms of a UUID written as text by an older version.
QByteArray uuidFromText(const QString& text) {
    // Braced and dashed forms parse here; a null result falls through to the bare 32-hex-digit
    // form, and any other text gives an empty array that the caller replaces.
    const QUuid uuid = QUuid::fromString(text.trimmed());
    if (!uuid.isNull()) return uuid.toRfc4122();
    static const QRegularExpression hex32("^[0-9a-fA-F]{32}$");
    if (hex32.match(text.trimmed()).hasMatch()) return QByteArray::fromHex(text.trimmed().toLatin1());
    return {};
}

} // namespace

QByteArray ClientIdentity::userUUID(platform::Preferences& prefs) {
    const QVariant stored = prefs.value(kUserIdentifierKey);
    // Only a byte array of exactly 16 bytes is returned unchanged.
    if (stored.typeId() == QMetaType::QByteArray && stored.toByteArray().size() == kUuidBytes)
        return stored.toByteArray();
    QByteArray uuid;
    if (stored.typeId() == QMetaType::QString) {
        uuid = uuidFromText(stored.toString());
        // The text entry is removed and then rewritten as bytes below, so the text path runs once.
        prefs.remove(kUserIdentifierKey);
    } else if (stored.isValid()) {
        // An absent key (invalid variant) is a first start and is not logged; any other type or a
        // wrong-size byte array is.
        diagnostics::logLine(2, "The stored user identifier is not 16 bytes; a new one is made");
    }
    // Covers an absent key, unparsable text and a wrong size alike.
    if (uuid.size() != kUuidBytes) uuid = randomUuidBytes();
    prefs.setValue(kUserIdentifierKey, uuid);
    return uuid;
}

QString ClientIdentity::currentMacText() {
    // The first interface, in the order broadcastInterfaceNames gives, that yields an address
    // wins.
    for (const QString& name : wakeup::broadcastInterfaceNames()) {
        if (auto mac = wakeup::getMacAddress(name))
            return platform::convertDataToHexString(
                QByteArray(reinterpret_cast<const char*>(mac->data()), int(mac->size())));
    }
    return {};
}

QString ClientIdentity::identifierMacText(platform::Preferences& prefs) {
    // A stored value in any other form (upper case, separators) counts as absent and is replaced
    // by the current address.
    static const QRegularExpression hex12("^[0-9a-f]{12}$");
    const QString stored = prefs.stringValue(kIdentifierMacKey);
    if (hex12.match(stored).hasMatch()) return stored;
    const QString current = currentMacText();
    // An empty result is not stored, so the next start looks again.
    if (!current.isEmpty()) prefs.setValue(kIdentifierMacKey, current);
    return current;
}

QByteArray ClientIdentity::deriveIdentifier(const QString& macText, const QString& tag,
                                            const QByteArray& userUUID) {
    // For example, 12 address digits, the tag "AZRS" and 32 hex digits of the user identifier hash
    // 48 characters; the untagged identifier hashes 44.
    const QByteArray text = (macText + tag + platform::convertDataToHexString(userUUID)).toUtf8();
    uint8_t digest[20];
    transport::SHA1_Hash(reinterpret_cast<const uint8_t*>(text.constData()), size_t(text.size()), 0, digest);
    // SHA-1 gives 20 bytes; only the first 16 are kept.
    return QByteArray(reinterpret_cast<const char*>(digest), kUuidBytes);
}

ClientIdentity ClientIdentity::derive(platform::Preferences& prefs) {
    ClientIdentity id;
    id.userUUIDData = userUUID(prefs);
    id.macText = identifierMacText(prefs);
    id.userSpaceUUIDData = deriveIdentifier(id.macText, QString(), id.userUUIDData);
    // The two identifiers differ only by the tag; streamerUUIDData stays empty.
    id.azrsUUIDData = deriveIdentifier(id.macText, kAzrsTag, id.userUUIDData);
    return id;
}

QString ClientIdentity::getHostName() {
    QString name = QSysInfo::machineHostName();
    // Quotes go before the empty check, so a name made only of quotes also becomes "Linux".
    name.remove('"');
    return name.isEmpty() ? QStringLiteral("Linux") : name;
}

QVariantMap ClientIdentity::buildClientInfoDict(const QByteArray& clientIdentifier, const QString& appVersion,
                                                const QString& hostName) {
    return {
        {"UUID", platform::convertDataToHexString(clientIdentifier)},
        {"BUNDLEID", QString(kBundleIdentifier)},
        {"APPVERSION", appVersion},
        {"DEVICEID", QString(kDeviceId)},
        {"UPSELLINFO", QString("0000000000000000")},
        {"USERACCOUNT", QString(kUserAccount)},
        {"OEMID", QString("")},
        {"EXTRAID", QString("")},
        {"CLIENTHOST", hostName},
    };
}

} // namespace app
