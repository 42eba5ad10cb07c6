#pragma once
// The account agent: owns the one cloud API client (ZezaZodar) and offers one
// asynchronous operation per cloud task. Each result reaches the operation's
// delegate on the main thread as a STATE code and a MESSAGE (a QVariant: a
// text, a QVariantMap with the upper-case keys, or a QList of records).
//
// Safety rules of this agent:
// - The account password lives in the password store (PasswordStore), and
//   only while auto sign-in is on; preferences hold the account text and the
//   auto sign-in flag. A password left in the preferences by an older build
//   is moved to the store (or dropped) and its key removed.
// - Signing out clears the account and session passwords from memory and
//   from the store.
// - Only an answer of 401 or 403 to a signed-in request signs the user out
//   ("CloudAccountSignedOutNotification").
// - One client request at a time: an operation started while another is in
//   flight waits in a queue and starts when that one has been delivered.
// - Empty identifiers never count as "this machine".
//
// Main thread only.

#include "cloud/ZezaZodar.h"
#include "cloud/RecordList.h"
#include "session/ConnectionRecord.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <functional>
#include <memory>

namespace cloud {

// requestCompletedWithState:message:
using CloudDelegate = std::function<void(int64_t state, const QVariant& message)>;

// What the agent needs from the application.
struct AgentEnvironment {
    ZezaZodarEnvironment client;
    // This machine's identifiers (client, installed streamer, application);
    // computers carrying one of them are left out of the list.
    std::function<QList<QByteArray>()> localIdentifiers;
    // Whether the Internet is reachable; none: the reachability service.
    std::function<bool()> internetAvailable;
};

namespace agentkeys {
inline constexpr const char* kState = "STATE";
inline constexpr const char* kMessage = "MESSAGE";
inline constexpr const char* kError = "ERROR";
inline constexpr const char* kRecordUid = "RECORDUID";
inline constexpr const char* kToken = "TOKEN";
inline constexpr const char* kServers = "SERVERS";
inline constexpr const char* kSharedServers = "SHARED_SERVERS";
inline constexpr const char* kGroups = "GROUPS";
inline constexpr const char* kTagIDs = "TagIDs";
inline constexpr const char* kTeams = "TEAMS";
// Posted when a 401 or 403 answer ended the sign-in; no user information.
inline constexpr const char* kSignedOutNotification = "CloudAccountSignedOutNotification";
inline constexpr const char* kNotificationPrefKey = "keyForNotification";
inline constexpr const char* kStatusErrorPrefKey = "keyForStatusError";
inline constexpr const char* kUsernamePrefKey = "159ffa2387f3f2944a2617f5a94a97b6d17886cc";
inline constexpr const char* kAutoLoginPrefKey = "562e853e075bc8fe0d0de65c1d2b300626d92f66";
// Only read, to move a password stored by an older build.
inline constexpr const char* kLegacyPasswordPrefKey = "dc84a61a20ee98b1bf83f00c8ae9b2de8263aa2b";
// Password store entries.
inline constexpr const char* kAccountPasswordEntry = "account-password";
inline constexpr const char* kSessionPasswordEntry = "account-session-password";
} // namespace agentkeys

class ZezaZodarAgent {
public:
    enum State : int64_t {
        kLoginInFlight = 1001, kLoginOk = 1002, kLoginResponseError = 1003, kLoginFailed = 1005, kLoginNoInternet = 1006,
        kLoginServerError = 1007, kProxyError = 100000,
        kResetInFlight = 2001, kResetOk = 2002, kResetNotFound = 2003, kResetServerError = 2004, kResetFailed = 2005,
        kRegisterInFlight = 3001, kRegisterOk = 3002, kRegisterFailed = 3003,
        kListInFlight = 5001, kListOk = 5002, kListNoConnection = 5003, kListRejected = 5004, kListServerError = 5005,
        kListFailed = 5006,
        kRelayInFlight = 9001, kRelayOk = 9002, kRelayFailed = 9003,
        kTeamsInFlight = 20001, kTeamsOk = 20002, kTeamsFailed = 20003,
        kWakeInFlight = 70001, kWakeOk = 70002, kWakeFailed = 70003,
        kTokenInFlight = 110001, kTokenOk = 110002, kTokenFailed = 110003,
        kQueryInFlight = 120001, kQueryOk = 120002, kQueryFailed = 120003,
        kChangeUUIDFailed = 150003,
    };

    // The one agent of the program (created on first use).
    static ZezaZodarAgent& currentAgent();

    explicit ZezaZodarAgent(AgentEnvironment env = {});
    ~ZezaZodarAgent();
    ZezaZodarAgent(const ZezaZodarAgent&) = delete;
    ZezaZodarAgent& operator=(const ZezaZodarAgent&) = delete;

    void loginWithDelegate(CloudDelegate d, const QString& username, const QString& password, bool autoLogin);
    // Signs in with the saved account when auto sign-in is on and a password
    // is stored; false (and no delegate call) otherwise.
    bool autoLoginWithDelegate(CloudDelegate d);
    void resetWithDelegate(CloudDelegate d, const QString& username);
    void registerWithDelegate(CloudDelegate d, const QString& username, const QString& password, const QString& confirm);
    void getListWithDelegate(CloudDelegate d);
    void getRelayWithDelegate(CloudDelegate d, const QByteArray& uuid);
    void getSharedTokenWithDelegate(CloudDelegate d, const session::ConnectionRecord& record);
    void querySharedTokenWithDelegate(CloudDelegate d, const session::ConnectionRecord& record);
    void remoteWakeupWithDelegate(CloudDelegate d, const QByteArray& uuid);
    void getTeamsWithDelegate(CloudDelegate d);
    void changeUUIDWithDelegate(CloudDelegate d, const QByteArray& oldUUID, const QByteArray& newUUID);

    void loginCanceled() { cancel(kLoginInFlight); }
    void resetCanceled() { cancel(kResetInFlight); }
    void registerCanceled() { cancel(kRegisterInFlight); }
    void getListCanceled() { cancel(kListInFlight); }
    void getRelayCanceled() { cancel(kRelayInFlight); }
    void getSharedTokenCanceled() { cancel(kTokenInFlight); }
    void querySharedTokenCanceled() { cancel(kQueryInFlight); }
    void remoteWakeupCanceled() { cancel(kWakeInFlight); }
    void getTeamsCanceled() { cancel(kTeamsInFlight); }

    void logout();
    void logoutAndSavePass();

    QString username() const;
    QString fullUsername() const { return savedUsername_; }
    void setUsername(const QString& text);
    QString password() const { return savedPassword_; }
    void setPassword(const QString& password);
    bool isAutoLogin() const { return autoLogin_; }
    void setAutoLogin(bool on);
    int64_t state() const { return state_; }
    bool didLogin() const { return didLogin_; }
    int64_t notifycount() const { return notifycount_; }
    int64_t errorcount() const { return errorcount_; }
    int queuedOperations() const { return int(queue_.size()); }
    bool isInternetAvail() const;
    bool useCompactList() const { return cloud_->useCompactList(); }
    QString sessionPassword() const { return sessionPassword_; }

    void setGroupIDs(const QMap<QString, QString>* groups);
    QString getGroupName(const QString& tagId) const;
    const QStringList& tagIDArray() const { return tagIDArray_; }
    const QStringList& tagNameArray() const { return tagNameArray_; }
    // The computers whose tag list holds tagId (a computer may be in several groups).
    static QList<session::ConnectionRecord> computersInGroup(const QList<session::ConnectionRecord>& computers,
                                                             const QString& tagId);

    // Records from the cloud's dictionaries, open for tests.
    static session::ConnectionRecord recordFromComputer(const QVariantMap& computer, bool shared);
    static session::ConnectionRecord recordFromGroup(const QVariantMap& group);
    static QString getSesionTypeString(int sessionType);
    // Whether a computer identifier is one of this machine's; an empty or
    // all-zero identifier is nobody's.
    static bool matchesThisMachine(const QByteArray& uid, const QList<QByteArray>& mine);
    // The state a canceled operation is answered with.
    static int64_t canceledState(int64_t inFlight);

    // Properties for the application shell and the computer list.
    QString autoConnectMAC, autoConnectUUID;
    bool isURLAutoConnect = false;
    int32_t autoConnectResolution = 0;
    bool isLaunchedBySBP = false;

    ZezaZodar& client() { return *cloud_; }

private:
    struct Pending {
        int64_t inFlight;
        CloudDelegate delegate;
        std::function<int64_t()> start;       // 0 = request started
        int64_t immediateFailure;
        QVariant immediateMessage;
    };

    void submit(Pending p);
    void startNext();
    void cancel(int64_t inFlight);
    void cloudRequestCompleted(const QVariantMap& result);
    void deliver(CloudDelegate d, int64_t state, const QVariant& message);
    QString splitAccount(const QString& text, bool resetUrlWhenPlain);
    void forcedSignOut(const QVariantMap& result);
    bool isLocalMachine(const QByteArray& uid) const;
    void updateNotificationInfo(const QVariantList& list, int type);
    void clearSessionPassword();

    QVariant loginCompleted(const QVariantMap& r, int64_t& state);
    QVariant getListCompleted(const QVariantMap& r, int64_t& state);

    AgentEnvironment env_;
    std::unique_ptr<ZezaZodar> cloud_;
    uint64_t observer_ = 0;
    int64_t state_ = 0;
    int64_t notifycount_ = 0, errorcount_ = 0;
    bool didLogin_ = false;
    QString savedUsername_, savedPassword_, activeUsername_, sessionPassword_, pendingPassword_;
    bool autoLogin_ = false;
    CloudDelegate current_;
    std::deque<Pending> queue_;
    bool starting_ = false;
    bool answered_ = false;  // the operation in flight has its result, not yet delivered
    QByteArray connectingrelayUID_;
    QString connectingToken_;
    QStringList tagIDArray_, tagNameArray_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace cloud

