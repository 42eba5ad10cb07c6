/*
 * Turns a LinkSecurity value into text for people: a short label for each path, a longer
 * explanation, and a colon-separated fingerprint.
 */
#include "session/LinkSecurity.h"

#include <QStringList>

namespace session {

QString LinkSecurity::fingerprintText(const QByteArray& sha256) {
    QStringList parts;
    parts.reserve(sha256.size());
    // Each byte becomes two uppercase, zero-padded hex digits: bytes 0xAB, 0x0C give AB:0C; an
    // empty input gives an empty string.
    for (const char c : sha256) parts.append(QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0')).toUpper());
    return parts.join(u':');
}

QString LinkSecurity::shortText() const {
    switch (path) {
    case Path::Unknown: return {};
    case Path::PlainLan:
    case Path::RelayPlain: return QStringLiteral("Not encrypted");
    case Path::RelayTls: return QStringLiteral("Encrypted to relay");
    case Path::LanTls:
    case Path::RelayTunnel: return QStringLiteral("Encrypted");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

QString LinkSecurity::description() const {
    QString text;
    switch (path) {
    case Path::Unknown: return {};
    // The plain paths and the relay-TLS path return early, so they never mention the certificate.
    case Path::PlainLan:
        return QStringLiteral("Not encrypted: this session travels in the clear over the local network. "
                              "Anyone on the network can see and change it.");
    case Path::RelayPlain:
        return QStringLiteral("Not encrypted: this session travels in the clear through the relay.");
    case Path::RelayTls:
        return QStringLiteral("Encrypted between this computer and the relay, which can read the session; "
                              "not encrypted end to end.");
    case Path::LanTls: text = QStringLiteral("Encrypted with TLS directly to the remote computer."); break;
    case Path::RelayTunnel:
        text = QStringLiteral("Encrypted with TLS end to end through the relay; the relay cannot read it.");
        break;
    }
    // Only the two TLS-to-streamer paths get here; the pin sentence is always added, and the
    // fingerprint line only when a hash is stored.
    text += pinMatched ? QStringLiteral(" Its certificate is the one it showed before.")
                       : QStringLiteral(" First secure connection: its certificate is remembered from now on.");
    if (!certificateSha256.isEmpty())
        text += QStringLiteral("\nSHA-256 fingerprint: %1").arg(fingerprintText(certificateSha256));
    return text;
}

} // namespace session
