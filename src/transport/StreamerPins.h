#pragma once
// Trust on first use for streamer certificates. Streamers show self-signed
// certificates, so the first certificate seen for a streamer is remembered
// (its SHA-256) and every later session must show the same one. A changed
// certificate is refused until the user accepts it (acceptNewCertificate).
//
// A streamer is named by its unique id from the cloud list (hexadecimal) when
// known, else by "address:port". The pins live in "known_streamers" in the
// data folder, one "<id> <64 hex digits>" line per streamer, mode 0600.
// Lines this version does not understand are kept as they are.

#include <QByteArray>
#include <QString>

#include <optional>

namespace transport {

class StreamerPins {
public:
    static constexpr const char* kFileName = "known_streamers";

    enum class Verdict {
        FirstUse,  // no pin yet: the certificate is pinned now
        Match,     // the pinned certificate
        Changed,   // another certificate than the pinned one: refuse
        Failed,    // bad id or fingerprint, or the pin file cannot be read: refuse
    };

    // Checks sha256 (32 bytes) against the pin of id and pins it on first use.
    static Verdict checkAndPin(const QString& id, const QByteArray& sha256);
    // The user trusts this certificate from now on (replaces the pin).
    static bool acceptNewCertificate(const QString& id, const QByteArray& sha256);
    // The pinned SHA-256, if any (also nullopt when the file cannot be read).
    static std::optional<QByteArray> pinnedCertificate(const QString& id);
    // Whether this streamer has spoken TLS with us before.
    static bool hasPin(const QString& id) { return pinnedCertificate(id).has_value(); }

    // 1 to 256 printable characters without spaces.
    static bool isValidId(const QString& id);
    // The id of a streamer without a known unique id.
    static QString idForAddress(const QString& address, int port);
    static QString filePath();
};

} // namespace transport
