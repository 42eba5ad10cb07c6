/*
 * Builds the complete response bodies the test cloud service sends, each as a ready UTF-8 byte
 * array. Most answers are fixed XML with Fixture values spliced in through esc, so the client can
 * be checked against known session passwords, tokens, relay keys and ports. generatedListAnswer
 * builds a computer list of any length from a repeating three-way pattern. htmlPage, entityBomb,
 * nilClassesAnswer and hugeAnswer give malformed, hostile or oversized bodies for the matching
 * faults. The functions keep no state and can be called in any order.
 */
#include "CloudXml.h"

namespace cloudsvc {

namespace {
// toHtmlEscaped turns <, >, & and " into entities, so a fixture value or e-mail holding those
// characters cannot end an attribute or element early; every attribute here is double-quoted, so
// apostrophes need no escaping.
QByteArray esc(const QString& s) { return s.toHtmlEscaped().toUtf8(); }
} // namespace

// Only the session password varies; the notification block is fixed, so every sign-in sees the
// same notice.
QByteArray userAnswer(const Fixture& f) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<user sessionpwd=\"" + esc(f.sessionPassword) + "\">\n"
           "  <notification>\n"
           "    <info no=\"3\" kind=\"news\" severity=\"1\" until=\"20301231 23:59:00\">\n"
           "      <text>First notice</text><text>Welcome back</text>\n"
           "      <link>https://quenlo.example/news</link>\n"
           "    </info>\n"
           "  </notification>\n"
           "</user>\n";
}

QByteArray createdUserAnswer(const QString& email) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<user email=\"" + esc(email) + "\"/>\n";
}

// The fixed list puts several edge cases in one answer: a group with an empty name, a server with
// an empty name and a single contact, differently cased status values, an empty wakeupinfo, and a
// shared server carrying the fixture's token. Only relayPort, relayKey and sharedToken come from
// the fixture.
QByteArray serverListAnswer(const Fixture& f) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<servers>\n"
           "  <group name=\"Office\" id=\"10\" rdptype=\"1\"/>\n"
           "  <group name=\"\" id=\"11\"/>\n"
           "  <streamers>\n"
           "    <server name=\"Front desk\" id=\"101\" uuid=\"00112233445566778899aabbccddeeff\" status=\"Up\"\n"
           "            max_encryption=\"2\" force_auth=\"1\" os=\"3\" s_qnid=\"\" tag_ids=\"1,2\" zrs_ver=\"7.1\">\n"
           "      <contact addr=\"127.0.0.1\" macaddr=\"0a1b2c3d4e5f\" kind=\"lan\" port=\"6783\" fqdn=\"front.test\"/>\n"
           "      <contact addr=\"127.0.0.2\" kind=\"relay\" port=\"" + QByteArray::number(f.relayPort) + "\" key=\"" +
           esc(f.relayKey) + "\"/>\n"
           "      <remotewakeup>\n"
           "        <wakeupinfo><vendor>quenlo</vendor><status>ready</status><wakeup>1</wakeup></wakeupinfo>\n"
           "        <wakeupinfo></wakeupinfo>\n"
           "      </remotewakeup>\n"
           "    </server>\n"
           "    <server name=\"\" id=\"102\" uuid=\"ffeeddccbbaa99887766554433221100\" status=\"offline\">\n"
           "      <contact addr=\"127.0.0.3\" kind=\"wifi\" port=\"6783\"/>\n"
           "    </server>\n"
           "  </streamers>\n"
           "  <shared_servers>\n"
           "    <server name=\"Lent laptop\" id=\"201\" uuid=\"0102030405060708090a0b0c0d0e0f10\" status=\"UP\"\n"
           "            shared_token=\"" + esc(f.sharedToken) + "\"/>\n"
           "  </shared_servers>\n"
           "</servers>\n";
}

// With computers at zero or below the loop never runs and the list holds an empty streamers
// element.
QByteArray generatedListAnswer(const Fixture& f) {
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n  <streamers>\n";
    for (int i = 0; i < f.computers; ++i) {
        // Example: i = 4 gives kind 1, id 1004, a LAN contact on deadPort plus a relay contact,
        // and a uuid of 0x10000004 in hex left-padded with zeros to 32 characters, unique per
        // computer; i = 5 gives kind 2, status offline, a LAN contact on deadPort and no relay.
        const int kind = i % 3;  // 0 LAN, 1 relay only, 2 offline
        // The LAN computers share the identifier the test streamer answers the probe with by default.
        const QByteArray uuid = kind == 0 ? QByteArray("00112233445566778899aabbccddeeff")
                                          : QByteArray::number(0x10000000 + i, 16).rightJustified(32, '0');
        out += "    <server name=\"Computer " + QByteArray::number(i) + "\" id=\"" + QByteArray::number(1000 + i) +
               "\" uuid=\"" + uuid + "\" status=\"" + (kind == 2 ? "offline" : "up") + "\" os=\"5\">\n";
        out += "      <contact addr=\"127.0.0.1\" kind=\"lan\" port=\"" +
               QByteArray::number(kind == 0 ? f.lanPort : f.deadPort) + "\"/>\n";
        if (kind == 1)
            out += "      <contact addr=\"" + esc(f.relayHost) + "\" kind=\"relay\" port=\"" +
                   QByteArray::number(f.relayPort) + "\" key=\"" + esc(f.relayKey) + "\"/>\n";
        out += "    </server>\n";
    }
    return out + "  </streamers>\n</servers>\n";
}

// hexId is only echoed, escaped, as the computer attribute; the relay is always the fixture's
// host, port and key whatever computer is asked for.
QByteArray relayAnswer(const Fixture& f, const QString& hexId) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<relays computer=\"" + esc(hexId) + "\">\n"
           "  <relay ip_addr=\"" + esc(f.relayHost) + "\" port=\"" + QByteArray::number(f.relayPort) +
           "\" zrc_key=\"" + esc(f.relayKey) + "\" fqdn=\"relay.test\"/>\n</relays>\n";
}

QByteArray teamsAnswer() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<teams count=\"2\">\n"
           "  <team id=\"1\" name=\"Support\" owner=\"boss@quenlo.example\" user_role=\"admin\" user_status=\"enabled\"/>\n"
           "  <team id=\"2\" name=\"Lab\" owner=\"lab@quenlo.example\" user_role=\"member\" user_status=\"disabled\"/>\n"
           "</teams>\n";
}

// The credential is the token with cred- in front, so a test can tell the two apart yet derive one
// from the other.
QByteArray sharedTokenAnswer(const Fixture& f) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<result>\n"
           "  <token code=\"" + esc(f.sharedToken) + "\"/>\n"
           "  <service status=\"ready\"><credential>cred-" + esc(f.sharedToken) +
           "</credential><host>127.0.0.1</host></service>\n</result>\n";
}

// The host inside info differs from the direct host child, so a client that reads the wrong host
// element ends up with ignored.test instead of 127.0.0.1.
QByteArray serviceQueryAnswer(const QString& computerId) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<service status=\"online\" computer=\"" + esc(computerId) +
           "\"><info><host>ignored.test</host></info><host>127.0.0.1</host></service>\n";
}

QByteArray statusFileAnswer() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<systemcrisis>\n"
           "  <info no=\"7\" kind=\"outage\" severity=\"2\" until=\"20301231 12:00:00\">\n"
           "    <text>The sign-in service is down for maintenance</text><text>Sessions keep working</text>\n"
           "    <link>https://status.quenlo.example/</link>\n"
           "  </info>\n</systemcrisis>\n";
}

QByteArray emptyAnswer() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<result/>\n"; }

QByteArray errorsAnswer(const QString& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<errors><error>" + esc(text) + "</error></errors>\n";
}

QByteArray nilClassesAnswer() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nil-classes type=\"array\"/>\n"; }

QByteArray htmlPage() {
    return "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
           "<body><h1>Bad Gateway</h1><p>The upstream server is not answering.<br></body></html>\n";
}

// Declares lol, then lol1 to lol9, each made of ten references to the one before, so lol9 expands
// to 10^9 copies of lol, about 3 GB of text, in a parser that expands entities fully.
QByteArray entityBomb() {
    QByteArray dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE servers [\n <!ENTITY lol \"lol\">\n";
    QByteArray prev = "lol";
    for (int i = 1; i <= 9; ++i) {
        const QByteArray name = "lol" + QByteArray::number(i);
        dtd += " <!ENTITY " + name + " \"" + QByteArray("&" + prev + ";").repeated(10) + "\">\n";
        prev = name;
    }
    // lol9 is referenced both in an attribute and in element text, so the expansion is reached
    // whether the client reads attributes or character data.
    return dtd + "]>\n<servers><group name=\"&" + prev + ";\" id=\"1\"/><error>&" + prev + ";</error></servers>\n";
}

// Whole group lines are appended until the size reaches bytes, so the result exceeds bytes by less
// than one group line plus the closing tag; a bytes value at or below the header length yields no
// groups at all.
QByteArray hugeAnswer(qsizetype bytes) {
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n";
    const QByteArray group = "  <group name=\"filler group with a long name to make the answer big\" id=\"1\"/>\n";
    // Reserving up front spares the multi-megabyte loop from reallocating on most appends.
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += group;
    return out + "</servers>\n";
}

} // namespace cloudsvc
