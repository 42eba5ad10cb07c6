// The cloud service's XML answers: what the event parser collects, what it
// refuses, and the small tree builder.
#include "cloud/CAXmlParser.h"
#include "cloud/ZRXMLParser.h"

#include <gtest/gtest.h>

#include <QDateTime>

using cloud::CAXmlParser;
using cloud::ZRXMLParser;

namespace {

QVariantMap at(const QVariantList& list, int i) { return list.value(i).toMap(); }

const QByteArray kComputerList = R"(<?xml version="1.0"?>
<servers>
  <group name="Office" id="10" rdptype="1"/>
  <group name="" id="x7"/>
  <streamers>
    <server name="Front" id="101" uuid="00ff10" status="Up" os="3" s_qnid="" zrs_ver="7.1">
      <contact addr="10.0.0.5" macaddr="0a1b2c3d4e5f" kind="lan" port="6783"/>
      <contact addr="10.0.0.6" kind="wifi"/>
      <contact addr="10.0.0.7" kind="ethernet"/>
      <remotewakeup>
        <wakeupinfo><vendor>quenlo</vendor><status></status><wakeup>1</wakeup></wakeupinfo>
        <wakeupinfo></wakeupinfo>
      </remotewakeup>
    </server>
    <server name="" id="102" status="online"/>
  </streamers>
  <shared_servers>
    <server name="Lent" id="201" status="up" shared_token="TOKEN-1"/>
    <relay ip_addr="1.2.3.4" port="443" zrc_key="K1" fqdn="r.test"/>
  </shared_servers>
  <streamers>
    <server name="Back" id="103"/>
  </streamers>
  <relay ip_addr="5.6.7.8" port="8443"/>
  <error>first</error><error>second &amp; last</error>
</servers>)";

} // namespace

TEST(CAXmlParserTest, ComputerListIsSortedIntoGroupsServersAndSharedServers) {
    CAXmlParser p;
    ASSERT_TRUE(p.parseData(kComputerList)) << p.error().toStdString();

    ASSERT_EQ(p.groups().size(), 2);
    EXPECT_EQ(at(p.groups(), 0).value("name").toString(), "Office");
    EXPECT_EQ(at(p.groups(), 0).value("id").toLongLong(), 10);
    EXPECT_EQ(at(p.groups(), 0).value("rdptype").toString(), "1");
    EXPECT_EQ(at(p.groups(), 1).value("name").toString(), "GroupStreamer");
    EXPECT_EQ(at(p.groups(), 1).value("id").toLongLong(), 0);  // not a number
    EXPECT_FALSE(at(p.groups(), 1).contains("rdptype"));

    // streamers, shared_servers, streamers again: the third block is not shared.
    ASSERT_EQ(p.servers().size(), 4);
    const QVariantMap front = at(p.servers(), 0);
    EXPECT_EQ(front.value("name").toString(), "Front");
    EXPECT_EQ(front.value("uuid").toByteArray(), QByteArray::fromHex("00ff10"));
    EXPECT_TRUE(front.value("status").toBool());
    EXPECT_EQ(front.value("os").toLongLong(), 3);
    EXPECT_TRUE(front.contains("s_qnid"));
    EXPECT_EQ(front.value("s_qnid").toString(), "");
    EXPECT_FALSE(front.contains("force_auth"));
    EXPECT_FALSE(front.contains("shared_token"));

    const QVariantList contacts = front.value("contacts").toList();
    ASSERT_EQ(contacts.size(), 3);
    EXPECT_EQ(at(contacts, 0).value("macaddr").toByteArray(), QByteArray::fromHex("0a1b2c3d4e5f"));
    EXPECT_EQ(at(contacts, 0).value("port").toLongLong(), 6783);
    EXPECT_EQ(at(contacts, 0).value("kind").toInt(), 0);
    EXPECT_EQ(at(contacts, 1).value("kind").toInt(), 1);
    EXPECT_EQ(at(contacts, 2).value("kind").toInt(), 65535);
    EXPECT_FALSE(at(contacts, 1).contains("port"));

    // Empty texts and empty entries are left out.
    const QVariantList wake = front.value("remotewakeup").toList();
    ASSERT_EQ(wake.size(), 1);
    EXPECT_EQ(at(wake, 0).value("vendor").toString(), "quenlo");
    EXPECT_EQ(at(wake, 0).value("wakeup").toString(), "1");
    EXPECT_FALSE(at(wake, 0).contains("status"));

    const QVariantMap second = at(p.servers(), 1);
    EXPECT_EQ(second.value("name").toString(), "MemberStreamer");
    EXPECT_FALSE(second.value("status").toBool());
    EXPECT_TRUE(second.value("contacts").toList().isEmpty());
    EXPECT_FALSE(second.contains("remotewakeup"));

    EXPECT_EQ(at(p.servers(), 2).value("name").toString(), "Back");
    EXPECT_EQ(at(p.servers(), 3).value("ip_addr").toString(), "5.6.7.8");  // a relay in the list
    EXPECT_EQ(at(p.servers(), 3).value("port").toLongLong(), 8443);

    ASSERT_EQ(p.sharedServers().size(), 2);
    EXPECT_EQ(at(p.sharedServers(), 0).value("shared_token").toString(), "TOKEN-1");
    EXPECT_TRUE(at(p.sharedServers(), 0).value("status").toBool());
    EXPECT_EQ(at(p.sharedServers(), 1).value("zrc_key").toString(), "K1");
    EXPECT_EQ(at(p.sharedServers(), 1).value("fqdn").toString(), "r.test");

    EXPECT_EQ(p.errors(), (QStringList{"first", "second & last"}));
}

TEST(CAXmlParserTest, AttributeReadings) {
    struct { const char* text; int kind; } kinds[] = {
        {"LAN", 0}, {"lan", 0}, {"WLAN", 1}, {"wifi", 1}, {"WiFi", 1}, {"wwan", 2}, {"Relay", 120},
        {"ethernet", 65535}, {"", 65535},
    };
    for (const auto& k : kinds) EXPECT_EQ(CAXmlParser::contactKind(k.text), k.kind) << k.text;

    struct { const char* text; int status; } team[] = {
        {"enabled", 1}, {"enable", 1}, {"disabled", 0}, {"disable", 0}, {"Enabled", 2}, {"", 2}, {"pending", 2},
    };
    for (const auto& t : team) EXPECT_EQ(CAXmlParser::teamUserStatus(t.text), t.status) << t.text;

    struct { const char* text; qint64 value; } numbers[] = {
        {"42", 42}, {"  -7", -7}, {"+5", 5}, {"12ab", 12}, {"ab", 0}, {"", 0},
        {"99999999999999999999999", std::numeric_limits<qint64>::max()},
    };
    for (const auto& n : numbers) EXPECT_EQ(CAXmlParser::numberValue(n.text), n.value) << n.text;

    struct { const char* text; bool up; } statuses[] = {{"up", true}, {"Up", true}, {"UP", true}, {"online", false}, {"", false}};
    for (const auto& s : statuses) {
        CAXmlParser p;
        ASSERT_TRUE(p.parseData(QByteArray("<servers><server status=\"") + s.text + "\"/></servers>"));
        EXPECT_EQ(at(p.servers(), 0).value("status").toBool(), s.up) << s.text;
    }
}

TEST(CAXmlParserTest, UserNotificationsKeepTheLastTextAndStatusEntriesKeepAll) {
    CAXmlParser p;
    ASSERT_TRUE(p.parseData(R"(<result>
      <user sessionpwd="S3cret">
        <notification>
          <info no="3" kind="news" severity="2" until="20301231 23:59:00">
            <text>one</text><text>two</text><link>L1</link><bogus/>
          </info>
          <info no="4" until="not a date"/>
        </notification>
      </user>
      <systemcrisis>
        <info no="7" kind="outage" severity="1"><text>a</text><text>b</text><link>x</link><odd/></info>
        <info no="8"/>
      </systemcrisis>
      <token code="TK-9"/>
      <teams><team id="1" name="Support" owner="o" user_role="admin" user_status="enabled"/><team id="2" user_status="off"/></teams>
      <service status="ready"><info status="late"><host>inner</host></info><credential>C</credential><host>H</host><token code="ignored"/></service>
    </result>)")) << p.error().toStdString();

    ASSERT_EQ(p.userInfo().size(), 1);
    const QVariantMap user = at(p.userInfo(), 0);
    EXPECT_EQ(user.value("sessionpwd").toString(), "S3cret");
    const QVariantList notes = user.value("notification").toList();
    ASSERT_EQ(notes.size(), 2);
    EXPECT_EQ(at(notes, 0).value("text").toStringList(), QStringList{"two"});
    EXPECT_EQ(at(notes, 0).value("link").toStringList(), QStringList{"L1"});
    EXPECT_EQ(at(notes, 0).value("severity").toLongLong(), 2);
    EXPECT_EQ(at(notes, 0).value("until").toDateTime(),
              QDateTime(QDate(2030, 12, 31), QTime(23, 59, 0), Qt::LocalTime));
    EXPECT_FALSE(at(notes, 1).contains("until"));

    ASSERT_EQ(p.statusInfos().size(), 2);
    EXPECT_EQ(at(p.statusInfos(), 0).value("text").toStringList(), (QStringList{"a", "b"}));
    EXPECT_EQ(at(p.statusInfos(), 0).value("link").toStringList(), QStringList{"x"});
    EXPECT_EQ(at(p.statusInfos(), 0).value("kind").toString(), "outage");
    EXPECT_FALSE(at(p.statusInfos(), 1).contains("text"));

    const QVariantList teams = p.teams().value("team").toList();
    ASSERT_EQ(teams.size(), 2);
    EXPECT_EQ(at(teams, 0).value("user_status").toInt(), 1);
    EXPECT_EQ(at(teams, 0).value("owner").toString(), "o");
    EXPECT_EQ(at(teams, 1).value("user_status").toInt(), 2);

    EXPECT_EQ(p.serviceInfo().value("code").toString(), "TK-9");  // the token inside service is ignored
    EXPECT_EQ(p.serviceInfo().value("status").toString(), "ready");
    EXPECT_EQ(p.serviceInfo().value("credential").toString(), "C");
    EXPECT_EQ(p.serviceInfo().value("host").toString(), "H");
}

TEST(CAXmlParserTest, StopsEarlyAndKeepsWhatItHad) {
    struct Case {
        const char* name;
        QByteArray body;
        bool complete;
        int groups;
    } cases[] = {
        {"nil-classes alone", "<nil-classes type=\"array\"/>", true, 0},
        {"nil-classes after a group", "<r><group name=\"a\"/><nil-classes/><group name=\"b\"/></r>", true, 1},
        {"cut off", "<servers><group name=\"a\"/><group name=\"b\"/><group na", false, 2},
        {"mismatched tags", "<servers><group name=\"a\"/></group><group name=\"b\"/></servers>", false, 1},
        {"HTML page", "<!DOCTYPE html><html><body><p>Bad Gateway<br></body></html>", false, 0},
        {"binary", QByteArray("\x00\xff\xfe<group/>", 9), false, 0},
        {"empty", "", true, 0},
    };
    for (const Case& c : cases) {
        CAXmlParser p;
        EXPECT_EQ(p.parseData(c.body), c.complete) << c.name;
        EXPECT_EQ(p.groups().size(), c.groups) << c.name;
        EXPECT_EQ(p.error().isEmpty(), c.complete) << c.name;
    }
}

TEST(CAXmlParserTest, RefusesDocumentTypesEntitiesAndOversizedBodies) {
    QByteArray bomb = "<?xml version=\"1.0\"?><!DOCTYPE servers [<!ENTITY a \"aaaaaaaaaa\">";
    QByteArray prev = "a";
    for (int i = 1; i <= 9; ++i) {
        const QByteArray name = "a" + QByteArray::number(i);
        bomb += "<!ENTITY " + name + " \"" + QByteArray("&" + prev + ";").repeated(10) + "\">";
        prev = name;
    }
    bomb += "]><servers><group name=\"&" + prev + ";\"/><error>&" + prev + ";</error></servers>";
    const QByteArray external =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><error>&x;</error></r>";

    for (const QByteArray& body : {bomb, external}) {
        CAXmlParser p;
        EXPECT_FALSE(p.parseData(body));
        EXPECT_TRUE(p.error().contains("document type")) << p.error().toStdString();
        EXPECT_TRUE(p.groups().isEmpty());
        EXPECT_TRUE(p.errors().isEmpty());
    }

    // An entity that was never declared is an error, not an expansion.
    CAXmlParser undeclared;
    EXPECT_FALSE(undeclared.parseData("<r><error>&nope;</error></r>"));
    EXPECT_TRUE(undeclared.errors().isEmpty());

    QByteArray big = "<servers>";
    while (big.size() <= CAXmlParser::kMaxBodyBytes) big += "<group name=\"filler filler filler\"/>";
    big += "</servers>";
    CAXmlParser p;
    EXPECT_FALSE(p.parseData(big));
    EXPECT_TRUE(p.groups().isEmpty());
    EXPECT_FALSE(p.error().isEmpty());
}

TEST(ZRXMLParserTest, BuildsTheTreeAndWritesItBack) {
    const auto root = ZRXMLParser::rootElementByParsingXMLString("<a x=\"1\"><b>t</b><c/><b>u&amp;v</b></a>");
    EXPECT_EQ(root->elementName(), "");
    ASSERT_EQ(root->childElements().size(), 1);
    const auto a = root->childElementOfTag("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->elementAttributes().value("x"), "1");
    ASSERT_EQ(a->childElementsOfTag("b").size(), 2);
    EXPECT_EQ(a->childElementsOfTag("b")[0]->elementCharacters(), "t");
    EXPECT_EQ(a->childElementsOfTag("b")[1]->elementCharacters(), "u&v");
    EXPECT_TRUE(a->childElementsOfTag("missing").isEmpty());
    EXPECT_EQ(a->childElementOfTag("missing"), nullptr);
    EXPECT_EQ(a->description(), "<a x=\"1\"><b>t</b><b>u&amp;v</b><c></c></a>");
}

TEST(ZRXMLParserTest, KeepsThePartialTreeAndRefusesWhatIsUnsafe) {
    QString error;
    auto root = ZRXMLParser::rootElementByParsingXMLString("<a><b>t</b><c>", &error);
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(root->childElementOfTag("a"));
    EXPECT_EQ(root->childElementOfTag("a")->childElementOfTag("b")->elementCharacters(), "t");

    root = ZRXMLParser::rootElementByParsingXMLString(
        "<!DOCTYPE a [<!ENTITY e \"eeee\">]><a>&e;&e;</a>", &error);
    EXPECT_TRUE(error.contains("document type"));
    EXPECT_TRUE(root->childElements().isEmpty());

    // Nesting beyond the limit stops the parse instead of growing the stack
    // of whoever walks the tree.
    const int depth = ZRXMLParser::kMaxDepth + 50;
    QString deep = QString("<e>").repeated(depth) + QString("</e>").repeated(depth);
    root = ZRXMLParser::rootElementByParsingXMLString(deep, &error);
    EXPECT_TRUE(error.contains("deeper")) << error.toStdString();
    int levels = 0;
    for (auto e = root->childElementOfTag("e"); e; e = e->childElementOfTag("e")) ++levels;
    EXPECT_EQ(levels, ZRXMLParser::kMaxDepth);
}
