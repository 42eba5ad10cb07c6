/*
 * Turns a cloud service's XML answer into Qt variant maps and lists: groups, servers and relays
 * (filed as own or shared), users with notifications, service status entries, service details,
 * teams and error texts. parseData walks the stream once. It keeps an optional map for each
 * element that is open, and a Section that routes the tags inside user, systemcrisis and service
 * blocks to their own small rule sets. An entry is built from attributes at its start tag, gains
 * child lists and text as they close, and is appended at its own end tag. parseData appends to the
 * result members and does not clear them.
 */
#include "cloud/CAXmlParser.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/SharedExtensions.h"

#include <QHash>
#include <QLocale>
#include <QXmlStreamReader>

#include <limits>
#include <optional>

namespace cloud {

namespace {

// A hostile body could name thousands of unknown elements; the log gets the
// first few of each parse.
constexpr int kMaxUnknownElementLines = 20;

// Normal handles top-level elements. Each other value holds from the start tag of <user>,
// <systemcrisis> or <service> until that element's own end tag.
enum class Section { Normal, User, ServiceStatus, Service };

QString upper(const QString& s) { return s.toUpper(); }

} // namespace

// Skips leading whitespace, reads an optional sign and the leading decimal digits, and ignores the
// rest. "  42px" gives 42 and "abc" gives 0. A value past the 64-bit limit stays at the maximum,
// or its negation.
qint64 CAXmlParser::numberValue(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace()) ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    qint64 value = 0;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        // This is value*10 + digit > kMax, rearranged so that the test itself cannot overflow.
        if (value > (kMax - digit) / 10) {
            value = kMax;  // saturates
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// The comparison ignores case, and any other text, empty included, gives 65535.
int CAXmlParser::contactKind(const QString& text) {
    const QString k = upper(text);
    if (k == u"LAN") return 0;
    if (k == u"WLAN" || k == u"WIFI") return 1;
    if (k == u"WWAN") return 2;
    if (k == u"RELAY") return 120;
    return 65535;
}

// Unlike contactKind, this comparison is case-sensitive, so "Enabled" gives 2.
int CAXmlParser::teamUserStatus(const QString& text) {
    if (text == u"enabled" || text == u"enable") return 1;
    if (text == u"disabled" || text == u"disable") return 0;
    return 2;
}

// The C locale keeps the parse independent of the user's language. Text that does not fit the
// pattern gives an invalid QDateTime, which infoEntry leaves out.
QDateTime CAXmlParser::untilDate(const QString& text) {
    return QLocale::c().toDateTime(text, QStringLiteral("yyyyMMdd HH:mm:ss"));
}

bool CAXmlParser::parseData(const QByteArray& data) {
    // Only error_ is reset here, and a body of nothing but whitespace succeeds without adding
    // anything.
    error_.clear();
    if (data.size() > kMaxBodyBytes) {
        error_ = QStringLiteral("the body has %1 bytes, more than the %2 this parser reads")
                     .arg(data.size())
                     .arg(kMaxBodyBytes);
        return false;
    }
    if (data.trimmed().isEmpty()) return true;

    QXmlStreamReader xml(data);
    // With namespace processing off, names are compared with their prefixes, so a prefixed element
    // such as x:server is not recognised.
    xml.setNamespaceProcessing(false);

    Section section = Section::Normal;
    bool shared = false;
    int unknownLines = 0;

    // Each optional is set while its element is open. End tags test them, so a close with no
    // matching open does nothing.
    std::optional<QVariantMap> group, server, contact, relay, wakeupEntry, user, notification, statusEntry, team;
    std::optional<QVariantList> contactList, wakeupList, notificationList, teamList;
    QStringList statusTexts, statusLinks;
    std::optional<QString> text;       // the open text accumulator
    std::optional<QString> errorText;  // the text of an open error element
    int serviceInfoDepth = 0;          // info elements open inside the service section

    // Every unknown element is counted, but only the first 20 are printed, followed by one line
    // saying the rest are not logged.
    auto logUnknown = [&](const QString& name, const char* where) {
        if (unknownLines < kMaxUnknownElementLines)
            diagnostics::ConnectionLog::justToDebugConsole(
                2, QStringLiteral("<!!!> xml element: '%1' not handle in <%2>...<//%2>").arg(name, QLatin1String(where)));
        else if (unknownLines == kMaxUnknownElementLines)
            diagnostics::ConnectionLog::justToDebugConsole(2, QStringLiteral("<!!!> further unknown xml elements not logged"));
        ++unknownLines;
    };
    // Builds the entry shared by notifications and status infos from whichever attributes are
    // present; an until that does not parse is omitted.
    auto infoEntry = [](const QHash<QString, QString>& a) {
        QVariantMap m;
        if (a.contains(QStringLiteral("no"))) m[QStringLiteral("no")] = numberValue(a.value(QStringLiteral("no")));
        if (a.contains(QStringLiteral("kind"))) m[QStringLiteral("kind")] = a.value(QStringLiteral("kind"));
        if (a.contains(QStringLiteral("severity")))
            m[QStringLiteral("severity")] = numberValue(a.value(QStringLiteral("severity")));
        if (a.contains(QStringLiteral("until"))) {
            const QDateTime until = untilDate(a.value(QStringLiteral("until")));
            if (until.isValid()) m[QStringLiteral("until")] = until;
        }
        return m;
    };
    // Servers and relays go to sharedServers_ after <shared_servers> opens, and to servers_
    // otherwise. The flag changes only at the start of <streamers> or <shared_servers>, never at
    // their ends.
    auto file = [&](const QVariantMap& entry) {
        if (shared) sharedServers_.append(entry);
        else servers_.append(entry);
    };

    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        switch (token) {
        case QXmlStreamReader::DTD:
            // Parsing returns at once, and entries already appended stay in the members.
            error_ = QStringLiteral("a document type declaration is not accepted in a cloud answer");
            return false;
        case QXmlStreamReader::Characters:
            // Text goes to both accumulators when both are open, so an error element still
            // collects the text of a text or link element inside it.
            if (text) *text += xml.text();
            if (errorText) *errorText += xml.text();
            break;
        case QXmlStreamReader::StartElement: {
            const QString name = xml.qualifiedName().toString();
            QHash<QString, QString> a;
            for (const QXmlStreamAttribute& at : xml.attributes())
                a.insert(at.qualifiedName().toString(), at.value().toString());
            auto attr = [&](const char16_t* key) { return a.value(QString::fromUtf16(key)); };
            auto has = [&](const char16_t* key) { return a.contains(QString::fromUtf16(key)); };

            // Inside <user> only these four names are known. Any other, a nested user included, is
            // logged and ignored.
            if (section == Section::User) {
                if (name == u"notification") {
                    // A notification start replaces any list collected so far with an empty one.
                    notificationList = QVariantList();
                } else if (name == u"info") {
                    notification = infoEntry(a);
                } else if (name == u"text" || name == u"link") {
                    text = QString();
                } else {
                    logUnknown(name, "user");
                }
                break;
            }
            if (section == Section::ServiceStatus) {
                if (name == u"info") {
                    // A new status info also clears texts and links left by an info that never
                    // closed.
                    statusEntry = infoEntry(a);
                    statusTexts.clear();
                    statusLinks.clear();
                } else if (name == u"text" || name == u"link") {
                    text = QString();
                } else {
                    logUnknown(name, "info");
                }
                break;
            }
            if (section == Section::Service) {
                // Within <service>, the first status attribute on any element wins, and later ones
                // are not stored.
                if (has(u"status") && !serviceInfo_.contains(QStringLiteral("status")))
                    serviceInfo_[QStringLiteral("status")] = attr(u"status");
                if (name == u"info") ++serviceInfoDepth;
                else if ((name == u"credential" || name == u"host") && serviceInfoDepth == 0) text = QString();
                break;
            }

            if (name == u"group") {
                QVariantMap g;
                if (has(u"name")) {
                    const QString v = attr(u"name");
                    // A name that is present but empty becomes GroupStreamer, and an absent name
                    // leaves no key.
                    g[QStringLiteral("name")] = v.isEmpty() ? QStringLiteral("GroupStreamer") : v;
                }
                if (has(u"id")) g[QStringLiteral("id")] = numberValue(attr(u"id"));
                if (has(u"rdptype")) g[QStringLiteral("rdptype")] = attr(u"rdptype");
                group = g;
            } else if (name == u"server") {
                QVariantMap s;
                if (has(u"name")) {
                    const QString v = attr(u"name");
                    s[QStringLiteral("name")] = v.isEmpty() ? QStringLiteral("MemberStreamer") : v;
                }
                if (has(u"id")) s[QStringLiteral("id")] = numberValue(attr(u"id"));
                if (has(u"uuid")) s[QStringLiteral("uuid")] = platform::convertHexStringToData(attr(u"uuid"));
                // status is stored as a bool, true only for "UP" in any case.
                if (has(u"status")) s[QStringLiteral("status")] = upper(attr(u"status")) == u"UP";
                for (const char16_t* key : {u"max_encryption", u"force_auth", u"os"})
                    if (has(key)) s[QString::fromUtf16(key)] = numberValue(attr(key));
                for (const char16_t* key : {u"s_qnid", u"shared_token", u"tag_ids", u"zrs_ver"})
                    if (has(key)) s[QString::fromUtf16(key)] = attr(key);
                server = s;
                // Each server starts a fresh contact list, so a contact outside a server is built
                // but never stored.
                contactList = QVariantList();
            } else if (name == u"contact") {
                QVariantMap c;
                if (has(u"addr")) c[QStringLiteral("addr")] = attr(u"addr");
                if (has(u"macaddr")) c[QStringLiteral("macaddr")] = platform::convertHexStringToData(attr(u"macaddr"));
                if (has(u"kind")) c[QStringLiteral("kind")] = contactKind(attr(u"kind"));
                if (has(u"port")) c[QStringLiteral("port")] = numberValue(attr(u"port"));
                if (has(u"key")) c[QStringLiteral("key")] = attr(u"key");
                if (has(u"fqdn")) c[QStringLiteral("fqdn")] = attr(u"fqdn");
                contact = c;
            } else if (name == u"remotewakeup") {
                // remotewakeup, wakeupinfo and their text children count only when nested in that
                // order inside an open server.
                if (server) wakeupList = QVariantList();
            } else if (name == u"wakeupinfo") {
                if (wakeupList) wakeupEntry = QVariantMap();
            } else if (name == u"vendor" || name == u"status" || name == u"wakeup") {
                if (wakeupEntry) text = QString();
            } else if (name == u"relay") {
                QVariantMap r;
                if (has(u"ip_addr")) r[QStringLiteral("ip_addr")] = attr(u"ip_addr");
                if (has(u"port")) r[QStringLiteral("port")] = numberValue(attr(u"port"));
                if (has(u"zrc_key")) r[QStringLiteral("zrc_key")] = attr(u"zrc_key");
                if (has(u"fqdn")) r[QStringLiteral("fqdn")] = attr(u"fqdn");
                relay = r;
            } else if (name == u"error") {
                errorText = QString();
            } else if (name == u"streamers") {
                shared = false;
            } else if (name == u"shared_servers") {
                shared = true;
            } else if (name == u"team") {
                // The list is made at the first team, with or without an enclosing teams element,
                // and is kept until </teams>.
                if (!teamList) teamList = QVariantList();
                QVariantMap t;
                if (has(u"id")) t[QStringLiteral("id")] = numberValue(attr(u"id"));
                for (const char16_t* key : {u"name", u"owner", u"user_role"})
                    if (has(key)) t[QString::fromUtf16(key)] = attr(key);
                if (has(u"user_status")) t[QStringLiteral("user_status")] = teamUserStatus(attr(u"user_status"));
                team = t;
            } else if (name == u"token") {
                if (has(u"code")) serviceInfo_[QStringLiteral("code")] = attr(u"code");
            } else if (name == u"user") {
                section = Section::User;
                QVariantMap u;
                if (has(u"sessionpwd")) u[QStringLiteral("sessionpwd")] = attr(u"sessionpwd");
                user = u;
            } else if (name == u"systemcrisis") {
                section = Section::ServiceStatus;
            } else if (name == u"service") {
                section = Section::Service;
                serviceInfoDepth = 0;
                if (has(u"status") && !serviceInfo_.contains(QStringLiteral("status")))
                    serviceInfo_[QStringLiteral("status")] = attr(u"status");
            } else if (name == u"nil-classes") {
                // Reaching nil-classes ends the parse with success at once, and the rest of the
                // body is neither read nor checked.
                return true;
            }
            break;
        }
        case QXmlStreamReader::EndElement: {
            const QString name = xml.qualifiedName().toString();
            if (section == Section::User) {
                if (name == u"notification") {
                    // Closing a notification replaces any earlier notification list of the same
                    // user.
                    if (user && notificationList) (*user)[QStringLiteral("notification")] = *notificationList;
                    notificationList.reset();
                } else if (name == u"info") {
                    if (notification) {
                        // An info outside a notification element still starts a list, but that
                        // list is kept only if a </notification> follows before </user>.
                        if (!notificationList) notificationList = QVariantList();
                        notificationList->append(*notification);
                    }
                    notification.reset();
                } else if (name == u"text" || name == u"link") {
                    // Each text or link is stored as a one-element list under its own name, so a
                    // second one replaces the first. Status infos instead collect every one.
                    if (notification && text) (*notification)[name] = QStringList{*text};
                    text.reset();
                } else if (name == u"user") {
                    // The user map is appended and all user state is dropped before returning to
                    // Normal, so nothing carries into the next user.
                    if (user) userInfo_.append(*user);
                    user.reset();
                    notification.reset();
                    notificationList.reset();
                    section = Section::Normal;
                }
                break;
            }
            if (section == Section::ServiceStatus) {
                if (name == u"text" || name == u"link") {
                    if (statusEntry && text) (name == u"text" ? statusTexts : statusLinks).append(*text);
                    text.reset();
                } else if (name == u"info") {
                    if (statusEntry) {
                        // The text and link keys are set only when at least one was seen.
                        if (!statusTexts.isEmpty()) (*statusEntry)[QStringLiteral("text")] = statusTexts;
                        if (!statusLinks.isEmpty()) (*statusEntry)[QStringLiteral("link")] = statusLinks;
                        statusInfos_.append(*statusEntry);
                    }
                    statusEntry.reset();
                    statusTexts.clear();
                    statusLinks.clear();
                } else if (name == u"systemcrisis") {
                    section = Section::Normal;
                }
                break;
            }
            if (section == Section::Service) {
                if (name == u"info") {
                    // The count never drops below zero, so a stray </info> cannot offset the count
                    // for later info elements.
                    if (serviceInfoDepth > 0) --serviceInfoDepth;
                } else if ((name == u"credential" || name == u"host") && text) {
                    serviceInfo_[name] = *text;
                    text.reset();
                } else if (name == u"service") {
                    section = Section::Normal;
                    text.reset();
                }
                break;
            }

            if (name == u"group") {
                if (group) groups_.append(*group);
                group.reset();
            } else if (name == u"server") {
                if (server) {
                    (*server)[QStringLiteral("contacts")] = contactList.value_or(QVariantList());
                    file(*server);
                }
                server.reset();
                // Contact and wake-up state belongs to this server only and is dropped with it.
                contactList.reset();
                wakeupList.reset();
                wakeupEntry.reset();
            } else if (name == u"contact") {
                if (contact && contactList) contactList->append(*contact);
                contact.reset();
            } else if (name == u"remotewakeup") {
                // remotewakeup is stored only if at least one non-empty wakeupinfo was kept. Empty
                // texts and empty entries are skipped on the way up.
                if (server && wakeupList && !wakeupList->isEmpty())
                    (*server)[QStringLiteral("remotewakeup")] = *wakeupList;
                wakeupList.reset();
                wakeupEntry.reset();
            } else if (name == u"wakeupinfo") {
                if (wakeupList && wakeupEntry && !wakeupEntry->isEmpty()) wakeupList->append(*wakeupEntry);
                wakeupEntry.reset();
            } else if (name == u"vendor" || name == u"status" || name == u"wakeup") {
                if (wakeupEntry && text && !text->isEmpty()) (*wakeupEntry)[name] = *text;
                text.reset();
            } else if (name == u"relay") {
                if (relay) file(*relay);
                relay.reset();
            } else if (name == u"error") {
                if (errorText) errors_.append(*errorText);
                errorText.reset();
            } else if (name == u"team") {
                if (team && teamList) teamList->append(*team);
                team.reset();
            } else if (name == u"teams") {
                // A later teams element replaces the stored list.
                if (teamList) teams_[QStringLiteral("team")] = *teamList;
                teamList.reset();
            }
            break;
        }
        default:
            break;
        }
    }
    // Qt reports malformed or truncated XML here, and whatever was appended before the error stays
    // in the members.
    if (xml.hasError()) {
        error_ = QStringLiteral("XML error %1 at line %2, column %3: %4")
                     .arg(int(xml.error()))
                     .arg(xml.lineNumber())
                     .arg(xml.columnNumber())
                     .arg(xml.errorString());
        return false;
    }
    return true;
}

} // namespace cloud
