#pragma once
// How a session's bytes travel between this client and the streamer, for the
// session window's lock and its log line.

#include <QByteArray>
#include <QString>

namespace session {

struct LinkSecurity {
    enum class Path {
        Unknown,     // not connected yet
        PlainLan,    // one TCP socket per channel, in the clear
        LanTls,      // TLS to the streamer on the local network
        RelayPlain,  // through the relay, in the clear
        RelayTls,    // TLS to the relay only: the relay sees the session
        RelayTunnel, // TLS to the streamer inside the relay's TLS session
    };

    Path path = Path::Unknown;
    // The streamer's certificate (LanTls, RelayTunnel): its SHA-256, and
    // whether it is the one pinned in an earlier session (false: pinned now,
    // on first use).
    QByteArray certificateSha256;
    bool pinMatched = false;

    bool known() const { return path != Path::Unknown; }
    // Nobody between here and the streamer can read the session.
    bool endToEnd() const { return path == Path::LanTls || path == Path::RelayTunnel; }
    bool encrypted() const { return endToEnd() || path == Path::RelayTls; }

    // A few words for the toolbar ("Encrypted", "Not encrypted", ...).
    QString shortText() const;
    // A sentence or two for the tooltip and the log, with the fingerprint.
    QString description() const;
    // "AB:CD:..." of a SHA-256, for people to compare.
    static QString fingerprintText(const QByteArray& sha256);
};

} // namespace session
