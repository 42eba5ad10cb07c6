/*
 * Checks and decodes launch URLs and builds a connection record from them. parse refuses unusual
 * text, splits the query into a LaunchRequest, and checks the address, port, resolution and name
 * with the local helpers. createLaunchRecord turns an accepted request into a record with one LAN
 * interface and a fresh uuid. shownName and describeTarget prepare text for the user, and
 * maskSecurityCode rewrites the raw argv string in place.
 */
#include "app/LaunchUrl.h"

#include "platform/SharedExtensions.h"
#include "session/RecordInterface.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace app {

namespace {

// Covers the C0 range and DEL, and through the category check also C1 controls such as U+0085.
bool hasControlCharacter(const QString& text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return true;
    return false;
}

// Host names as resolvers take them: dot-separated labels of letters, digits
// and hyphens, no label starting with a hyphen (so nothing reads as an option).
bool isHostName(const QString& text) {
    // Limits are 253 characters in all and 63 per label; letters must be ASCII, so names with
    // accented letters are refused.
    if (text.isEmpty() || text.size() > 253) return false;
    const QStringList labels = text.split('.');
    for (const QString& label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith('-')) return false;
        for (QChar c : label)
            if (!(c.isDigit() || (c.unicode() < 0x80 && c.isLetter()) || c == '-')) return false;
    }
    return true;
}

bool isAddress(const QString& text) {
    QString bare = text;
    // Bracketed IPv6 literals such as "[::1]" are unwrapped for QHostAddress; the host-name
    // fallback gets the original text, so brackets never pass as a host name.
    if (bare.startsWith('[') && bare.endsWith(']')) bare = bare.mid(1, bare.size() - 2);
    QHostAddress address;
    if (address.setAddress(bare)) return true;
    return isHostName(text);
}

// The security code's value is masked; everything else of the query is the
// caller's own text and safe to log once control characters are refused.
QString maskedQuery(const QStringList& parts) {
    QStringList out;
    for (const QString& part : parts)
        out.append(part.startsWith(QLatin1String("securitycode")) ? QStringLiteral("securitycode=***")
                                                                    : part);
    return out.join('&');
}

// A number as the whole text: digits only (no sign, space or trailing text),
// at most `digits` of them; none otherwise.
std::optional<int> plainNumber(const QString& text, int digits) {
    // With at most five digits the value stays below 100000 and cannot overflow an int; "0" passes
    // here, and the caller checks the range.
    if (text.isEmpty() || text.size() > digits) return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

LaunchUrlParse refuse(LaunchUrlParse result, const QString& why) {
    result.outcome = LaunchUrlParse::Outcome::Refused;
    result.error = why;
    return result;
}

} // namespace

// Example: "  -42abc" gives -42, "abc" gives 0, and "99999999999" gives INT_MAX.
int LaunchUrl::intValue(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == '+' || text.at(i) == '-')) negative = text.at(i++) == '-';
    int64_t value = 0;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i) {
        value = value * 10 + (text.at(i).unicode() - '0');
        // Accumulation stops once the value passes INT_MAX + 1, which keeps the int64_t from
        // overflowing on long runs of digits while still letting "-2147483648" land exactly on
        // INT_MIN.
        if (value > int64_t(std::numeric_limits<int>::max()) + 1) break;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(value);
}

std::optional<QString> LaunchUrl::decodeName(const QString& raw) {
    QByteArray bytes = raw.toUtf8();
    // Replaced in the raw bytes before decoding, so an escaped plus sign still decodes to a
    // literal "+" while a bare "+" becomes a space.
    bytes.replace('+', ' ');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes.at(i) != '%') continue;
        // Every "%" must be followed by two hex digits; "%4" at the end or "%zz" makes the whole
        // name invalid instead of being kept as text.
        if (i + 2 >= bytes.size() || !isxdigit(uchar(bytes.at(i + 1))) || !isxdigit(uchar(bytes.at(i + 2))))
            return std::nullopt;
        i += 2;
    }
    std::optional<QString> text = platform::stringWithUTF8StringData(QByteArray::fromPercentEncoding(bytes));
    if (!text || hasControlCharacter(*text)) return std::nullopt;
    return text;
}

LaunchUrlParse LaunchUrl::parse(const QString& url) {
    LaunchUrlParse result;
    // These text checks run before QUrl parsing, so over-long input, control characters and white
    // space never reach the parser.
    if (url.size() > kMaxLength)
        return refuse(result, QString("the URL is longer than %1 characters").arg(kMaxLength));
    if (hasControlCharacter(url)) return refuse(result, QStringLiteral("the URL holds control characters"));
    for (QChar c : url)
        if (c.isSpace()) return refuse(result, QStringLiteral("the URL holds white space"));

    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return refuse(result, QStringLiteral("not a valid URL"));
    // FullyEncoded keeps the host and query percent-encoded, so the query is split at literal "&"
    // and "=", and escapes are decoded only for the name.
    result.host = parsed.host(QUrl::FullyEncoded);
    const QString query = parsed.query(QUrl::FullyEncoded);
    const QStringList parts = query.split('&');
    result.loggableQuery = maskedQuery(parts);

    // The handler host is compared without regard to case; the scheme is not checked here.
    if (result.host.compare(QLatin1String(kHost), Qt::CaseInsensitive) != 0) {
        result.outcome = LaunchUrlParse::Outcome::OtherHost;
        const QLatin1String ours(kHost);
        // The foreign host goes through shownName before it is put into the message, so format and
        // control characters in it do not reach the text.
        result.error = result.host.isEmpty()
                           ? QString("the link names no handler; this program opens links to %1").arg(ours)
                           : QString("the link is meant for \"%1\", not for %2").arg(shownName(result.host), ours);
        return result;
    }

    enum Field { Ip, Port, SecurityCode, Resolution, Name, Type };
    static constexpr std::array<const char*, 6> prefixes{"ip", "port", "securitycode",
                                                         "resolution", "name", "type"};
    LaunchRequest& request = result.request;
    std::optional<QString> rawName;
    bool haveIp = false;
    for (const QString& part : parts) {
        // Only the piece after the first "=" is used, so "name=a=b" yields "a".
        const QStringList pieces = part.split('=');
        // A part without "=" carries no value.
        if (pieces.size() < 2) continue;
        const QString& value = pieces.at(1);
        for (size_t f = 0; f < prefixes.size(); ++f) {
            // Prefixes are tried in table order and the first match wins; a later part for the
            // same field overwrites an earlier one, so "port=1&port=2" keeps "2".
            if (!part.startsWith(QLatin1String(prefixes[f]))) continue;
            switch (Field(f)) {
            case Ip: request.ip = value; haveIp = true; break;
            case Port: request.port = value; break;
            case SecurityCode: request.securitycode = value; break;
            case Resolution: request.resolution = value; break;
            case Name: rawName = value; break;
            case Type: request.type = value; break;
            }
            break;
        }
    }

    // A present but empty value, as in "ip=", also counts as no address.
    if (!haveIp || request.ip.isEmpty()) {
        result.outcome = LaunchUrlParse::Outcome::NoAddress;
        result.error = QStringLiteral("the link names no computer (it has no \"ip\" value)");
        return result;
    }
    if (!isAddress(request.ip))
        return refuse(result, QStringLiteral("the address is neither an IP address nor a host name"));
    // A missing port or resolution keeps the request's defaults "6783" and "2", and both pass
    // these checks.
    const std::optional<int> port = plainNumber(request.port, 5);
    if (!port || *port < 1 || *port > kMaxPort)
        return refuse(result, QString("the port is not a number from 1 to %1").arg(kMaxPort));
    // Only a single digit is accepted, so the resolution is 0 to 3 and "03" is refused.
    const std::optional<int> resolution = plainNumber(request.resolution, 1);
    if (!resolution || *resolution > 3)
        return refuse(result, QStringLiteral("the resolution is not a number from 0 to 3"));
    if (rawName) {
        request.name = decodeName(*rawName);
        if (!request.name)
            return refuse(result, QStringLiteral("the name is not valid percent-encoded UTF-8 text"));
    }
    result.outcome = LaunchUrlParse::Outcome::Connect;
    return result;
}

session::ConnectionRecord LaunchUrl::createLaunchRecord(const LaunchRequest& request,
                                                        const std::optional<QString>& passwordHash) {
    session::ConnectionRecord record;
    if (request.name) record.name = shownName(*request.name);
    // Only "1" and "0" set a type; any other value leaves the record's default type.
    if (request.type) {
        if (*request.type == QLatin1String("1"))
            record.type = 3;
        else if (*request.type == QLatin1String("0"))
            record.type = 5;
    }
    record.address = request.ip;
    record.port = intValue(request.port);
    if (passwordHash) record.password = *passwordHash;
    record.online = true;
    record.resolution = intValue(request.resolution);
    record.capability = 1;
    session::RecordInterface lan;
    lan.type = session::RecordInterface::kindLan;
    lan.address = record.address;
    lan.port = record.port;
    record.interfaces = {lan};
    // A random uuid makes each launch a record of its own, separate from any saved computer.
    record.uuid = platform::randomAlphanumericStringWithLength(12);
    return record;
}

QString LaunchUrl::describeTarget(const session::ConnectionRecord& record) {
    // An IPv6 address is bracketed so the port stays separate: "fe80::1" with port 6783 gives
    // "[fe80::1]:6783".
    const QString host = record.address.contains(':') && !record.address.startsWith('[')
                             ? '[' + record.address + ']'
                             : record.address;
    const QString where = QString("%1:%2").arg(host).arg(record.port);
    const QString name = shownName(record.name);
    return name.isEmpty() ? where : QString("%1 (named \u201c%2\u201d)").arg(where, name);
}

QString LaunchUrl::shownName(const QString& name) {
    QList<char32_t> kept;
    for (qsizetype i = 0; i < name.size();) {
        const QChar c = name.at(i);
        char32_t code = c.unicode();
        qsizetype units = 1;
        // Works per code point: a valid surrogate pair counts as one character, while a lone
        // surrogate has category Other_Surrogate and is dropped.
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, name.at(i + 1));
            units = 2;
        }
        i += units;
        switch (QChar::category(code)) {
        case QChar::Other_Format:
        case QChar::Other_Control:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            continue;
        default:
            kept.append(code);
        }
    }
    const bool cut = kept.size() > kMaxShownNameLength;
    // When cut, 63 code points are kept and the ellipsis makes 64; trimming comes before the
    // ellipsis, so a cut name never has spaces in front of it.
    if (cut) kept.resize(kMaxShownNameLength - 1);
    QString out = QString::fromUcs4(kept.constData(), kept.size()).trimmed();
    if (cut) out += QChar(0x2026);
    return out;
}

bool LaunchUrl::maskSecurityCode(char* text) {
    if (!text) return false;
    char* p = std::strchr(text, '?');
    if (!p) return false;
    bool masked = false;
    ++p;
    // Parts of the query, up to the fragment.
    while (*p && *p != '#') {
        char* end = p;
        while (*end && *end != '&' && *end != '#') ++end;
        char* eq = static_cast<char*>(std::memchr(p, '=', size_t(end - p)));
        if (eq) {
            // The name as the parser sees it: percent escapes decoded.
            const QByteArray key = QByteArray::fromPercentEncoding(QByteArray(p, eq - p));
            if (key.toLower().startsWith("securitycode")) {
                // Bytes are overwritten one for one, so the string's length and the rest of argv
                // stay where they are.
                for (char* v = eq + 1; v < end; ++v) *v = '*';
                masked = masked || eq + 1 < end;
            }
        }
        p = *end == '&' ? end + 1 : end;
    }
    return masked;
}

} // namespace app
