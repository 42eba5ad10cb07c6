// The account agent against the test cloud service (tools/cloud) on
// 127.0.0.1: its answers and errors, the queue of operations, where the
// passwords live, the forced sign-out, and the log.
#include "CloudPeer.h"
#include "ProxyTestSupport.h"

#include "cloud/PasswordStore.h"
#include "cloud/ZezaZodarAgent.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>

#include <algorithm>
#include <iostream>
#include <memory>

using cloud::ZezaZodarAgent;
namespace ak = cloud::agentkeys;

namespace {

// The non-ASCII e-mail and password make the UTF-8 text travel through the service, the password
// store and the comparisons.
const QString kEmail = QString::fromUtf8("agent-tëster@quenlo.example");
const QString kPassword = QString::fromUtf8("Agent-pässwörd€-Ω 7");
// The service is started with these three values (see SetUpTestSuite), so answers can be checked
// against them and ZzNoSecretInTheLog can search the log for them.
const QString kSessionPassword = "AgentSess-93be1f";
const QString kSharedToken = "AGSHTOK-0c9d51aa";
const QString kRelayKey = "AgentRelayKey0123456789";
// The service reports the "Front desk" computer with this uid, as the list and relay checks show.
const QByteArray kFrontDesk = QByteArray::fromHex("00112233445566778899aabbccddeeff");
// Used as the local identifier, this makes the agent drop the service's matching computer, which
// leaves one server in the first test.
const QByteArray kOtherDesk = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");

// A state of -1 means the delegate was never called.
struct Answer {
    int64_t state = -1;
    QVariant message;
};

class AccountAgentTest : public ::testing::Test {
protected:
    // One service process serves every test in the suite. It knows two accounts, each given as
    // "email:password", and is told which session password, shared token and relay key to hand
    // out.
    static void SetUpTestSuite() {
        peer_ = new cloudtest::CloudPeer({kEmail + ":" + kPassword, "second@quenlo.example:x"},
                                         {"--session-password", kSessionPassword, "--shared-token", kSharedToken,
                                          "--relay-key", kRelayKey});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // peer_ is shared, so each test clears the faults and proxy variables left by earlier tests.
    // It then points the default server preference at this service and builds a fresh agent.
    void SetUp() override {
        ASSERT_TRUE(peer_->ok()) << peer_->error().toStdString();
        cloudtest::clearProxyEnvironment();
        peer_->setFaults({});
        peer_->configureClientSettings();
        auto& prefs = platform::Preferences::shared();
        prefs.setValue(cloud::kCloudDefaultServerURLKey, peer_->url());
        prefs.sync();
        agent_ = makeAgent();
    }
    // The agent is destroyed first. On failure the test prints the service output and the last
    // 6000 characters of the client log.
    void TearDown() override {
        agent_.reset();
        if (HasFailure()) {
            std::cerr << "---- service output\n" << peer_->output().toStdString();
            std::cerr << "---- end of the client log\n" << cloudtest::logText().right(6000).toStdString();
        }
    }

    // The client identity is fixed. localIdentifiers and internetAvailable read localId_ and
    // internet_ each time they are called, so a test may change them after the agent exists.
    std::unique_ptr<ZezaZodarAgent> makeAgent() {
        cloud::AgentEnvironment env;
        env.client.uniqueIdentifier = [] { return QStringLiteral("0a0b0c0d0e0f00112233445566778899"); };
        env.client.shortVersion = [] { return QStringLiteral("1.2.3"); };
        env.client.preferredLanguage = [] { return QStringLiteral("en"); };
        env.client.macAddresses = [] { return QStringList{"0a1b2c3d4e5f"}; };
        env.client.platform = [] { return QStringLiteral("Linux/12.0"); };
        // An identifier this machine does not have (empty) must match nothing.
        env.localIdentifiers = [this] { return QList<QByteArray>{QByteArray(), localId_}; };
        env.internetAvailable = [this] { return internet_; };
        return std::make_unique<ZezaZodarAgent>(env);
    }

    // Starts an operation and waits for its delegate.
    Answer run(const std::function<void(cloud::CloudDelegate)>& start, int timeoutMs = 30000) {
        // The delegate holds shared copies, so a late second call still has valid memory to write
        // to. After the first call the test waits 50 ms more, then requires exactly one call and
        // the agent back in state 0.
        auto a = std::make_shared<Answer>();
        auto calls = std::make_shared<int>(0);
        start([a, calls](int64_t s, const QVariant& m) {
            ++*calls;
            a->state = s;
            a->message = m;
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return *calls > 0; }, timeoutMs));
        testsupport::settle(50);
        EXPECT_EQ(*calls, 1);
        EXPECT_EQ(agent_->state(), 0);
        return *a;
    }
    Answer signIn(const QString& account = kEmail, const QString& password = kPassword, bool autoLogin = false) {
        return run([&](cloud::CloudDelegate d) { agent_->loginWithDelegate(d, account, password, autoLogin); });
    }

    static cloudtest::CloudPeer* peer_;
    std::unique_ptr<ZezaZodarAgent> agent_;
    QByteArray localId_;
    bool internet_ = true;
};

cloudtest::CloudPeer* AccountAgentTest::peer_ = nullptr;

// Pulls a record list out of an answer; the list is empty when the variant holds another type.
QList<session::ConnectionRecord> records(const QVariant& v) { return v.value<QList<session::ConnectionRecord>>(); }

} // namespace

// Signs in, then lists the account's computers, with the computer carrying kOtherDesk left out.
// The remaining computer must come back online with both interfaces and the relay key. The shared
// computer must carry its token, and the two groups must be present.
TEST_F(AccountAgentTest, SignInThenListWithGroupsSharedAndThisMachineLeftOut) {
    localId_ = kOtherDesk;
    const Answer in = signIn();
    ASSERT_EQ(in.state, ZezaZodarAgent::kLoginOk) << in.message.toString().toStdString();
    EXPECT_TRUE(agent_->didLogin());
    EXPECT_EQ(agent_->notifycount(), 1);
    EXPECT_EQ(agent_->sessionPassword(), kSessionPassword);

    const Answer list = run([&](cloud::CloudDelegate d) { agent_->getListWithDelegate(d); });
    ASSERT_EQ(list.state, ZezaZodarAgent::kListOk);
    const QVariantMap m = list.message.toMap();
    const auto servers = records(m.value(ak::kServers));
    ASSERT_EQ(servers.size(), 1) << "the computer carrying this machine's identifier is left out";
    EXPECT_EQ(servers[0].name, "Front desk");
    EXPECT_EQ(servers[0].uid(), kFrontDesk);
    EXPECT_TRUE(servers[0].online);
    ASSERT_EQ(servers[0].interfaces.size(), 2);
    EXPECT_EQ(servers[0].interfaces[1].type, 120);
    EXPECT_EQ(servers[0].interfaces[1].key, kRelayKey);
    const auto shared = records(m.value(ak::kSharedServers));
    ASSERT_EQ(shared.size(), 1);
    EXPECT_TRUE(shared[0].isShared);
    EXPECT_EQ(shared[0].sharedToken, kSharedToken);
    const auto groups = records(m.value(ak::kGroups));
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].cloudServerType, 1);
    EXPECT_EQ(groups[0].probe_status, 1);

    // Tag "1" and tag "2" both hold the front desk ("1,2").
    EXPECT_EQ(ZezaZodarAgent::computersInGroup(servers, "1").size(), 1);
    EXPECT_EQ(ZezaZodarAgent::computersInGroup(servers, "2").size(), 1);
    // A computer tagged "1,2" is not in group "12", and the empty tag matches nothing, so tags
    // match whole entries only.
    EXPECT_EQ(ZezaZodarAgent::computersInGroup(servers, "12").size(), 0);
    EXPECT_EQ(ZezaZodarAgent::computersInGroup(servers, "").size(), 0);
}

// Each case sets its own faults and network flag. A wrong password gives a response error with no
// message. A 500 gives a server error carrying the status text. A 429 counts as a response error
// with a message. No case may leave the agent signed in.
TEST_F(AccountAgentTest, SignInFailuresGiveTheirStates) {
    struct Case {
        const char* what;
        QStringList faults;
        QString password;
        bool internet;
        int64_t want;
        bool hasMessage;
    } cases[] = {
        {"wrong password", {}, "nope", true, ZezaZodarAgent::kLoginResponseError, false},
        {"server error with status text", {"verify 500"}, kPassword, true, ZezaZodarAgent::kLoginServerError, true},
        {"rate limited", {"verify 429"}, kPassword, true, ZezaZodarAgent::kLoginResponseError, true},
    };
    for (const Case& c : cases) {
        peer_->setFaults(c.faults);
        internet_ = c.internet;
        const Answer a = signIn(kEmail, c.password);
        EXPECT_EQ(a.state, c.want) << c.what;
        if (c.hasMessage) EXPECT_FALSE(a.message.toString().isEmpty()) << c.what;
        EXPECT_FALSE(agent_->didLogin()) << c.what;
    }
    EXPECT_GE(agent_->errorcount(), 1);
}

TEST_F(AccountAgentTest, ServerDownIsNoInternetOnlyWhenTheNetworkIsDown) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The account text carries a server address after "@@@", written with '|' for ':'. The port
    // was just closed, so the connection is refused.
    const QString url = QStringLiteral("https|//127.0.0.1|%1").arg(closed.serverPort());
    closed.close();
    for (const bool net : {true, false}) {
        internet_ = net;
        const Answer a = signIn(kEmail + "@@@" + url);
        // The same refusal gives kLoginFailed while the network is reported up, and
        // kLoginNoInternet only when internetAvailable returns false.
        EXPECT_EQ(a.state, net ? ZezaZodarAgent::kLoginFailed : ZezaZodarAgent::kLoginNoInternet);
    }
    // The account text keeps its suffix; the e-mail part is the user name.
    EXPECT_EQ(agent_->username(), kEmail);
}

TEST_F(AccountAgentTest, StalledSignInEndsByTheWatchdog) {
    // With "verify stall" the service never answers, so only the agent's own timer can end the
    // sign-in with kLoginFailed inside run's 30 s wait.
    peer_->setFaults({"verify stall"});
    const Answer a = signIn(kEmail, kPassword);
    EXPECT_EQ(a.state, ZezaZodarAgent::kLoginFailed);
    EXPECT_FALSE(agent_->didLogin());
}

// The list starts at once. The sign-in and the teams request are queued (2 operations) without
// touching the state. The three delegates fire in the order the operations were started.
TEST_F(AccountAgentTest, OperationsWaitTheirTurnInsteadOfStealingTheState) {
    ASSERT_EQ(signIn().state, ZezaZodarAgent::kLoginOk);
    QList<int64_t> order;
    agent_->getListWithDelegate([&](int64_t s, const QVariant&) { order << s; });
    EXPECT_EQ(agent_->state(), ZezaZodarAgent::kListInFlight);
    agent_->loginWithDelegate([&](int64_t s, const QVariant&) { order << s; }, kEmail, kPassword, false);
    agent_->getTeamsWithDelegate([&](int64_t s, const QVariant&) { order << s; });
    EXPECT_EQ(agent_->state(), ZezaZodarAgent::kListInFlight) << "the list keeps its state";
    EXPECT_EQ(agent_->queuedOperations(), 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return order.size() == 3; }, 30000));
    EXPECT_EQ(order, (QList<int64_t>{ZezaZodarAgent::kListOk, ZezaZodarAgent::kLoginOk, ZezaZodarAgent::kTeamsOk}));
    EXPECT_EQ(agent_->state(), 0);
}

TEST_F(AccountAgentTest, SignedInRequestsAndTheirAnswers) {
    ASSERT_EQ(signIn().state, ZezaZodarAgent::kLoginOk);

    // The relay answer must be a single record with the service's address and key, and with the
    // uid that was asked for.
    const Answer relay = run([&](cloud::CloudDelegate d) { agent_->getRelayWithDelegate(d, kFrontDesk); });
    ASSERT_EQ(relay.state, ZezaZodarAgent::kRelayOk);
    const auto relays = records(relay.message);
    ASSERT_EQ(relays.size(), 1);
    EXPECT_EQ(relays[0].address, "relay.test");
    EXPECT_EQ(relays[0].key, kRelayKey);
    EXPECT_EQ(relays[0].uid(), kFrontDesk);

    session::ConnectionRecord lent;
    lent.setUid(QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"));
    lent.isShared = true;
    lent.sharedToken = kSharedToken;
    const Answer token = run([&](cloud::CloudDelegate d) { agent_->getSharedTokenWithDelegate(d, lent); });
    ASSERT_EQ(token.state, ZezaZodarAgent::kTokenOk);
    ASSERT_EQ(records(token.message).size(), 1);
    EXPECT_EQ(records(token.message)[0].uid(), lent.uid());

    const Answer query = run([&](cloud::CloudDelegate d) { agent_->querySharedTokenWithDelegate(d, lent); });
    ASSERT_EQ(query.state, ZezaZodarAgent::kQueryOk);
    EXPECT_EQ(records(query.message).size(), 1);

    const Answer teams = run([&](cloud::CloudDelegate d) { agent_->getTeamsWithDelegate(d); });
    ASSERT_EQ(teams.state, ZezaZodarAgent::kTeamsOk);
    EXPECT_EQ(teams.message.toMap().value(ak::kTeams).toList().size(), 2);

    EXPECT_EQ(run([&](cloud::CloudDelegate d) { agent_->remoteWakeupWithDelegate(d, kFrontDesk); }).state,
              ZezaZodarAgent::kWakeOk);

    // When the relay request gets a 404, the answer is kRelayFailed and names the uid in its
    // message, and the user stays signed in.
    peer_->setFaults({"relayzrc 404"});
    const Answer noRelay = run([&](cloud::CloudDelegate d) { agent_->getRelayWithDelegate(d, kFrontDesk); });
    EXPECT_EQ(noRelay.state, ZezaZodarAgent::kRelayFailed);
    EXPECT_EQ(noRelay.message.toMap().value(ak::kRecordUid).toByteArray(), kFrontDesk);
    EXPECT_TRUE(agent_->didLogin()) << "a 404 concerns the one request only";
}

// Each case signs in afresh, because an earlier case may have signed the user out. Only 401 and
// 403 end the session: they post kSignedOutNotification once and empty the session password. 404
// to 429 are plain rejections, and 500 is a server error.
TEST_F(AccountAgentTest, OnlyCredentialRejectionsSignTheUserOut) {
    struct Case {
        const char* fault;
        int64_t want;
        bool signedOut;
    } cases[] = {
        {"401", ZezaZodarAgent::kListRejected, true},  {"403", ZezaZodarAgent::kListRejected, true},
        {"404", ZezaZodarAgent::kListRejected, false}, {"409", ZezaZodarAgent::kListRejected, false},
        {"422", ZezaZodarAgent::kListRejected, false}, {"429", ZezaZodarAgent::kListRejected, false},
        {"500", ZezaZodarAgent::kListServerError, false},
    };
    for (const Case& c : cases) {
        peer_->setFaults({});
        ASSERT_EQ(signIn().state, ZezaZodarAgent::kLoginOk) << c.fault;
        int outs = 0;
        // g is declared after outs, so it is destroyed first, while the counter its observer
        // writes to still exists.
        platform::ObserverGuard g(platform::NotificationCenter::shared().addObserver(
            QLatin1String(ak::kSignedOutNotification), nullptr, [&](const platform::Notification&) { ++outs; }));
        peer_->setFaults({QStringLiteral("servers ") + c.fault});
        const Answer a = run([&](cloud::CloudDelegate d) { agent_->getListWithDelegate(d); });
        EXPECT_EQ(a.state, c.want) << c.fault;
        EXPECT_EQ(agent_->didLogin(), !c.signedOut) << c.fault;
        EXPECT_EQ(outs, c.signedOut ? 1 : 0) << c.fault;
        if (c.signedOut) EXPECT_TRUE(agent_->sessionPassword().isEmpty()) << c.fault;
    }
}

// A reset succeeds for a known address and gives kResetNotFound under a 404 fault. Registering a
// new address succeeds. Registering an address already in use fails with a message text.
TEST_F(AccountAgentTest, ResetAndCreateAccount) {
    EXPECT_EQ(run([&](cloud::CloudDelegate d) { agent_->resetWithDelegate(d, kEmail); }).state,
              ZezaZodarAgent::kResetOk);
    peer_->setFaults({"reset 404"});
    EXPECT_EQ(run([&](cloud::CloudDelegate d) { agent_->resetWithDelegate(d, kEmail); }).state,
              ZezaZodarAgent::kResetNotFound);
    peer_->setFaults({});
    EXPECT_EQ(run([&](cloud::CloudDelegate d) {
                  agent_->registerWithDelegate(d, "new-user@quenlo.example", "Neu-1234", "Neu-1234");
              }).state,
              ZezaZodarAgent::kRegisterOk);
    const Answer taken = run([&](cloud::CloudDelegate d) { agent_->registerWithDelegate(d, kEmail, "x1", "x1"); });
    EXPECT_EQ(taken.state, ZezaZodarAgent::kRegisterFailed);
    EXPECT_FALSE(taken.message.toString().isEmpty());
}

// The account password enters the store only after an accepted sign-in with autoLogin on. It never
// reaches the preferences file, and the legacy preference key never appears there. logout deletes
// both the account and session entries.
TEST_F(AccountAgentTest, PasswordLivesInTheStoreOnlyWhileAutoSignInIsOn) {
    const QString prefsFile = platform::Preferences::shared().fileName();
    EXPECT_EQ(signIn(kEmail, "Wrong-Guess-3", true).state, ZezaZodarAgent::kLoginResponseError);
    EXPECT_EQ(cloud::PasswordStore::read(ak::kAccountPasswordEntry).status, cloud::PasswordStore::Status::NotFound)
        << "a password the service refused is not kept";
    ASSERT_EQ(signIn(kEmail, kPassword, false).state, ZezaZodarAgent::kLoginOk);
    EXPECT_EQ(cloud::PasswordStore::read(ak::kAccountPasswordEntry).status, cloud::PasswordStore::Status::NotFound);

    ASSERT_EQ(signIn(kEmail, kPassword, true).state, ZezaZodarAgent::kLoginOk);
    const auto stored = cloud::PasswordStore::read(ak::kAccountPasswordEntry);
    ASSERT_EQ(stored.status, cloud::PasswordStore::Status::Found);
    EXPECT_EQ(QString::fromUtf8(stored.data), kPassword);
    platform::Preferences::shared().sync();
    const QByteArray prefs = testsupport::readFile(prefsFile);
    EXPECT_FALSE(prefs.contains(kPassword.toUtf8()));
    EXPECT_FALSE(prefs.contains(ak::kLegacyPasswordPrefKey));

    // A fresh agent signs in by itself with what was stored.
    agent_ = makeAgent();
    EXPECT_EQ(agent_->password(), kPassword);
    // An ASSERT inside the lambda returns from the lambda only. autoLoginWithDelegate must report
    // that it started, and the delegate must then report a successful sign-in.
    EXPECT_EQ(run([&](cloud::CloudDelegate d) { ASSERT_TRUE(agent_->autoLoginWithDelegate(d)); }).state,
              ZezaZodarAgent::kLoginOk);

    agent_->logout();
    EXPECT_FALSE(agent_->didLogin());
    EXPECT_TRUE(agent_->password().isEmpty());
    EXPECT_TRUE(agent_->sessionPassword().isEmpty());
    EXPECT_EQ(cloud::PasswordStore::read(ak::kAccountPasswordEntry).status, cloud::PasswordStore::Status::NotFound);
    EXPECT_EQ(cloud::PasswordStore::read(ak::kSessionPasswordEntry).status, cloud::PasswordStore::Status::NotFound);
    agent_->setAutoLogin(false);
}

// An encrypted password under the legacy preference key, with auto-login on, must be moved out of
// the preferences as soon as an agent is built, and read back in clear.
TEST_F(AccountAgentTest, LegacyPasswordInThePreferencesIsMovedAway) {
    auto& prefs = platform::Preferences::shared();
    prefs.setValue(ak::kAutoLoginPrefKey, true);
    prefs.setValue(ak::kLegacyPasswordPrefKey, *transport::AES128Encrypt(QStringLiteral("Old-Secret-5")));
    prefs.sync();
    agent_ = makeAgent();
    EXPECT_FALSE(prefs.contains(ak::kLegacyPasswordPrefKey));
    EXPECT_EQ(agent_->password(), "Old-Secret-5");
    agent_->setAutoLogin(false);
    EXPECT_EQ(cloud::PasswordStore::read(ak::kAccountPasswordEntry).status, cloud::PasswordStore::Status::NotFound);
}

// An empty uid and an all-zero uid never match, even when the local list holds the same value. An
// empty local list matches nothing.
TEST(AccountAgentRules, EmptyIdentifiersNeverMatchThisMachine) {
    const QByteArray mine = kFrontDesk;
    struct Case {
        const char* what;
        QByteArray uid;
        QList<QByteArray> local;
        bool match;
    } cases[] = {
        {"same identifier", kFrontDesk, {QByteArray(), mine}, true},
        {"other identifier", kOtherDesk, {QByteArray(), mine}, false},
        {"computer without identifier, an identifier this machine lacks", QByteArray(), {QByteArray(), mine}, false},
        {"all-zero identifiers", QByteArray(16, '\0'), {QByteArray(16, '\0')}, false},
        {"no identifiers here", kFrontDesk, {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ZezaZodarAgent::matchesThisMachine(c.uid, c.local), c.match) << c.what;
}

TEST_F(AccountAgentTest, CancelAnswersWithTheFailureOfThatOperation) {
    ASSERT_EQ(signIn().state, ZezaZodarAgent::kLoginOk);
    // Both requests would stall at the service. The teams request is still queued when it is
    // cancelled, and the list request is already running.
    peer_->setFaults({"servers stall", "teams stall"});
    QList<int64_t> got;
    agent_->getListWithDelegate([&](int64_t s, const QVariant&) { got << s; });
    agent_->getTeamsWithDelegate([&](int64_t s, const QVariant&) { got << s; });
    agent_->getTeamsCanceled();  // still queued: never starts
    agent_->getListCanceled();
    ASSERT_TRUE(testsupport::waitUntil([&] { return got.size() == 2; }, 10000));
    // Sorting removes any dependence on the order of the two answers. The 200 ms wait afterwards
    // catches a delegate that is called a second time.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (QList<int64_t>{ZezaZodarAgent::kListFailed, ZezaZodarAgent::kTeamsFailed}));
    testsupport::settle(200);
    EXPECT_EQ(got.size(), 2);
    EXPECT_EQ(agent_->state(), 0);
    EXPECT_TRUE(agent_->didLogin());
}

// Names sort without regard to case ("Alpha", "beta", "zeta"). An id is found whatever its case,
// an unknown id gives a null QString, and nullptr empties the ids.
TEST_F(AccountAgentTest, GroupNamesSortedAndFoundRegardlessOfCase) {
    const QMap<QString, QString> tags{{"T1", "zeta"}, {"t2", "Alpha"}, {"T3", "beta"}};
    agent_->setGroupIDs(&tags);
    EXPECT_EQ(agent_->tagNameArray(), (QStringList{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(agent_->getGroupName("T2"), "Alpha");
    EXPECT_EQ(agent_->getGroupName("t9"), QString());
    agent_->setGroupIDs(nullptr);
    EXPECT_TRUE(agent_->tagIDArray().isEmpty());
}

// Runs last in the file: nothing secret reached the log in any case above.
TEST_F(AccountAgentTest, ZzNoSecretInTheLog) {
    // With gtest's default order this runs after every test above. It signs in once more with
    // auto-login, then searches the whole client log for every secret used in this file, including
    // the legacy password.
    ASSERT_EQ(signIn(kEmail, kPassword, true).state, ZezaZodarAgent::kLoginOk);
    agent_->logout();
    agent_->setAutoLogin(false);
    const QByteArray log = cloudtest::logText();
    ASSERT_FALSE(log.isEmpty());
    for (const QString& secret : {kPassword, kSessionPassword, kSharedToken, kRelayKey, QStringLiteral("Old-Secret-5")})
        EXPECT_FALSE(log.contains(secret.toUtf8())) << secret.toStdString();
}
