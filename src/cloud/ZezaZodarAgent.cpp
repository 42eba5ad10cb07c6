/*
 * Wraps the cloud client ZezaZodar in an agent that keeps the account name, passwords and auto
 * sign-in choice, runs one request at a time, and turns each posted response into a result code
 * and message for the caller's delegate. One shared instance is reachable through currentAgent.
 * Each operation method queues a Pending entry whose start closure runs only when the queue
 * reaches it; state_ then holds that entry's in-flight code until the answer is delivered.
 * Responses arrive as kRequestResponse notifications in cloudRequestCompleted, which maps them by
 * in-flight code and defers delivery to a later turn of the main loop. Deferred callbacks check
 * the flag behind alive_, so none runs after destruction.
 */
#include "cloud/ZezaZodarAgent.h"

#include "cloud/CloudNotifications.h"
#include "cloud/NetworkReachability.h"
#include "cloud/PasswordStore.h"
#include "cloud/ZRXMLParser.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"
#include "transport/CryptoHelpers.h"

#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <mutex>

namespace cloud {

namespace keys = notifications;
using namespace agentkeys;

namespace {

// Sends a line to the debug console only, at level 2.
void logLine(const QString& line) { diagnostics::ConnectionLog::justToDebugConsole(2, line); }

// A missing key reads as 0, so an absent status, error or HTTP code compares as zero.
int64_t num(const QVariantMap& r, const char* key) { return r.value(QLatin1String(key)).toLongLong(); }

// Returns the first entry of the response's error list, or an empty string when the list is
// missing or empty; callers treat empty as "no message".
QString firstError(const QVariantMap& r) {
    const QStringList errors = r.value(QLatin1String(keys::kErrors)).toStringList();
    return errors.isEmpty() ? QString() : errors.first();
}

QString str(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString(); }

// Maps the "rdptype" field to an int: a missing or empty field gives -1, any value above 9
// collapses to 1, and text that does not parse gives 0. For example "12" gives 1 and "3" stays 3.
int32_t rdpType(const QVariantMap& m) {
    const QString t = str(m, "rdptype");
    if (t.isEmpty()) return -1;
    const int v = t.toInt();
    return v > 9 ? 1 : v;
}

// Walks the response XML from the root's first child to "streamers", then "tags", and maps each
// tag child's "id" attribute to its "name" attribute. Any missing level yields an empty map; a
// repeated id keeps the name of the last element.
QMap<QString, QString> tagsOf(const QVariantMap& r) {
    QMap<QString, QString> tags;
    const QString xml = r.value(QLatin1String(keys::kResultXML)).toString();
    if (xml.isEmpty()) return tags;
    const auto root = ZRXMLParser::rootElementByParsingXMLString(xml);
    const auto top = root->childElements().isEmpty() ? nullptr : root->childElements().first();
    const auto streamers = top ? top->childElementOfTag(QStringLiteral("streamers")) : nullptr;
    const auto tagList = streamers ? streamers->childElementOfTag(QStringLiteral("tags")) : nullptr;
    if (!tagList) return tags;
    for (const auto& t : tagList->childElements())
        tags.insert(t->elementAttributes().value(QStringLiteral("id")), t->elementAttributes().value(QStringLiteral("name")));
    return tags;
}

// Follows the same path as tagsOf but reads the "token" attribute of the first child's "service"
// element; an empty string means no token was found.
QString serviceToken(const QVariantMap& r) {
    const QString xml = r.value(QLatin1String(keys::kResultXML)).toString();
    if (xml.isEmpty()) return {};
    const auto root = ZRXMLParser::rootElementByParsingXMLString(xml);
    const auto top = root->childElements().isEmpty() ? nullptr : root->childElements().first();
    const auto service = top ? top->childElementOfTag(QStringLiteral("service")) : nullptr;
    return service ? service->elementAttributes().value(QStringLiteral("token")) : QString();
}

} // namespace

ZezaZodarAgent& ZezaZodarAgent::currentAgent() {
    static ZezaZodarAgent* agent = new ZezaZodarAgent();  // never destroyed; C++ makes the first call once-only
    return *agent;
}

// The client gets a copy of the environment whose session-password hooks read and write the
// agent's own field, so the client never keeps that password itself.
ZezaZodarAgent::ZezaZodarAgent(AgentEnvironment env) : env_(std::move(env)) {
    ZezaZodarEnvironment ce = env_.client;
    // The session password stays with the agent, so that signing out can clear it.
    ce.cloudSessionPwd = [this] { return sessionPassword_; };
    ce.setCloudSessionPwd = [this](const QString& pwd) {
        sessionPassword_ = pwd;
        // The session password reaches the store only while auto sign-in is on; otherwise it lives
        // in memory alone.
        if (autoLogin_) PasswordStore::write(QLatin1String(kSessionPasswordEntry), pwd.toUtf8());
    };
    cloud_ = std::make_unique<ZezaZodar>(ce);
    // Subscribes to response notifications from this agent's client object only; every one is
    // routed to cloudRequestCompleted, which ignores those arriving while no request is in flight.
    observer_ = platform::NotificationCenter::shared().addObserver(
        QLatin1String(keys::kRequestResponse), cloud_.get(), [this](const platform::Notification& n) {
            cloudRequestCompleted(n.userInfo);
        });

    auto& prefs = platform::Preferences::shared();
    // Missing preference keys get defaults written here so that later reads find a stored value.
    if (!prefs.contains(QLatin1String(kUsernamePrefKey))) prefs.setValue(QLatin1String(kUsernamePrefKey), QString());
    if (!prefs.contains(QLatin1String(kAutoLoginPrefKey))) prefs.setValue(QLatin1String(kAutoLoginPrefKey), false);
    savedUsername_ = prefs.stringValue(QLatin1String(kUsernamePrefKey));
    autoLogin_ = prefs.boolValue(QLatin1String(kAutoLoginPrefKey), false);
    // A password an older build kept in the preferences moves to the store.
    if (prefs.contains(QLatin1String(kLegacyPasswordPrefKey))) {
        // The legacy value is decrypted and kept only when auto sign-in is on and the result is
        // non-empty; the preference entry is removed in every case, so the move happens at most
        // once.
        const auto old = transport::AES128Decrypt(prefs.bytesValue(QLatin1String(kLegacyPasswordPrefKey)));
        if (autoLogin_ && old && !old->isEmpty()) PasswordStore::write(QLatin1String(kAccountPasswordEntry), old->toUtf8());
        prefs.remove(QLatin1String(kLegacyPasswordPrefKey));
        logLine(QStringLiteral("account password moved from the preferences"));
    }
    // The account password is loaded from the store only with auto sign-in on; a missing entry
    // leaves savedPassword_ empty without logging.
    if (autoLogin_) {
        const auto a = PasswordStore::read(QLatin1String(kAccountPasswordEntry));
        if (a.status == PasswordStore::Status::Found) savedPassword_ = QString::fromUtf8(a.data);
        else if (a.status == PasswordStore::Status::Unavailable)
            logLine(QStringLiteral("password store unavailable: %1").arg(a.errorString));
    }
    prefs.sync();
}

// Clearing the flag makes every still-pending deferred callback return without touching the
// destroyed agent.
ZezaZodarAgent::~ZezaZodarAgent() {
    *alive_ = false;
    platform::NotificationCenter::shared().removeObserver(observer_);
}

QString ZezaZodarAgent::username() const { return savedUsername_.section(QStringLiteral("@@@"), 0, 0); }

// The full text, server suffix included, is stored so splitAccount can restore the server later.
void ZezaZodarAgent::setUsername(const QString& text) {
    if (text == savedUsername_) return;
    savedUsername_ = text;
    auto& prefs = platform::Preferences::shared();
    prefs.setValue(QLatin1String(kUsernamePrefKey), text);
    prefs.sync();
}

// The password is always kept in memory, but written to or removed from the store only while auto
// sign-in is on; an empty password removes the stored entry.
void ZezaZodarAgent::setPassword(const QString& password) {
    if (password == savedPassword_) return;
    savedPassword_ = password;
    if (!autoLogin_) return;
    if (password.isEmpty()) PasswordStore::remove(QLatin1String(kAccountPasswordEntry));
    else if (!PasswordStore::write(QLatin1String(kAccountPasswordEntry), password.toUtf8()))
        logLine(QStringLiteral("the account password could not be kept in the password store"));
}

// Turning auto sign-in off deletes both stored passwords; turning it on writes only the account
// password, and the session password is stored again only when the client next sets it.
void ZezaZodarAgent::setAutoLogin(bool on) {
    if (on == autoLogin_) return;
    autoLogin_ = on;
    auto& prefs = platform::Preferences::shared();
    prefs.setValue(QLatin1String(kAutoLoginPrefKey), on);
    prefs.sync();
    if (!on) {
        PasswordStore::remove(QLatin1String(kAccountPasswordEntry));
        PasswordStore::remove(QLatin1String(kSessionPasswordEntry));
    } else if (!savedPassword_.isEmpty()) {
        PasswordStore::write(QLatin1String(kAccountPasswordEntry), savedPassword_.toUtf8());
    }
}

// An injected availability check in the environment takes precedence over the system reachability
// query.
bool ZezaZodarAgent::isInternetAvail() const {
    if (env_.internetAvailable) return env_.internetAvailable();
    return NetworkReachability::shared().isReachable();
}

void ZezaZodarAgent::clearSessionPassword() {
    sessionPassword_.clear();
    PasswordStore::remove(QLatin1String(kSessionPasswordEntry));
}

// A full sign-out also forgets the account password; the explicit remove covers the case where
// setPassword skips the store because auto sign-in is off or the password was already empty.
void ZezaZodarAgent::logout() {
    cloud_->logout();
    didLogin_ = false;
    clearSessionPassword();
    setPassword(QString());
    PasswordStore::remove(QLatin1String(kAccountPasswordEntry));
}

// Signs out but keeps savedPassword_ and its stored entry, so a later auto sign-in can still use
// them.
void ZezaZodarAgent::logoutAndSavePass() {
    cloud_->logout();
    didLogin_ = false;
    clearSessionPassword();
}

QString ZezaZodarAgent::splitAccount(const QString& text, bool resetUrlWhenPlain) {
    const int at = text.indexOf(QStringLiteral("@@@"));
    const QString email = at < 0 ? text : text.left(at);
    activeUsername_ = email;
    if (at >= 0) {
        QString url = text.mid(at + 3);
        url.replace(u'|', u':');
        cloud_->setServerUrl(url);
    } else if (resetUrlWhenPlain) {
        cloud_->setDefaultServer();
    }
    return email;
}

// ---- queueing

void ZezaZodarAgent::submit(Pending p) {
    queue_.push_back(std::move(p));
    // starting_ stops a submit made from inside a start closure from starting a second request
    // before state_ settles.
    if (state_ == 0 && !starting_) startNext();
}

void ZezaZodarAgent::startNext() {
    // At most one request starts per call: the body returns after its first pass, and the loop
    // only guards that the agent is idle and the queue has work.
    while (state_ == 0 && !queue_.empty()) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        starting_ = true;
        // state_ is set before start runs, so a response posted synchronously from inside start is
        // already routed to this request.
        state_ = p.inFlight;
        current_ = p.delegate;
        const int64_t rc = p.start();
        starting_ = false;
        // A non-zero return means the client refused to start; answered_ blocks any response the
        // client posts for it, and the delegate hears the entry's immediate failure code and
        // message instead.
        if (rc != 0) {
            answered_ = true;
            // Delivered on the next turn of the main loop; the state reads
            // in flight until then.
            auto alive = alive_;
            const CloudDelegate d = p.delegate;
            QTimer::singleShot(0, [this, alive, d, code = p.immediateFailure, msg = p.immediateMessage] {
                if (!*alive) return;
                deliver(d, code, msg);
            });
        }
        return;
    }
}

// State is reset before the delegate runs so that a request the delegate submits starts at once;
// only if the delegate left the agent idle is the next queued entry started.
void ZezaZodarAgent::deliver(CloudDelegate d, int64_t state, const QVariant& message) {
    current_ = nullptr;
    state_ = 0;
    answered_ = false;
    if (d) d(state, message);
    if (state_ == 0) startNext();
}

int64_t ZezaZodarAgent::canceledState(int64_t inFlight) {
    // What a canceled request's answer (client status 1) maps to.
    switch (inFlight) {
    case kLoginInFlight: return kLoginFailed;
    case kListInFlight: return kListFailed;
    default: return inFlight + 2;  // 2003, 3003, 9003, 20003, 70003, 110003, 120003
    }
}

void ZezaZodarAgent::cancel(int64_t inFlight) {
    // Queued requests of that kind never start; their delegates hear the failure.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->inFlight == inFlight) {
            const CloudDelegate d = it->delegate;
            it = queue_.erase(it);
            auto alive = alive_;
            QTimer::singleShot(0, [alive, d, inFlight] {
                if (*alive && d) d(canceledState(inFlight), QVariant());
            });
        } else {
            ++it;
        }
    }
    // Only the running request is handed to the client for cancellation; its answer then comes
    // back through cloudRequestCompleted like any other response.
    if (state_ == inFlight) cloud_->cancel();
}

// ---- operations

void ZezaZodarAgent::loginWithDelegate(CloudDelegate d, const QString& username, const QString& password, bool autoLogin) {
    // Everything in the closure, including switching server, saving the name and the auto sign-in
    // choice, happens only when the request's turn comes, not at the call.
    submit({kLoginInFlight, std::move(d), [this, username, password, autoLogin] {
                const QString email = splitAccount(username, true);
                setUsername(username);
                setAutoLogin(autoLogin);
                // Kept (and stored, with auto sign-in) once the service accepted it.
                pendingPassword_ = password;
                return cloud_->loginAccount(email, password, autoLogin);
            }, kLoginFailed, {}});
}

// Returns false without queuing or calling the delegate unless auto sign-in is on and both a saved
// name and a saved password exist.
bool ZezaZodarAgent::autoLoginWithDelegate(CloudDelegate d) {
    if (!autoLogin_ || savedUsername_.isEmpty() || savedPassword_.isEmpty()) return false;
    loginWithDelegate(std::move(d), savedUsername_, savedPassword_, true);
    return true;
}

void ZezaZodarAgent::resetWithDelegate(CloudDelegate d, const QString& username) {
    // Reset and register pass false, so a plain address keeps whatever server was set before.
    submit({kResetInFlight, std::move(d), [this, username] {
                const QString email = splitAccount(username, false);
                return cloud_->resendPasswd(email);
            }, kResetNotFound, {}});
}

void ZezaZodarAgent::registerWithDelegate(CloudDelegate d, const QString& username, const QString& password,
                                          const QString& confirm) {
    submit({kRegisterInFlight, std::move(d), [this, username, password, confirm] {
                const QString email = splitAccount(username, false);
                return cloud_->createAccount(email, password, confirm);
            }, kRegisterFailed, {}});
}

void ZezaZodarAgent::getListWithDelegate(CloudDelegate d) {
    // An empty identifier asks for the full list; the relay request passes a record's identifier
    // instead.
    submit({kListInFlight, std::move(d), [this] { return cloud_->update(0, QByteArray()); }, kListNoConnection, {}});
}

void ZezaZodarAgent::getRelayWithDelegate(CloudDelegate d, const QByteArray& uuid) {
    submit({kRelayInFlight, std::move(d), [this, uuid] {
                // The identifier is remembered so the completion can attach it to the relay
                // records it builds.
                connectingrelayUID_ = uuid;
                return cloud_->update(0, uuid);
            }, kRelayFailed, {}});
}

// Session types outside 0 to 3 map to an empty string.
QString ZezaZodarAgent::getSesionTypeString(int sessionType) {
    switch (sessionType) {
    case 0: return QStringLiteral("remote");
    case 1: return QStringLiteral("chat");
    case 2: return QStringLiteral("file");
    case 3: return QStringLiteral("cmpt");
    default: return {};
    }
}

void ZezaZodarAgent::getSharedTokenWithDelegate(CloudDelegate d, const session::ConnectionRecord& record) {
    // By default the request word is the hex form of the record's identifier with category 4, and
    // the token is the one remembered from the previous token request at the time of this call.
    const QByteArray uid = record.uid().value_or(QByteArray());
    QString word = QString::fromLatin1(uid.toHex());
    int category = 4;
    QString token = connectingToken_;
    // A shared record with a non-empty shared token asks with that token and its own category
    // instead.
    if (record.isShared && !record.sharedToken.value_or(QString()).isEmpty()) {
        word = *record.sharedToken;
        category = record.sharedCategory;
        token = word;
    }
    const QString type = getSesionTypeString(record.sessionType);
    submit({kTokenInFlight, std::move(d), [this, uid, word, category, token, type] {
                connectingrelayUID_ = uid;
                connectingToken_ = token;
                return cloud_->getSharedToken(word, category, type);
            }, kTokenFailed, QVariantMap{{QLatin1String(kRecordUid), uid}, {QLatin1String(kToken), token}}});
}

void ZezaZodarAgent::querySharedTokenWithDelegate(CloudDelegate d, const session::ConnectionRecord& record) {
    const QByteArray uid = record.uid().value_or(QByteArray());
    const QString type = getSesionTypeString(record.sessionType);
    submit({kQueryInFlight, std::move(d), [this, uid, type] {
                connectingrelayUID_ = uid;
                // The query always uses the hex identifier, whatever shared token the record
                // holds.
                return cloud_->querySharedToken(QString::fromLatin1(uid.toHex()), type);
            }, kQueryFailed, QVariantMap{{QLatin1String(kRecordUid), uid}}});
}

void ZezaZodarAgent::remoteWakeupWithDelegate(CloudDelegate d, const QByteArray& uuid) {
    submit({kWakeInFlight, std::move(d), [this, uuid] {
                const int64_t rc = cloud_->remoteWakeupComputer(uuid);
                // The failure is logged here; the delegate hears it through the entry's immediate
                // failure code.
                if (rc != 0) logLine(QStringLiteral("Remote wakeup computer failed %1").arg(QLatin1String("remoteWakeupWithDelegate")));
                return rc;
            }, kWakeFailed, {}});
}

void ZezaZodarAgent::getTeamsWithDelegate(CloudDelegate d) {
    submit({kTeamsInFlight, std::move(d), [this] { return cloud_->getTeams(); }, kTeamsFailed, {}});
}

void ZezaZodarAgent::changeUUIDWithDelegate(CloudDelegate d, const QByteArray& oldUUID, const QByteArray& newUUID) {
    // Its result is not routed; only a refusal reaches the delegate. It does
    // not take the queue's turn, so it is refused while another request runs.
    if (cloud_->changeUUID(oldUUID, newUUID) != 0) {
        auto alive = alive_;
        QTimer::singleShot(0, [alive, d] { if (*alive && d) d(kChangeUUIDFailed, QVariant()); });
    }
}

// ---- completions

bool ZezaZodarAgent::isLocalMachine(const QByteArray& uid) const {
    // Without an identifier provider in the environment no record counts as this machine.
    return env_.localIdentifiers && matchesThisMachine(uid, env_.localIdentifiers());
}

bool ZezaZodarAgent::matchesThisMachine(const QByteArray& uid, const QList<QByteArray>& mine) {
    // An empty identifier or one of only zero bytes never matches, e.g. sixteen zero bytes gives
    // false; empty local identifiers are skipped as well.
    if (uid.isEmpty() || uid.count('\0') == uid.size()) return false;
    return std::any_of(mine.begin(), mine.end(), [&](const QByteArray& m) { return !m.isEmpty() && m == uid; });
}

// Builds a connection record from one computer entry; fields read through value() default to empty
// or zero when absent, while optional fields are set only when their key exists.
session::ConnectionRecord ZezaZodarAgent::recordFromComputer(const QVariantMap& m, bool shared) {
    session::ConnectionRecord r;
    r.name = str(m, "name");
    const QByteArray uid = m.value(QStringLiteral("uuid")).toByteArray();
    if (!uid.isEmpty()) r.setUid(uid);
    r.sid = uint32_t(m.value(QStringLiteral("id")).toLongLong());
    r.type = uint16_t(m.value(QStringLiteral("os")).toInt());
    r.enc = uint8_t(m.value(QStringLiteral("max_encryption")).toInt());
    r.pw_require = uint8_t(m.value(QStringLiteral("force_auth")).toInt());
    r.online = m.value(QStringLiteral("status")).toBool();
    r.oem = 0;
    r.cloudServerType = 2;
    r.RDPType = rdpType(m);
    if (m.contains(QStringLiteral("tag_ids"))) r.tagIDs = str(m, "tag_ids");
    if (m.contains(QStringLiteral("zrs_ver"))) r.zrs_ver = str(m, "zrs_ver");
    // Each contact becomes an interface; a missing "kind" gives type 0.
    for (const QVariant& cv : m.value(QStringLiteral("contacts")).toList()) {
        const QVariantMap c = cv.toMap();
        session::RecordInterface i;
        i.type = c.value(QStringLiteral("kind"), 0).toInt();
        if (c.contains(QStringLiteral("addr"))) i.address = str(c, "addr");
        i.port = c.value(QStringLiteral("port")).toInt();
        if (c.contains(QStringLiteral("fqdn"))) i.fqdn = str(c, "fqdn");
        if (c.contains(QStringLiteral("macaddr"))) i.mac = c.value(QStringLiteral("macaddr")).toByteArray();
        if (c.contains(QStringLiteral("key"))) i.key = str(c, "key");
        r.interfaces << i;
    }
    // Only entries whose vendor is "intel" are used; the status link is percent-decoded, and a
    // later such entry overwrites an earlier one.
    for (const QVariant& wv : m.value(QStringLiteral("remotewakeup")).toList()) {
        const QVariantMap w = wv.toMap();
        if (str(w, "vendor") == u"intel") {
            r.ISCTStatusLink = QUrl::fromPercentEncoding(str(w, "status").toUtf8());
            logLine(QStringLiteral("record has ISCTStatus Url"));
        }
    }
    // Sharing owner and token are filled only for the shared list, even if a personal entry
    // carries those keys.
    if (shared) {
        r.isShared = true;
        if (m.contains(QStringLiteral("s_qnid"))) r.sharedOwnerQNID = str(m, "s_qnid");
        if (m.contains(QStringLiteral("shared_token"))) r.sharedToken = str(m, "shared_token");
    }
    return r;
}

// Group records are always marked online with probe status 1 and carry no identifier or
// interfaces.
session::ConnectionRecord ZezaZodarAgent::recordFromGroup(const QVariantMap& g) {
    session::ConnectionRecord r;
    r.name = str(g, "name");
    r.sid = uint32_t(g.value(QStringLiteral("id")).toLongLong());
    r.online = true;
    r.oem = 0;
    r.cloudServerType = 1;
    r.probe_status = 1;
    r.RDPType = rdpType(g);
    logLine(QStringLiteral("groups name: %1").arg(r.name));
    return r;
}

// Returns the computers whose comma-separated tag list contains tagId after trimming, compared
// case-sensitively; e.g. "3, 7" matches "7". An empty tagId returns an empty list.
QList<session::ConnectionRecord> ZezaZodarAgent::computersInGroup(const QList<session::ConnectionRecord>& computers,
                                                                  const QString& tagId) {
    QList<session::ConnectionRecord> out;
    if (tagId.isEmpty()) return out;
    for (const auto& c : computers) {
        const QStringList ids = c.tagIDs.value_or(QString()).split(u',', Qt::SkipEmptyParts);
        if (std::any_of(ids.begin(), ids.end(), [&](const QString& id) { return id.trimmed() == tagId; })) out << c;
    }
    return out;
}

// Rebuilds two parallel lists, ids and names at the same index, sorted by name ignoring case; a
// null map leaves both empty.
void ZezaZodarAgent::setGroupIDs(const QMap<QString, QString>* groups) {
    tagIDArray_.clear();
    tagNameArray_.clear();
    if (!groups) return;
    QStringList ids = groups->keys();
    // The keys come from the map in id order and the sort is stable, so groups with names equal
    // apart from case stay in id order.
    std::stable_sort(ids.begin(), ids.end(), [&](const QString& a, const QString& b) {
        return groups->value(a).compare(groups->value(b), Qt::CaseInsensitive) < 0;
    });
    for (const QString& id : ids) {
        tagIDArray_ << id;
        tagNameArray_ << groups->value(id);
    }
}

// Looks up the id ignoring case and returns the name at the same index in the parallel list, or an
// empty string when no id matches.
QString ZezaZodarAgent::getGroupName(const QString& tagId) const {
    for (int i = 0; i < tagIDArray_.size(); ++i)
        if (tagIDArray_[i].compare(tagId, Qt::CaseInsensitive) == 0) return tagNameArray_[i];
    return {};
}

void ZezaZodarAgent::updateNotificationInfo(const QVariantList& list, int type) {
    auto& prefs = platform::Preferences::shared();
    // Both keys are removed first, so at most one kind is stored at a time; a type other than 0 or
    // 1 just clears them.
    prefs.remove(QLatin1String(kNotificationPrefKey));
    prefs.remove(QLatin1String(kStatusErrorPrefKey));
    if (type == 0) {
        logLine(QStringLiteral("updateNotificationInfo Type: Notification"));
        prefs.setValue(QLatin1String(kNotificationPrefKey), list);
    } else if (type == 1) {
        logLine(QStringLiteral("updateNotificationInfo Type: Error"));
        prefs.setValue(QLatin1String(kStatusErrorPrefKey), list);
    }
    prefs.sync();
}

void ZezaZodarAgent::forcedSignOut(const QVariantMap& r) {
    // Acts only while signed in, on an error status whose HTTP code the client says requires
    // signing out; every other response passes untouched.
    if (!didLogin_ || num(r, keys::kStatusCode) != ZezaZodar::sError || !ZezaZodar::requiresSignOut(num(r, keys::kHttpCode)))
        return;
    logLine(QStringLiteral("the service no longer accepts the account (HTTP %1): signed out").arg(num(r, keys::kHttpCode)));
    // The saved password is kept so a later sign-in can reuse it, and the notification tells
    // observers the session ended.
    logoutAndSavePass();
    platform::NotificationCenter::shared().post(QLatin1String(kSignedOutNotification));
}

QVariant ZezaZodarAgent::loginCompleted(const QVariantMap& r, int64_t& state) {
    const int64_t status = num(r, keys::kStatusCode), error = num(r, keys::kErrorCode), http = num(r, keys::kHttpCode);
    QVariant message;
    // On success the password given with this login becomes the saved one, stored when auto
    // sign-in is on, and the first user entry's notifications replace the stored ones.
    if (status == ZezaZodar::sUserVerified) {
        state = kLoginOk;
        didLogin_ = true;
        setPassword(pendingPassword_);
        pendingPassword_.clear();
        const QVariantList users = r.value(QLatin1String(keys::kUserInfo)).toList();
        const QVariantList notes = users.isEmpty() ? QVariantList() : users.first().toMap().value(QStringLiteral("notification")).toList();
        notifycount_ = notes.size();
        logLine(QStringLiteral("Nofitication Count is %1").arg(notifycount_));
        updateNotificationInfo(notes, 0);
        return message;
    }
    // A non-error status that is not a verification counts as a plain failure with no message.
    if (status != ZezaZodar::sError) {
        state = kLoginFailed;
        return message;
    }
    // A connection failure is reported as no internet only when the reachability check also fails;
    // otherwise it is an ordinary login failure.
    if (error == -998 || error == ZezaZodar::eConnectionFailed) {
        state = isInternetAvail() ? kLoginFailed : kLoginNoInternet;
    } else if (error == ZezaZodar::eRequestError) {
        // HTTP 500 or above stores the server status entries as errors and uses the first entry's
        // first text as the message.
        if (http >= 500) {
            logLine(QStringLiteral("Server error"));
            state = kLoginServerError;
            const QVariantList entries = r.value(QLatin1String(keys::kServerStatus)).toList();
            errorcount_ = entries.size();
            updateNotificationInfo(entries, 1);
            if (!entries.isEmpty()) {
                const QStringList texts = entries.first().toMap().value(QStringLiteral("text")).toStringList();
                if (!texts.isEmpty()) message = texts.first();
            }
        } else {
            logLine(QStringLiteral("Response error"));
            state = kLoginResponseError;
        }
    } else if (error == ZezaZodar::eProxyAuth) {
        logLine(QStringLiteral("Proxy error"));
        state = kProxyError;
    } else {
        state = kLoginFailed;
    }
    // A first error string from the response, when present, replaces any message chosen above, the
    // server status text included.
    const QString e = firstError(r);
    if (!e.isEmpty()) message = e;
    return message;
}

QVariant ZezaZodarAgent::getListCompleted(const QVariantMap& r, int64_t& state) {
    const int64_t status = num(r, keys::kStatusCode), error = num(r, keys::kErrorCode), http = num(r, keys::kHttpCode);
    // Here the order differs from login: the first error string is taken first and server status
    // text replaces it for HTTP 500 or above.
    if (status == ZezaZodar::sError) {
        QVariant message;
        const QString e = firstError(r);
        if (!e.isEmpty()) message = e;
        if (error == -998 || error == ZezaZodar::eConnectionFailed) state = kListNoConnection;
        else if (error == ZezaZodar::eRequestError && http >= 500) {
            state = kListServerError;
            const QVariantList entries = r.value(QLatin1String(keys::kServerStatus)).toList();
            if (!entries.isEmpty()) {
                const QStringList texts = entries.first().toMap().value(QStringLiteral("text")).toStringList();
                if (!texts.isEmpty()) message = texts.first();
            }
        } else if (error == ZezaZodar::eRequestError && http >= 400) state = kListRejected;
        else if (error == ZezaZodar::eProxyAuth) state = kProxyError;
        else state = kListFailed;
        return message;
    }
    if (status != ZezaZodar::sServerUpdated) {
        state = kListFailed;
        return {};
    }
    state = kListOk;
    QVariantMap out;
    QList<session::ConnectionRecord> servers, shared, groups;
    // Own and shared computers are parsed the same way except for the shared flag; an entry that
    // is this machine is left out of both.
    for (const QVariant& v : r.value(QLatin1String(keys::kServers)).toList()) {
        const auto rec = recordFromComputer(v.toMap(), false);
        if (isLocalMachine(rec.uid().value_or(QByteArray()))) {
            logLine(QStringLiteral("The streamer is on the same target machine with the client!"));
            continue;
        }
        servers << rec;
    }
    for (const QVariant& v : r.value(QLatin1String(keys::kSharedServers)).toList()) {
        const auto rec = recordFromComputer(v.toMap(), true);
        if (isLocalMachine(rec.uid().value_or(QByteArray()))) {
            logLine(QStringLiteral("The streamer is on the same target machine with the client!"));
            continue;
        }
        shared << rec;
    }
    for (const QVariant& v : r.value(QLatin1String(keys::kGroups)).toList()) groups << recordFromGroup(v.toMap());
    // A key is present in the result only when its list or map is non-empty, so callers must treat
    // a missing key as empty.
    if (!servers.isEmpty()) out[QLatin1String(kServers)] = QVariant::fromValue(servers);
    if (!shared.isEmpty()) out[QLatin1String(kSharedServers)] = QVariant::fromValue(shared);
    if (!groups.isEmpty()) out[QLatin1String(kGroups)] = QVariant::fromValue(groups);
    const QMap<QString, QString> tags = tagsOf(r);
    if (!tags.isEmpty()) {
        QVariantMap t;
        for (auto it = tags.begin(); it != tags.end(); ++it) t[it.key()] = it.value();
        out[QLatin1String(kTagIDs)] = t;
    }
    return out;
}

// Maps the client's response to the running request's result code and message; it does nothing
// while idle or once the current request has been answered.
void ZezaZodarAgent::cloudRequestCompleted(const QVariantMap& r) {
    const int64_t inFlight = state_;
    if (inFlight == 0 || answered_) return;
    const int64_t status = num(r, keys::kStatusCode), error = num(r, keys::kErrorCode), http = num(r, keys::kHttpCode);
    const auto numbers = [&](const char* name) {
        logLine(QStringLiteral("%1 S(%2) E(%3) H(%4)").arg(QLatin1String(name)).arg(status).arg(error).arg(http));
        const QString e = firstError(r);
        if (!e.isEmpty()) logLine(QStringLiteral("ERROR MESSAGE = %1").arg(e));
    };
    int64_t state = 0;
    QVariant message;
    // Copied now because the delivery runs later, when another request may have changed the field.
    const QByteArray uid = connectingrelayUID_;
    switch (inFlight) {
    case kLoginInFlight:
        numbers("loginCompleted");
        message = loginCompleted(r, state);
        break;
    case kResetInFlight:
        numbers("resetCompleted");
        if (status == ZezaZodar::sPasswordReset) state = kResetOk;
        else if (status == ZezaZodar::sError) {
            // HTTP 404 means the address is unknown, 500 or above a server error, anything else a
            // general failure; a non-error status other than a reset also counts as unknown.
            state = http == 404 ? kResetNotFound : http >= 500 ? kResetServerError : kResetFailed;
            if (!firstError(r).isEmpty()) message = firstError(r);
        } else state = kResetNotFound;
        break;
    case kRegisterInFlight:
        numbers("registerCompleted");
        state = status == ZezaZodar::sUserCreated ? kRegisterOk : kRegisterFailed;
        if (status == ZezaZodar::sError && !firstError(r).isEmpty()) message = firstError(r);
        break;
    case kListInFlight:
        numbers("getListCompleted");
        message = getListCompleted(r, state);
        break;
    case kRelayInFlight:
        numbers("getRelayCompleted");
        if (status == ZezaZodar::sServerUpdated) {
            state = kRelayOk;
            QList<session::ConnectionRecord> relays;
            for (const QVariant& v : r.value(QLatin1String(keys::kServers)).toList()) {
                const QVariantMap m = v.toMap();
                session::ConnectionRecord rec;
                // The host name is preferred and the IP address used only when "fqdn" is empty;
                // each relay record carries the identifier remembered when the request started.
                rec.address = str(m, "fqdn").isEmpty() ? str(m, "ip_addr") : str(m, "fqdn");
                rec.port = m.value(QStringLiteral("port")).toInt();
                rec.key = str(m, "zrc_key");
                if (!uid.isEmpty()) rec.setUid(uid);
                relays << rec;
            }
            if (!relays.isEmpty()) message = QVariant::fromValue(relays);
        } else {
            state = kRelayFailed;
            // A failure returns a map holding the identifier, plus the first error text only for
            // an error status.
            QVariantMap m{{QLatin1String(kRecordUid), uid}};
            if (status == ZezaZodar::sError && !firstError(r).isEmpty()) m[QLatin1String(kError)] = firstError(r);
            message = m;
        }
        break;
    case kTeamsInFlight:
        numbers("getTeamsCompleted");
        if (status == ZezaZodar::sGotTeams) {
            state = kTeamsOk;
            const QVariantMap teams = r.value(QLatin1String(keys::kTeams)).toMap();
            const QVariantList list = teams.value(QStringLiteral("team")).toList();
            // A message is set only when the teams map is non-empty, and it holds the team list
            // only when that list is non-empty.
            if (!teams.isEmpty()) {
                QVariantMap m;
                if (!list.isEmpty()) m[QLatin1String(kTeams)] = list;
                message = m;
            }
        } else {
            state = kTeamsFailed;
            if (status == ZezaZodar::sError && !firstError(r).isEmpty()) message = firstError(r);
        }
        break;
    case kWakeInFlight:
        numbers("remoteWakeupCompleted");
        if (status == ZezaZodar::sRemoteWakuped) {
            logLine(QStringLiteral("Server remote wakeup success"));
            logLine(QStringLiteral("remote wakeup ok"));
            state = kWakeOk;
        } else {
            logLine(QStringLiteral("Server remote wakeup fail"));
            logLine(QStringLiteral("remote wakeup fail:S(%1) E(%2) H(%3)").arg(status).arg(error).arg(http));
            state = kWakeFailed;
        }
        break;
    case kTokenInFlight: {
        numbers("getSharedTokenCompleted");
        const QVariantMap service = r.value(QLatin1String(keys::kServiceInfo)).toMap();
        if (status == ZezaZodar::sGotSharedToken) {
            state = kTokenOk;
            session::ConnectionRecord rec;
            if (!uid.isEmpty()) rec.setUid(uid);
            if (service.contains(QStringLiteral("credential"))) rec.sharedCredential = str(service, "credential");
            if (service.contains(QStringLiteral("status"))) rec.sharedTokenStatus = str(service, "status");
            // The token comes from the result XML's service element, while credential and status
            // come from the parsed service info.
            const QString token = serviceToken(r);
            if (!token.isEmpty()) rec.sharedToken = token;
            message = QVariant::fromValue(QList<session::ConnectionRecord>{rec});
        } else {
            state = kTokenFailed;
            QVariantMap m{{QLatin1String(kRecordUid), uid}};
            if (status == ZezaZodar::sError) {
                if (!firstError(r).isEmpty()) m[QLatin1String(kError)] = firstError(r);
                // On an error status the failure map also carries the token this request was made
                // with.
                m[QLatin1String(kToken)] = connectingToken_;
            }
            message = m;
        }
        break;
    }
    case kQueryInFlight: {
        numbers("querySharedTokenCompleted");
        const QVariantMap service = r.value(QLatin1String(keys::kServiceInfo)).toMap();
        if (status == ZezaZodar::sQueriedSharedToken) {
            logLine(QStringLiteral("Query shared token success"));
            state = kQueryOk;
            session::ConnectionRecord rec;
            if (!uid.isEmpty()) rec.setUid(uid);
            // On success the service info's "code" becomes the record's shared token.
            if (service.contains(QStringLiteral("code"))) rec.sharedToken = str(service, "code");
            message = QVariant::fromValue(QList<session::ConnectionRecord>{rec});
        } else {
            state = kQueryFailed;
            QVariantMap m{{QLatin1String(kRecordUid), uid}};
            if (status == ZezaZodar::sError) {
                logLine(QStringLiteral("Query shared token error"));
                if (!firstError(r).isEmpty()) m[QLatin1String(kError)] = firstError(r);
            } else {
                logLine(QStringLiteral("Query shared token Unknown error"));
            }
            message = m;
        }
        break;
    }
    default:
        return;
    }
    // One answer per operation: whatever the client posts until the
    // delegate has heard this one (a cancel, a sign-out) is not another.
    answered_ = true;
    // Login, reset and register do not count as signed requests, so their answers never trigger a
    // forced sign-out.
    const bool signedRequest = inFlight != kLoginInFlight && inFlight != kResetInFlight && inFlight != kRegisterInFlight;
    const CloudDelegate d = current_;
    auto alive = alive_;
    // The delegate hears it on a later turn; the state stays in flight until then.
    QTimer::singleShot(0, [this, alive, d, state, message, signedRequest, r] {
        if (!*alive) return;
        if (signedRequest) forcedSignOut(r);
        deliver(d, state, message);
    });
}

} // namespace cloud
