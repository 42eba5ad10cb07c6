// Launch URLs: what each query sets, what is ignored, and hostile input.
#include "app/LaunchUrl.h"

#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using app::LaunchRequest;
using app::LaunchUrl;
using Outcome = app::LaunchUrlParse::Outcome;

namespace {

// One row of the parse table. The defaults (no address, port "6783", resolution "2", no code, name
// or type) are what a connecting URL that omits those parts must yield, so most rows list only
// what differs.
struct ParseCase {
    const char* what;
    QString url;
    Outcome outcome;
    QString ip = {};
    QString port = "6783";
    std::optional<QString> code = std::nullopt;
    QString resolution = "2";
    std::optional<QString> name = std::nullopt;
    std::optional<QString> type = std::nullopt;
};

// The scheme and the one host the parser accepts; the host is compared without case, and the
// scheme is not checked at all.
const QString base = "fielddesk://com.quenlo.remote?";

// Connect, OtherHost for a wrong or missing host, NoAddress for a missing or empty ip, Refused for
// input rejected outright. The port limit is 65533 because port+2 must still fit: 65533+2=65535
// passes, while 65534+2=65536 is refused.
TEST(LaunchUrlParse, Table) {
    const ParseCase cases[] = {
        {"address only, every default", base + "ip=10.0.0.5", Outcome::Connect, "10.0.0.5"},
        {"every field", base + "ip=10.0.0.5&port=7000&securitycode=abc&resolution=3&name=Office&type=1",
         Outcome::Connect, "10.0.0.5", "7000", "abc", "3", "Office", "1"},
        {"order does not matter", base + "type=0&name=A&ip=192.168.1.2", Outcome::Connect, "192.168.1.2",
         "6783", std::nullopt, "2", "A", "0"},
        // Prefix matching: the first prefix a part begins with decides.
        {"ipv sets the address", base + "ipv=10.0.0.9", Outcome::Connect, "10.0.0.9"},
        {"portnumber sets the port", base + "ip=10.0.0.5&portnumber=7100", Outcome::Connect, "10.0.0.5", "7100"},
        {"names sets the name", base + "ip=h&names=X", Outcome::Connect, "h", "6783", std::nullopt, "2", "X"},
        {"the later part wins", base + "ip=10.0.0.1&ip=10.0.0.2", Outcome::Connect, "10.0.0.2"},
        {"second piece of a value with =", base + "ip=10.0.0.5&securitycode=a=b", Outcome::Connect, "10.0.0.5",
         "6783", "a"},
        {"unknown parts are ignored", base + "foo=1&ip=10.0.0.5&bar", Outcome::Connect, "10.0.0.5"},
        {"host compared without case", "fielddesk://COM.Quenlo.REMOTE?ip=10.0.0.5", Outcome::Connect, "10.0.0.5"},
        {"any scheme", "other://com.quenlo.remote?ip=10.0.0.5", Outcome::Connect, "10.0.0.5"},
        {"host name address", base + "ip=office-pc.example.lan", Outcome::Connect, "office-pc.example.lan"},
        {"IPv6 address", base + "ip=::1", Outcome::Connect, "::1"},
        {"name decoded", base + "ip=10.0.0.5&name=My+Mac%C3%A9", Outcome::Connect, "10.0.0.5", "6783",
         std::nullopt, "2", QString::fromUtf8("My Mac\xc3\xa9")},
        {"encoded plus stays a plus", base + "ip=10.0.0.5&name=A%2BB", Outcome::Connect, "10.0.0.5", "6783",
         std::nullopt, "2", "A+B"},
        {"highest usable port", base + "ip=10.0.0.5&port=65533", Outcome::Connect, "10.0.0.5", "65533"},

        {"other host", "fielddesk://com.example.remote?ip=10.0.0.5", Outcome::OtherHost},
        {"host as a prefix of another", "fielddesk://com.quenlo.remote.evil.example?ip=10.0.0.5", Outcome::OtherHost},
        {"no host", "fielddesk:?ip=10.0.0.5", Outcome::OtherHost},
        {"missing ip", base + "port=7000&name=A", Outcome::NoAddress},
        {"empty ip", base + "ip=", Outcome::NoAddress},
        {"ip without =", base + "ip", Outcome::NoAddress},
        {"no query", "fielddesk://com.quenlo.remote", Outcome::NoAddress},

        {"over-long", base + "ip=10.0.0.5&name=" + QString(LaunchUrl::kMaxLength, 'a'), Outcome::Refused},
        {"bad percent-encoding in the name", base + "ip=10.0.0.5&name=%ZZ", Outcome::Refused},
        {"cut percent escape", base + "ip=10.0.0.5&name=abc%C", Outcome::Refused},
        {"escapes that are not UTF-8", base + "ip=10.0.0.5&name=%C3%28", Outcome::Refused},
        {"encoded control character in the name", base + "ip=10.0.0.5&name=a%0Ab", Outcome::Refused},
        {"raw control character", base + "ip=10.0.0.5\n&name=a", Outcome::Refused},
        {"raw escape character", base + "ip=10.0.0.5&name=\x1b[2J", Outcome::Refused},
        {"white space", base + "ip=10.0.0.5&name=a b", Outcome::Refused},
        {"port zero", base + "ip=10.0.0.5&port=0", Outcome::Refused},
        // The whole text is the number: nothing is read past its digits.
        {"port with trailing text", base + "ip=10.0.0.5&port=18000x", Outcome::Refused},
        {"port with a sign", base + "ip=10.0.0.5&port=%2B7000", Outcome::Refused},
        {"port with leading space", base + "ip=10.0.0.5&port=%207000", Outcome::Refused},
        {"empty port", base + "ip=10.0.0.5&port=", Outcome::Refused},
        {"resolution with trailing text", base + "ip=10.0.0.5&resolution=2x", Outcome::Refused},
        {"port not a number", base + "ip=10.0.0.5&port=http", Outcome::Refused},
        {"negative port", base + "ip=10.0.0.5&port=-1", Outcome::Refused},
        {"port whose +2 is out of range", base + "ip=10.0.0.5&port=65534", Outcome::Refused},
        {"huge port", base + "ip=10.0.0.5&port=99999999999999999999", Outcome::Refused},
        {"resolution out of range", base + "ip=10.0.0.5&resolution=7", Outcome::Refused},
        {"address that reads as an option", base + "ip=-oProxyCommand", Outcome::Refused},
        {"address with a path", base + "ip=10.0.0.5%2Fx", Outcome::Refused},
        {"not a URL", "not a url", Outcome::Refused},
        {"empty", "", Outcome::Refused},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        const app::LaunchUrlParse p = LaunchUrl::parse(c.url);
        // The parser's error text is printed on a mismatch, to show which check decided the
        // outcome.
        EXPECT_EQ(p.outcome, c.outcome) << p.error.toStdString();
        // Every URL that does not connect says why.
        EXPECT_EQ(p.error.isEmpty(), c.outcome == Outcome::Connect) << p.error.toStdString();
        // Fields are compared only for connecting rows, the only ones that list them.
        if (c.outcome != Outcome::Connect) continue;
        EXPECT_EQ(p.request.ip, c.ip);
        EXPECT_EQ(p.request.port, c.port);
        // Code, name and type are optional: an absent part must stay nullopt, not become an empty
        // string.
        EXPECT_EQ(p.request.securitycode, c.code);
        EXPECT_EQ(p.request.resolution, c.resolution);
        EXPECT_EQ(p.request.name, c.name);
        EXPECT_EQ(p.request.type, c.type);
    }
}

TEST(LaunchUrlParse, TheSecurityCodeNeverReachesTheLoggedQuery) {
    // securitycodes also matches the securitycode prefix, so its value x2 must be kept out of the
    // loggable query as well.
    const app::LaunchUrlParse p = LaunchUrl::parse(base + "ip=10.0.0.5&securitycode=hunter2&securitycodes=x2");
    ASSERT_TRUE(p.connects());
    EXPECT_EQ(p.host, "com.quenlo.remote");
    EXPECT_FALSE(p.loggableQuery.contains("hunter2"));
    EXPECT_FALSE(p.loggableQuery.contains("x2"));
    EXPECT_TRUE(p.loggableQuery.contains("ip=10.0.0.5"));
}

TEST(LaunchRecord, BuiltFromTheRequestWithTheDefaults) {
    const app::LaunchUrlParse p = LaunchUrl::parse(base + "ip=10.0.0.5&type=1");
    ASSERT_TRUE(p.connects());
    // No password hash is given, so the record's password stays empty.
    const session::ConnectionRecord r = LaunchUrl::createLaunchRecord(p.request, std::nullopt);
    // type=1 in the link becomes record type 3.
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.address, "10.0.0.5");
    // Port 6783 and resolution 2 are the defaults the parse filled in.
    EXPECT_EQ(r.port, 6783);
    EXPECT_EQ(r.resolution, 2);
    EXPECT_TRUE(r.password.isEmpty());
    EXPECT_TRUE(r.online);
    EXPECT_EQ(r.capability, 1);
    // A single interface entry, of type 0, carrying the link's address and port.
    ASSERT_EQ(r.interfaces.size(), 1);
    EXPECT_EQ(r.interfaces[0].type, 0);
    EXPECT_EQ(r.interfaces[0].address, "10.0.0.5");
    EXPECT_EQ(r.interfaces[0].port, 6783);
    // The uuid is twelve ASCII letters or digits, and a second record built from the same link
    // gets a different one.
    EXPECT_EQ(r.uuid.size(), 12);
    for (QChar c : r.uuid) EXPECT_TRUE(c.isLetterOrNumber() && c.unicode() < 0x80);
    EXPECT_NE(LaunchUrl::createLaunchRecord(p.request, std::nullopt).uuid, r.uuid);
}

// Link type 1 maps to record type 3, while 0 and any other value give 5. Name, port and resolution
// come through as given, resolution 0 included, and the password is exactly the hash passed in.
TEST(LaunchRecord, TypeNamePortResolutionAndPassword) {
    struct Case {
        QString query;
        uint16_t type;
        QString name;
        int32_t port;
        int32_t resolution;
    } cases[] = {
        {"ip=h&type=0", 5, "", 6783, 2},
        {"ip=h&type=1", 3, "", 6783, 2},
        {"ip=h&type=7", 5, "", 6783, 2},  // other values leave the default
        {"ip=h&name=My+Mac%C3%A9&port=7000&resolution=0", 5, QString::fromUtf8("My Mac\xc3\xa9"), 7000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const app::LaunchUrlParse p = LaunchUrl::parse(base + c.query);
        ASSERT_TRUE(p.connects());
        const auto r = LaunchUrl::createLaunchRecord(p.request, transport::hashPassword("1234"));
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.resolution, c.resolution);
        EXPECT_EQ(r.password, transport::hashPassword("1234"));
    }
}

TEST(LaunchRecord, TargetDescriptionShowsTheAddressFirstAndNoSecret) {
    const app::LaunchUrlParse p = LaunchUrl::parse(base + "ip=10.0.0.5&port=7000&name=Desk&securitycode=s3cr3t");
    ASSERT_TRUE(p.connects());
    const auto r = LaunchUrl::createLaunchRecord(p.request, transport::hashPassword("s3cr3t"));
    // Address and port come first, then the name in curly quotes. An IPv6 address is put in
    // brackets so its colons stay apart from the port, as in "[::1]:6783".
    EXPECT_EQ(LaunchUrl::describeTarget(r), QString::fromUtf8("10.0.0.5:7000 (named \u201cDesk\u201d)"));
    const auto v6 = LaunchUrl::createLaunchRecord(LaunchUrl::parse(base + "ip=::1").request, std::nullopt);
    EXPECT_EQ(LaunchUrl::describeTarget(v6), "[::1]:6783");

    // A name that poses as an address (here with a right-to-left override
    // that turns the text around) comes after the real one, without the
    // override.
    const app::LaunchUrlParse spoof = LaunchUrl::parse(
        base + "ip=203.0.113.66&port=7000&name=Bank%E2%80%AE0007:1.0.0.01%E2%80%AC");
    ASSERT_TRUE(spoof.connects());
    const QString shown = LaunchUrl::describeTarget(LaunchUrl::createLaunchRecord(spoof.request, std::nullopt));
    EXPECT_TRUE(shown.startsWith("203.0.113.66:7000 ")) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QChar(0x202e)));
    EXPECT_FALSE(shown.contains(QChar(0x202c)));
}

// A cut name keeps kMaxShownNameLength - 1 characters and adds an ellipsis, so its length stays at
// the limit. A name exactly at the limit is left whole, and an emoji counts as one character
// although it takes two UTF-16 units.
TEST(LaunchRecord, ShownNamesLoseFormatAndControlCharactersAndAreCut) {
    const QString longName(200, 'a');
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");  // one character, two UTF-16 units
    struct Case {
        const char* what;
        QString name;
        QString shown;
    } cases[] = {
        {"plain", "Office PC", "Office PC"},
        {"bidi override and isolate", QString::fromUtf8("A\u202eB\u2066C\u2069"), "ABC"},
        {"zero-width and byte-order marks", QString::fromUtf8("A\u200bB\ufeffC"), "ABC"},
        {"control characters", QString("A\tB") + QChar(0x85) + "C", "ABC"},
        {"line separators", QString::fromUtf8("A\u2028B\u2029C"), "ABC"},
        {"exactly the longest", QString(LaunchUrl::kMaxShownNameLength, 'b'), QString(LaunchUrl::kMaxShownNameLength, 'b')},
        {"cut with an ellipsis", longName, QString(LaunchUrl::kMaxShownNameLength - 1, 'a') + QChar(0x2026)},
        {"cut counts characters, not UTF-16 units", emoji.repeated(100),
         emoji.repeated(LaunchUrl::kMaxShownNameLength - 1) + QChar(0x2026)},
        {"only invisible characters", QString::fromUtf8("\u202e\u200b"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LaunchUrl::shownName(c.name), c.shown);
        // Cleaning twice gives the same text: the ellipsis and the kept characters survive a
        // second pass unchanged, so a name that is already cleaned can go through again.
        EXPECT_EQ(LaunchUrl::shownName(LaunchUrl::shownName(c.name)), c.shown);
    }
    // The record a link builds carries the cleaned name.
    const app::LaunchUrlParse p = LaunchUrl::parse(base + "ip=10.0.0.5&name=A%E2%80%AEB");
    ASSERT_TRUE(p.connects());
    // The override in the link's name is dropped from the record, leaving AB.
    EXPECT_EQ(LaunchUrl::createLaunchRecord(p.request, std::nullopt).name, "AB");
}

// Each character of a code value becomes '*', so the length is kept and the buffer is changed in
// place. The value runs to the next & or # and includes any =, and the part name is matched after
// decoding escapes and without case.
TEST(LaunchUrlMask, SecurityCodesAreOverwrittenInPlace) {
    struct Case {
        const char* what;
        std::string arg;
        std::string masked;
    } cases[] = {
        {"code in the middle", "x://h?ip=1&securitycode=s3cr3t&port=2", "x://h?ip=1&securitycode=******&port=2"},
        {"code at the end", "x://h?securitycode=abc", "x://h?securitycode=***"},
        {"value with =", "x://h?securitycode=a=b&ip=1", "x://h?securitycode=***&ip=1"},
        {"every prefix match", "x://h?securitycodes=a&securitycode=bb", "x://h?securitycodes=*&securitycode=**"},
        {"escaped name", "x://h?%73ecuritycode=abc", "x://h?%73ecuritycode=***"},
        {"upper case name", "x://h?SECURITYCODE=abc", "x://h?SECURITYCODE=***"},
        {"up to the fragment", "x://h?securitycode=ab#securitycode=cd", "x://h?securitycode=**#securitycode=cd"},
        {"no code", "x://h?ip=1&port=2", "x://h?ip=1&port=2"},
        {"empty code", "x://h?securitycode=&ip=1", "x://h?securitycode=&ip=1"},
        {"no query", "x://h/securitycode=abc", "x://h/securitycode=abc"},
        {"not a URL", "--from-url-handler", "--from-url-handler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A writable, NUL-terminated copy, since maskSecurityCode overwrites the characters of the
        // C string it is given, as it does for the program's own command line.
        std::vector<char> buffer(c.arg.begin(), c.arg.end());
        buffer.push_back('\0');
        const bool changed = LaunchUrl::maskSecurityCode(buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.masked);
        // The return value says whether anything was overwritten: it is false for no code, an
        // empty code, no query or an argument that is not a URL.
        EXPECT_EQ(changed, c.arg != c.masked);
    }
    // A null pointer is accepted and reports no change.
    EXPECT_FALSE(LaunchUrl::maskSecurityCode(nullptr));
    // What the program connects to is read before the mask: a masked URL
    // still parses, with the code replaced.
    std::string url = (base + "ip=10.0.0.5&securitycode=hunter2").toStdString();
    ASSERT_TRUE(LaunchUrl::maskSecurityCode(url.data()));
    // The parser takes the stars as the code, one per character of hunter2, so the real code has
    // to be read before masking.
    EXPECT_EQ(LaunchUrl::parse(QString::fromStdString(url)).request.securitycode, "*******");
}

// Unlike port and resolution in a link, intValue is lenient. It skips leading space, takes a sign,
// stops at the first non-digit, gives 0 when no digits lead, and clamps overflow to the int
// limits.
TEST(LaunchUrlIntValue, ReadsLeadingIntegersAndSaturates) {
    EXPECT_EQ(LaunchUrl::intValue("42"), 42);
    EXPECT_EQ(LaunchUrl::intValue("  -7x"), -7);
    EXPECT_EQ(LaunchUrl::intValue("+12"), 12);
    EXPECT_EQ(LaunchUrl::intValue("abc"), 0);
    EXPECT_EQ(LaunchUrl::intValue(""), 0);
    EXPECT_EQ(LaunchUrl::intValue("99999999999999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(LaunchUrl::intValue("-99999999999999999999"), std::numeric_limits<int>::min());
}

} // namespace
