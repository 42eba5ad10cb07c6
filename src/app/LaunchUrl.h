#pragma once
// Launch URLs open one session directly:
//
//   fielddesk://com.quenlo.remote?ip=10.0.0.5&port=6783&securitycode=...&resolution=2&name=My+Mac&type=1
//
// The host names the handler; the scheme is whatever the desktop registered
// (this program registers "fielddesk"). The query is split at "&"; the first
// of the prefixes ip, port, securitycode, resolution, name and type that a
// part begins with decides what it sets ("ipv=..." sets the address), and the
// value is the second piece of the part split at "=".
//
// A URL comes from outside the program (a web page, another user's message),
// so anything unusual is refused with a reason instead of being guessed at:
// over-long text, control characters, broken percent-encoding, an address
// that is neither an IP address nor a host name, a port or resolution that is
// not a plain number in its range ("7000x" is no port).

#include "session/ConnectionRecord.h"

#include <QString>

#include <optional>

namespace app {

// The values a launch URL carries, as text (numbers are checked by parse()).
struct LaunchRequest {
    QString ip;
    QString port = QStringLiteral("6783");
    std::optional<QString> securitycode;  // the plain security code; never logged
    QString resolution = QStringLiteral("2");
    std::optional<QString> name;          // decoded: "+" is a space, percent escapes UTF-8
    std::optional<QString> type;
};

struct LaunchUrlParse {
    enum class Outcome {
        Connect,    // a request to connect to request.ip
        OtherHost,  // a URL for another handler: error says why
        NoAddress,  // no "ip" value: error says why
        Refused,    // malformed or hostile: error says why
    };
    Outcome outcome = Outcome::Refused;
    QString host;
    QString loggableQuery;  // the query with the security code masked
    LaunchRequest request;
    QString error;          // why the URL does not connect (every outcome but Connect)

    bool connects() const { return outcome == Outcome::Connect; }
};

class LaunchUrl {
public:
    static constexpr const char* kHost = "com.quenlo.remote";
    // The scheme the desktop entry registers.
    static constexpr const char* kScheme = "fielddesk";
    static constexpr int kMaxLength = 4096;
    // Ports p, p+1 and p+2 are used, so p stops at 65533.
    static constexpr int kMaxPort = 65533;

    static LaunchUrlParse parse(const QString& url);

    // "+" to space, then percent escapes decoded as UTF-8; none when an escape
    // is broken, the bytes are not UTF-8 or the result holds control characters.
    static std::optional<QString> decodeName(const QString& raw);

    // The record a launch URL connects to. passwordHash is the hash of the
    // security code, or none when the URL carried none.
    static session::ConnectionRecord createLaunchRecord(const LaunchRequest& request,
                                                        const std::optional<QString>& passwordHash);

    // "address:port (named "name")" or "address:port" for asking the user:
    // the address first, so that no name can pose as another address; no
    // secret.
    static QString describeTarget(const session::ConnectionRecord& record);

    static constexpr int kMaxShownNameLength = 64;
    // A name as it may be shown: without format characters (bidirectional
    // overrides, zero-width characters), control characters and line or
    // paragraph separators, at most kMaxShownNameLength characters with an
    // ellipsis when cut.
    static QString shownName(const QString& name);

    // Overwrites the value of every security code in a launch URL held in a
    // C string, in place and without changing its length, so that the code
    // does not stay readable in the process's command line (/proc/<pid>/cmdline
    // shows argv's memory). True when something was masked.
    static bool maskSecurityCode(char* text);

    // The leading integer of a text the way the desktop platform reads one
    // (white space, optional sign, digits; saturating; 0 when there is none).
    static int intValue(const QString& text);
};

} // namespace app
