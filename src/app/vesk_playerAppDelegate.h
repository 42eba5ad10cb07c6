#pragma once
// The application's hub: it starts and ends the program, loads and saves the
// saved computers, writes first-run preferences, derives the identifiers the
// client is known by, builds the client information dictionary the session
// protocol sends, accepts launch URLs, and watches for inactivity outside
// sessions. Other code reaches it through sharedAppDelegate(); sessions reach
// it as their session::SessionHost.
//
// Main thread only.

#include "app/AppServices.h"
#include "app/ClientIdentity.h"
#include "app/LaunchUrl.h"
#include "app/OffSessionIdleCheck.h"
#include "app/SavedComputers.h"
#include "app/SingleInstance.h"
#include "platform/NotificationCenter.h"
#include "session/SessionHost.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

class QTimer;

namespace app {

class vesk_playerAppDelegate : public QObject, public session::SessionHost {
    Q_OBJECT
public:
    struct Options {
        QString dataFolder;                 // empty: the user's data folder
        OffSessionIdleCheck::Clock clock;   // empty: the steady clock
    };

    explicit vesk_playerAppDelegate(const Options& options = {}, QObject* parent = nullptr);
    ~vesk_playerAppDelegate() override;
    vesk_playerAppDelegate(const vesk_playerAppDelegate&) = delete;
    vesk_playerAppDelegate& operator=(const vesk_playerAppDelegate&) = delete;

    // The running application's delegate; null before it is made and after it is gone.
    static vesk_playerAppDelegate* sharedAppDelegate();

    // The providers of sessions, the account and the shell's windows; each
    // must outlive the delegate or be removed (nullptr) before it goes.
    void setSessionLauncher(SessionLauncher* launcher) { sessions_ = launcher; }
    void setAccountAgent(AccountAgentInfo* agent) { lite_cloud_ = agent; }
    void setShellWindows(ShellWindows* windows) { windows_ = windows; }
    // Ends the program with a status; QCoreApplication::exit unless replaced.
    std::function<void(int)> exitApplication;

    // ---- Identifiers and client information
    QString uniqueIdentifier() const;
    const QByteArray& clientUUIDData() const { return identity_.userSpaceUUIDData; }
    const QByteArray& userSpaceUUIDData() const { return identity_.userSpaceUUIDData; }
    const QByteArray& azrsUUIDData() const { return identity_.azrsUUIDData; }
    const QByteArray& streamerUUIDData() const { return identity_.streamerUUIDData; }
    QVariantMap clientInfoDict() const override { return clientInfoDict_; }
    QString getClientDisplayName(const session::ConnectionRecord& record) const override;
    QString getHostName() const { return hostName_; }
    QString computerName() const override { return hostName_; }
    static QString hashPassword(const QString& text);
    QString localizedStringForKey(const QString& key) const;

    // ---- What sessions ask
    void setSessionRunning(bool running) override;
    bool sessionRunning() const override { return sessionCount_ > 0; }
    int32_t sessionCount() const { return sessionCount_; }
    int getAvailableHosts() const override;
    QString accountUserName() const override;
    QString accountPassword() const override;
    QSize mainScreenSize() const override;
    int mapErrCode(int code, int withStep) const override;
    bool showInputPassword(session::veskConnection& connection, session::SessionWindowDelegate* window,
                           int withError) override;
    bool showCertificatePrompt(session::veskConnection& connection, session::SessionWindowDelegate* window,
                               const QString& streamerId, const QByteArray& pinnedSha256,
                               const QByteArray& presentedSha256) override;

    // ---- Saved computers
    QList<session::ConnectionRecord>& savedRecords() { return saved_.savedRecords; }
    QMap<QString, QList<session::ConnectionRecord>>& savedRecordsDict() { return saved_.savedRecordsDict; }
    const SavedComputers::LoadReport& loadReport() const { return loadReport_; }
    bool saveRecords();

    // ---- Off-session idle check
    void updateUserAction();
    // One check, as the 10-second timer runs it; true when it posted.
    bool checkUserIdle();
    bool idleTimerActive() const;

    // ---- Launch URLs
    // A URL from the command line or a later start. One that came through
    // the desktop's URL handler is shown to the user before it connects.
    void handleURLEvent(const QString& url, bool fromUrlHandler = false);
    // A later start's message: a URL, or (empty) a request to come forward.
    void handleLaunchMessage(const LaunchMessage& message);
    const std::optional<session::ConnectionRecord>& launchRecord() const { return launchRecord_; }
    bool isURLAutoConnect() const { return isURLAutoConnect_; }
    void autoConnectToServer();
    // With a launch record: connect to it; otherwise show the About window.
    void showLoginControllerWindow();

    // ---- Life cycle
    // Half a second after the start: the About window, unless a connection
    // exists or a launch URL is being opened. While a message or a launch
    // question is open it waits until the last one closes, so that it never
    // covers them.
    void delayShowAbout();
    // After the hooks are in place: the delayed About window, the one-time
    // notice about unreadable saved computers, the handling of the last
    // window closing.
    void applicationWillFinishLaunching();
    // Before the program ends (QCoreApplication::aboutToQuit): saves the records.
    void applicationWillTerminate();
    // The connection manager removed an entry (through the wiring): a
    // URL-launched program ends with its last session, once no connection
    // is left and no message about it is open.
    void connectionEnd();
    // Tells the user once that saved computers could not be read; true when told.
    bool reportUnreadableSavedComputers();

    // ---- Plain fields other parts read or set
    bool isInternalTest = false;
    bool supportTeam_Exist = false;
    QString cloudSessionPwd;
    QString clientDisplayName;
    // Seconds without input after which a session window ends its session;
    // 0: never. Read from the "SessionIdleSeconds" preference at start.
    int32_t session_idle = 0;
    void setSessionIdleSeconds(int32_t seconds);
    bool forceRetry = false;
    uint32_t forceRetryTime = 0;

private:
    int currentConnectionCount() const;
    void openLaunchRequest(const LaunchRequest& request);
    void askToConnect(const QString& target, std::function<void(bool)> answer);
    void showNotice(const QString& title, const QString& text);
    // Messages and questions of our own that are open (box null: a question
    // asked through a hook); the About window waits for them.
    void messageOpened(QWidget* box);
    void messageClosed(QWidget* box);
    void lastWindowClosed();
    void requestTermination();

    SessionLauncher* sessions_ = nullptr;
    AccountAgentInfo* lite_cloud_ = nullptr;
    ShellWindows* windows_ = nullptr;
    ClientIdentity identity_;
    QString hostName_;
    QVariantMap clientInfoDict_;
    SavedComputers saved_;
    SavedComputers::LoadReport loadReport_;
    bool loadReported_ = false;
    int32_t sessionCount_ = 0;
    OffSessionIdleCheck idle_;
    QTimer* userIdleCheckTimer_ = nullptr;
    std::optional<session::ConnectionRecord> launchRecord_;
    bool isURLAutoConnect_ = false;
    int messagesOpen_ = 0;
    QList<QPointer<QWidget>> messageBoxes_;  // those of them that are our own windows
    bool aboutWaiting_ = false;
    bool terminated_ = false;
    bool exitRequested_ = false;
};

} // namespace app
