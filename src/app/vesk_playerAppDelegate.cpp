/*
 * Runs the client's application delegate. The constructor registers this object as the global
 * delegate and session host, logs system details, derives the client identity, loads the saved
 * computers and may start the off-session idle timer. Launch messages from main() or a later start
 * go through handleLaunchMessage() to handleURLEvent(). It parses the URL and turns refusals into
 * notices; for desktop links it asks the user first, and openLaunchRequest() then builds the
 * launch record and passes it to the connection manager. Open questions and notices are counted so
 * the About window waits until none is open. Closing the last window, or the end of a URL-started
 * session, quits once nothing else runs, and aboutToQuit saves the records once.
 */
#include "app/vesk_playerAppDelegate.h"

#include "app/AppNotifications.h"
#include "app/ConnectionPasswordDelegate.h"
#include "app/ErrorMessage.h"
#include "app/FirstRunPreferences.h"
#include "app/LaunchUrl.h"
#include "app/LocalizedStrings.h"
#include "diagnostics/ConnectionLog.h"
#include "diagnostics/SystemInfo.h"
#include "platform/MainThread.h"
#include "platform/Preferences.h"
#include "platform/SharedExtensions.h"
#include "platform/XdgPaths.h"
#include "transport/CryptoHelpers.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <openssl/crypto.h>

#include <csignal>
#include <memory>

#ifndef FIELDDESK_VERSION
#define FIELDDESK_VERSION "0.0.0"
#endif

namespace app {

namespace {

// The delegate returned by sharedAppDelegate(); set by the constructor and cleared only by the
// destructor of that same object.
vesk_playerAppDelegate* g_delegate = nullptr;

// main() queues its launch URL at 0 ms, so the URL is handled before delayShowAbout() reads
// isURLAutoConnect_.
constexpr int kShowAboutDelayMs = 500;
// Grace period after the last window closes; a window that opens in the meantime keeps the program
// running.
constexpr int kQuitAfterLastWindowMs = 2000;

void logLine(const QString& line, int level = 2) { diagnostics::logLine(level, line); }

// A peer that closes its end must give an error code, not end the process.
void ignoreSigpipe() {
    // Leaves SIGPIPE alone when it is already ignored, as main() does; otherwise installs SIG_IGN
    // with an empty signal mask.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Dialogs can only be shown when the application object is a QApplication; with a
// QCoreApplication, or none, this is false.
bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Any visible top-level window counts, so one still on screen keeps requestTermination() from
// quitting.
bool anyWindowVisible() {
    if (!haveWidgets()) return false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow()) return true;
    return false;
}

} // namespace

vesk_playerAppDelegate* vesk_playerAppDelegate::sharedAppDelegate() { return g_delegate; }

// An empty dataFolder in the options means the XDG data folder, and a missing clock means the
// steady millisecond clock.
vesk_playerAppDelegate::vesk_playerAppDelegate(const Options& options, QObject* parent)
    : QObject(parent),
      saved_(options.dataFolder.isEmpty() ? platform::xdg::dataDir() : options.dataFolder),
      idle_(options.clock ? options.clock : OffSessionIdleCheck::Clock(OffSessionIdleCheck::steadyMilliseconds)) {
    // Registers this object before anything below runs, so code reached from the constructor
    // already finds it through sharedAppDelegate() and SessionHost::shared().
    g_delegate = this;
    session::SessionHost::setShared(this);
    ignoreSigpipe();

    logLine(QString(67, '-'));
    logLine(QString("OS version %1").arg(diagnostics::SystemInfo::osVersion().value_or(QString())));
    logLine(QString("System: %1").arg(diagnostics::SystemInfo::osName()));
    // Logged at level 3, unlike the other start-up lines at level 2.
    logLine(QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)), 3);

    platform::Preferences& prefs = platform::Preferences::shared();
    identity_ = ClientIdentity::derive(prefs);
    hostName_ = ClientIdentity::getHostName();

    // A folder that cannot be created is only logged; loading still goes ahead.
    if (!platform::xdg::ensureDir(saved_.folder()))
        logLine(QString("Cannot create the data folder %1").arg(saved_.folder()));
    // Kept for reportUnreadableSavedComputers(), which shows it at most once after launch.
    loadReport_ = saved_.load();

    // A missing preference reads as 0, and setSessionIdleSeconds() turns any out-of-range value
    // into 0.
    setSessionIdleSeconds(prefs.intValue(QStringLiteral("SessionIdleSeconds"), 0));
    FirstRunPreferences::apply(prefs);
    isInternalTest = FirstRunPreferences::applyTestServers(prefs);
    // Writes back what the first-run and test-server steps changed before going on.
    prefs.sync();

    clientInfoDict_ = ClientIdentity::buildClientInfoDict(identity_.userSpaceUUIDData,
                                                          QStringLiteral(FIELDDESK_VERSION), hostName_);
    QStringList info;
    for (auto it = clientInfoDict_.cbegin(); it != clientInfoDict_.cend(); ++it)
        info << QString("%1 = \"%2\"").arg(it.key(), it.value().toString());
    logLine(QString("Client info dict:{%1}").arg(info.join("; ")));


    // The idle timer exists only for a positive timeout; updateUserAction() is called before the
    // first tick, and the timer is a child of this object.
    const int idleTimeout = OffSessionIdleCheck::readTimeout();
    if (idleTimeout > 0) {
        logLine(QString("Off settion idle time : %1 seconds").arg(idleTimeout));
        updateUserAction();
        userIdleCheckTimer_ = new QTimer(this);
        userIdleCheckTimer_->setInterval(OffSessionIdleCheck::kIntervalMs);
        connect(userIdleCheckTimer_, &QTimer::timeout, this, [this] { checkUserIdle(); });
        userIdleCheckTimer_->start();
    }

    // Without an application object there is no aboutToQuit, so nothing calls
    // applicationWillTerminate() and its save on its own.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &vesk_playerAppDelegate::applicationWillTerminate);
}

// Unregisters only while it is still the registered instance, so destroying an older delegate
// leaves a newer one's registration in place.
vesk_playerAppDelegate::~vesk_playerAppDelegate() {
    if (userIdleCheckTimer_) userIdleCheckTimer_->stop();
    if (g_delegate == this) g_delegate = nullptr;
    if (&session::SessionHost::shared() == this) session::SessionHost::setShared(nullptr);
}

// ---- Identifiers and client information ----------------------------------------

QString vesk_playerAppDelegate::uniqueIdentifier() const {
    return platform::convertDataToHexString(identity_.userSpaceUUIDData);
}

QString vesk_playerAppDelegate::getClientDisplayName(const session::ConnectionRecord& record) const {
    // With a cloud account the name comes from the account: RuxaDisplayName() only for a shared
    // Ruxa session while supportTeam_Exist is set, QLBDisplayName() otherwise. Without an account
    // the host name is used.
    if (lite_cloud_) {
        if (record.isShared && record.isRuxaSession() && supportTeam_Exist) return lite_cloud_->RuxaDisplayName();
        return lite_cloud_->QLBDisplayName();
    }
    return hostName_;
}

QString vesk_playerAppDelegate::hashPassword(const QString& text) { return transport::hashPassword(text); }

bool vesk_playerAppDelegate::showInputPassword(session::veskConnection& connection,
                                               session::SessionWindowDelegate* window, int withError) {
    return showSecurityCodePrompt(connection, window, withError);
}

bool vesk_playerAppDelegate::showCertificatePrompt(session::veskConnection& connection,
                                                   session::SessionWindowDelegate* window, const QString& streamerId,
                                                   const QByteArray& pinnedSha256, const QByteArray& presentedSha256) {
    return showCertificateChangedPrompt(connection, window, streamerId, pinnedSha256, presentedSha256);
}

QString vesk_playerAppDelegate::localizedStringForKey(const QString& key) const {
    return LocalizedStrings::text(key);
}

void vesk_playerAppDelegate::setSessionIdleSeconds(int32_t seconds) {
    constexpr int32_t kLongest = 7 * 24 * 3600;
    // Accepts 0 to one week (604800 s); -5 or 700000, for example, is logged and becomes 0.
    if (seconds < 0 || seconds > kLongest) {
        logLine(QString("Session idle limit %1 s ignored (0 to %2 s)").arg(seconds).arg(kLongest));
        seconds = 0;
    }
    session_idle = seconds;
}

int vesk_playerAppDelegate::currentConnectionCount() const {
    // Without a connection manager there are no connections.
    return sessions_ ? sessions_->getCurrentConnectionCount() : 0;
}

// ---- What sessions ask ------------------------------------------------------------

void vesk_playerAppDelegate::setSessionRunning(bool running) {
    // Each start adds one and each stop takes one away; connectionEnd() waits for the count to
    // reach 0.
    sessionCount_ += running ? 1 : -1;
    if (sessionCount_ < 0) {
        // More stops than starts: a bug elsewhere, but never a negative count.
        logLine("setSessionRunning: more sessions stopped than started");
        sessionCount_ = 0;
    }
}

int vesk_playerAppDelegate::getAvailableHosts() const {
    return windows_ ? windows_->countRecords() : 0;
}

QString vesk_playerAppDelegate::accountUserName() const {
    return lite_cloud_ ? lite_cloud_->username() : QString();
}

QString vesk_playerAppDelegate::accountPassword() const {
    return lite_cloud_ ? lite_cloud_->password() : QString();
}

QSize vesk_playerAppDelegate::mainScreenSize() const {
    // Returns an empty size when the application has no GUI or no primary screen, as when there is
    // no display.
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui || !QGuiApplication::primaryScreen()) return {};
    return QGuiApplication::primaryScreen()->size();
}

int vesk_playerAppDelegate::mapErrCode(int code, int withStep) const {
    return ErrorMessage::mapErrCode(code, withStep);
}

// ---- Saved computers ---------------------------------------------------------------

bool vesk_playerAppDelegate::saveRecords() { return saved_.save(); }

bool vesk_playerAppDelegate::reportUnreadableSavedComputers() {
    // Shows the problems once per run and only when loading found any; the return value says
    // whether a notice was shown. A refused file is described by whether it could be moved aside.
    // A file read in part names its kept copy, or a dash when there is none.
    if (loadReported_ || loadReport_.problems.isEmpty()) return false;
    loadReported_ = true;
    QStringList lines;
    for (const SavedComputers::FileProblem& p : loadReport_.problems) {
        if (p.refused)
            lines << (p.keptAs.isEmpty()
                          ? localizedStringForKey("%1 could not be read and could not be moved aside.").arg(p.file)
                          : localizedStringForKey("%1 could not be read. It was moved to %2.").arg(p.file, p.keptAs));
        else
            lines << localizedStringForKey("%1 could only be read in part. A copy of it is kept as %2.")
                         .arg(p.file, p.keptAs.isEmpty() ? QString("-") : p.keptAs);
    }
    showNotice(localizedStringForKey("Your saved computers could not be read"), lines.join("\n"));
    return true;
}

// ---- Off-session idle check ----------------------------------------------------------

void vesk_playerAppDelegate::updateUserAction() { idle_.updateUserAction(); }

bool vesk_playerAppDelegate::checkUserIdle() { return idle_.check(sessionRunning()); }

bool vesk_playerAppDelegate::idleTimerActive() const {
    return userIdleCheckTimer_ && userIdleCheckTimer_->isActive();
}

// ---- Launch URLs -------------------------------------------------------------------

void vesk_playerAppDelegate::handleURLEvent(const QString& url, bool fromUrlHandler) {
    logLine("Handle URL Event");
    const LaunchUrlParse parsed = LaunchUrl::parse(url);
    logLine(QString("handleURLEvent host %1").arg(parsed.host));
    logLine(QString("handleURLEvent query %1").arg(parsed.loggableQuery));
    // Each outcome that does not connect is logged and shown as a notice with the parser's error
    // text; only Connect goes on.
    switch (parsed.outcome) {
    case LaunchUrlParse::Outcome::Refused:
        logLine(QString("Launch URL refused: %1").arg(parsed.error));
        showNotice(localizedStringForKey("The link could not be opened"), parsed.error);
        return;
    case LaunchUrlParse::Outcome::OtherHost:
        logLine("URL identifier not match!");
        showNotice(localizedStringForKey("The link could not be opened"), parsed.error);
        return;
    case LaunchUrlParse::Outcome::NoAddress:
        logLine("Launch URL without an address");
        showNotice(localizedStringForKey("The link could not be opened"), parsed.error);
        return;
    case LaunchUrlParse::Outcome::Connect:
        break;
    }
    // Without the URL-handler flag the request opens straight away, with no question.
    if (!fromUrlHandler) {
        openLaunchRequest(parsed.request);
        return;
    }
    // A link on a web page or in a message can come from anybody: the user
    // sees where it leads before anything is sent there.
    const QString target = LaunchUrl::describeTarget(LaunchUrl::createLaunchRecord(parsed.request, std::nullopt));
    QPointer<vesk_playerAppDelegate> self(this);
    // The request is copied into the callback, and the guarded pointer makes an answer that
    // arrives after the delegate is gone do nothing.
    askToConnect(target, [self, request = parsed.request, target](bool yes) {
        if (!self) return;
        if (!yes) {
            logLine(QString("Launch URL to %1 declined").arg(target));
            return;
        }
        self->openLaunchRequest(request);
    });
}

void vesk_playerAppDelegate::handleLaunchMessage(const LaunchMessage& message) {
    // An empty URL only asks to come forward. The shell windows are raised first and then each
    // message box that still exists, so the boxes end up above them.
    if (message.url.isEmpty()) {
        if (windows_) windows_->bringToFront();
        // What the program is asking or telling stays in front of it.
        for (const QPointer<QWidget>& box : messageBoxes_) {
            if (!box) continue;
            box->raise();
            box->activateWindow();
        }
        return;
    }
    handleURLEvent(message.url, message.fromUrlHandler);
}

void vesk_playerAppDelegate::openLaunchRequest(const LaunchRequest& request) {
    // The About window closes because a session is about to open. isURLAutoConnect_ then keeps
    // delayShowAbout() from opening it again and lets connectionEnd() quit when the session ends.
    if (windows_) windows_->closeAbout();
    std::optional<QString> hash;
    // The security code is hashed before it goes into the launch record.
    if (request.securitycode) hash = hashPassword(*request.securitycode);
    isURLAutoConnect_ = true;
    if (lite_cloud_) lite_cloud_->setIsURLAutoConnect(true);
    session::ConnectionRecord record = LaunchUrl::createLaunchRecord(request, hash);
    // The same link again (a second click, a later start) is the same
    // session: with the identifier kept, the connection manager brings its
    // window forward instead of opening a second session to the computer.
    if (launchRecord_ && launchRecord_->address == record.address && launchRecord_->port == record.port &&
        launchRecord_->password == record.password && launchRecord_->type == record.type)
        record.uuid = launchRecord_->uuid;
    // The newest launch record replaces any earlier one; showLoginControllerWindow() can connect
    // it again later.
    launchRecord_ = std::move(record);
    autoConnectToServer();
}

void vesk_playerAppDelegate::autoConnectToServer() {
    // With no launch record nothing happens. With no connection manager the attempt is only logged
    // and the record is kept.
    if (!launchRecord_) return;
    if (!sessions_) {
        logLine(QString("No connection manager: %1 is not connected").arg(LaunchUrl::describeTarget(*launchRecord_)));
        return;
    }
    sessions_->addConnection(*launchRecord_);
}

void vesk_playerAppDelegate::showLoginControllerWindow() {
    // A pending launch record wins over showing the About window.
    if (launchRecord_) {
        autoConnectToServer();
        return;
    }
    if (windows_) windows_->showAbout();
}

void vesk_playerAppDelegate::askToConnect(const QString& target, std::function<void(bool)> answer) {
    // The shell windows get the first chance to ask, and messageOpened(nullptr) counts the
    // question without a box to track. The callback sits in shared storage. If the shell declines
    // to ask, the count is undone and the same callback is taken back for the message box below.
    if (windows_) {
        messageOpened(nullptr);
        QPointer<vesk_playerAppDelegate> self(this);
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
        const bool asked = windows_->askToConnect(target, [self, shared](bool yes) {
            (*shared)(yes);
            if (self) self->messageClosed(nullptr);
        });
        if (asked) return;
        messageClosed(nullptr);
        answer = std::move(*shared);
    }
    // When nobody can be asked, the link is declined rather than followed.
    if (!haveWidgets()) {
        logLine(QString("Launch URL to %1 not opened: nobody can be asked").arg(target));
        answer(false);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, QApplication::applicationDisplayName(),
                                localizedStringForKey("Open a remote session to %1?").arg(target),
                                QMessageBox::Yes | QMessageBox::No);
    box->setInformativeText(localizedStringForKey("A link asks to connect to this computer. Connect only "
                                                  "if you expected it."));
    // No is the default button, so pressing Enter declines.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QMessageBox> weak(box);
    // Dialogs close when the user has been idle; an unanswered question is a no.
    auto guard = std::make_shared<platform::ObserverGuard>(platform::NotificationCenter::shared().addObserver(
        notify::CloseDialogs, nullptr, [weak](const platform::Notification&) {
            // The reject runs on the main thread and only while the box still exists; a reject has
            // no Yes clicked, so the answer is no.
            platform::runOnMain([weak] { if (weak) weak->reject(); }, false);
        }));
    QPointer<vesk_playerAppDelegate> self(this);
    // finished fires once however the box closes. Resetting the guard ends the CloseDialogs
    // observation before the answer is given and the count lowered.
    connect(box, &QMessageBox::finished, box, [self, guard, answer = std::move(answer), box](int) {
        guard->reset();
        answer(box->standardButton(box->clickedButton()) == QMessageBox::Yes);
        if (self) self->messageClosed(box);
    });
    messageOpened(box);
    // open() shows the box window-modal and returns at once; the answer arrives through finished,
    // not through a nested loop.
    box->open();
}

void vesk_playerAppDelegate::showNotice(const QString& title, const QString& text) {
    // Every notice is logged with line breaks flattened. The shell windows may show it; otherwise
    // a non-modal warning box is used when widgets exist.
    logLine(QString("%1: %2").arg(title, QString(text).replace('\n', ' ')));
    if (windows_ && windows_->showNotice(title, text)) return;
    if (!haveWidgets()) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationDisplayName(), title,
                                QMessageBox::Ok);
    box->setInformativeText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    QPointer<vesk_playerAppDelegate> self(this);
    connect(box, &QMessageBox::finished, box, [self, box](int) {
        if (self) self->messageClosed(box);
    });
    messageOpened(box);
    box->show();
}

void vesk_playerAppDelegate::messageOpened(QWidget* box) {
    // messagesOpen_ counts every open question or notice, including ones with no box;
    // messageBoxes_ keeps guarded pointers to the boxes so they can be raised.
    ++messagesOpen_;
    if (box) messageBoxes_.append(box);
}

void vesk_playerAppDelegate::messageClosed(QWidget* box) {
    // A box that is not in the list was already counted down, so a second report for it changes
    // nothing.
    if (box) {
        const qsizetype at = messageBoxes_.indexOf(box);
        if (at < 0) return;  // told twice
        messageBoxes_.removeAt(at);
    }
    // Drops entries whose boxes were deleted. With two boxes open the count goes 2 to 1 to 0; only
    // at 0 does a held-back About window get shown.
    messageBoxes_.removeAll(QPointer<QWidget>());
    if (messagesOpen_ > 0) --messagesOpen_;
    if (messagesOpen_ == 0 && aboutWaiting_) {
        aboutWaiting_ = false;
        delayShowAbout();
    }
}

// ---- Life cycle ----------------------------------------------------------------------

void vesk_playerAppDelegate::delayShowAbout() {
    // No About window while connections exist, after a launch URL, or without shell windows. While
    // any message is open it is held back through aboutWaiting_ until messageClosed() brings the
    // count to 0.
    if (currentConnectionCount() > 0 || isURLAutoConnect_ || !windows_) return;
    if (messagesOpen_ > 0) {
        aboutWaiting_ = true;
        return;
    }
    windows_->showAbout();
}

void vesk_playerAppDelegate::applicationWillFinishLaunching() {
    // The About check runs later than the notice about unreadable files. When that notice is shown
    // as a message box, delayShowAbout() finds it open and waits for it.
    QTimer::singleShot(kShowAboutDelayMs, this, &vesk_playerAppDelegate::delayShowAbout);
    reportUnreadableSavedComputers();
    if (haveWidgets()) {
        // Closing the last window ends the program a little later, once
        // nothing else opened in the meantime (a session window that follows
        // the launch question, say).
        QApplication::setQuitOnLastWindowClosed(false);
        connect(qApp, &QGuiApplication::lastWindowClosed, this, &vesk_playerAppDelegate::lastWindowClosed);
    }
}

void vesk_playerAppDelegate::lastWindowClosed() {
    // Each last-window event schedules a check instead of quitting; requestTermination() decides
    // when the timer fires.
    QTimer::singleShot(kQuitAfterLastWindowMs, this, &vesk_playerAppDelegate::requestTermination);
}

void vesk_playerAppDelegate::requestTermination() {
    const int connections = currentConnectionCount();
    // Quitting is skipped when a window showed up again, a connection exists or a session runs by
    // the end of the grace period. A set exitApplication replaces QCoreApplication::exit.
    if (anyWindowVisible() || connections > 0 || sessionRunning()) return;
    logLine("Last window closed, quitting");
    if (exitApplication)
        exitApplication(0);
    else
        QCoreApplication::exit(0);
}

void vesk_playerAppDelegate::applicationWillTerminate() {
    // Runs at most once, whether from aboutToQuit or a direct call; the idle timer stops before
    // the records are saved.
    if (terminated_) return;
    terminated_ = true;
    if (userIdleCheckTimer_) userIdleCheckTimer_->stop();
    saveRecords();
}

void vesk_playerAppDelegate::connectionEnd() {
    // Only a URL-started run ends by itself, and only after the last running session has stopped.
    if (!isURLAutoConnect_ || sessionCount_ != 0) return;
    // Ending now would take the reason the session ended off the screen;
    // the message's dismissal calls again.
    if (sessions_ && sessions_->messagePending()) return;
    const int connections = currentConnectionCount();
    // exitRequested_ makes repeated calls quit only once.
    if (connections > 0 || exitRequested_) return;
    exitRequested_ = true;
    logLine("The session opened by the launch URL has ended; quitting");
    if (exitApplication)
        exitApplication(0);
    else
        QCoreApplication::exit(0);
}

} // namespace app
