#include "app/ConnectionWiring.h"

#include "app/ErrorMessage.h"
#include "app/vesk_playerAppDelegate.h"
#include "diagnostics/ConnectionLog.h"
#include "platform/MainThread.h"
#include "session/veskConnection.h"
#include "platform/SleepWatcher.h"
#include "session/SessionNotifications.h"
#include "sessionwindow/veskStreamWindow.h"

namespace app {

namespace {

sessionwindow::veskStreamWindow* asStreamWindow(session::SessionWindowDelegate* window) {
    return dynamic_cast<sessionwindow::veskStreamWindow*>(window);
}

// What the session window says when its session fails: the alert's texts.
QString sessionErrorText(int messageIndex) {
    const QString title = ErrorMessage::warningMessageWithCode(messageIndex, ErrorMessage::kIndexStep);
    const QString more = ErrorMessage::additionalMessageWithCode(messageIndex, ErrorMessage::kIndexStep, 0);
    if (more.trimmed().isEmpty()) return title;
    return title + QStringLiteral("\n\n") + more;
}

} // namespace

ConnectionWiring::ConnectionWiring(vesk_playerAppDelegate& delegate, Options options, QObject* parent)
    : QObject(parent), delegate_(delegate) {
    session::RelayProxySource::setShared(&proxySource_);
    manager_ = std::make_unique<session::ConnectionManager>(static_cast<session::ConnectionManagerDelegate*>(this), &delegate_);

    delegate_.setSessionLauncher(this);

    // A security code the user asked to remember goes into the saved
    // computer it belongs to (and from there into the password store).
    saveRecordObserver_ = platform::ObserverGuard(platform::NotificationCenter::shared().addObserver(
        session::notify::SaveRecord, nullptr,
        [this](const platform::Notification& n) {
            const QVariant v = n.userInfo.value(session::notify::kSaveRecord);
            if (!v.canConvert<session::ConnectionRecord>()) return;
            const session::ConnectionRecord record = v.value<session::ConnectionRecord>();
            QPointer<ConnectionWiring> self(this);
            platform::runOnMain([self, record] { if (self) self->saveRecordCode(record); }, false);
        }));

    if (options.watchSleep) {
        sleepWatcher_ = std::make_unique<platform::SleepWatcher>();
        sleepWatcher_->willSleep = [this] { manager_->prepareForSleep(); };
    }
}

ConnectionWiring::~ConnectionWiring() {
    sleepWatcher_.reset();
    delegate_.setSessionLauncher(nullptr);
    // Stops every session and closes its windows.
    manager_.reset();
    for (const QPointer<sessionwindow::veskStreamWindow>& w : windows_) delete w.data();
    if (&session::RelayProxySource::shared() == &proxySource_) session::RelayProxySource::setShared(nullptr);
}

bool ConnectionWiring::addConnection(const session::ConnectionRecord& record) {
    return manager_->addConnection(record, &offlineAgent_);
}

int ConnectionWiring::getCurrentConnectionCount() const { return manager_->getCurrentConnectionCount(); }

bool ConnectionWiring::saveRecordCode(const session::ConnectionRecord& record) {
    const auto sameComputer = [&record](const session::ConnectionRecord& saved) {
        if (saved.uid() && record.uid()) return *saved.uid() == *record.uid();
        return !saved.address.isEmpty() && saved.address == record.address && saved.port == record.port;
    };
    bool changed = false;
    for (session::ConnectionRecord& saved : delegate_.savedRecords()) {
        if (!sameComputer(saved)) continue;
        saved.password = record.password;
        changed = true;
    }
    const QString where = record.name.isEmpty() ? QStringLiteral("%1:%2").arg(record.address).arg(record.port)
                                                : record.name;
    if (!changed) {
        diagnostics::logLine(2, QStringLiteral("Security code for %1 not saved: not a saved computer").arg(where));
        return false;
    }
    const bool saved = delegate_.saveRecords();
    diagnostics::logLine(2, QStringLiteral("Security code for %1 %2").arg(where, saved ? "saved" : "could not be saved"));
    return saved;
}

QList<sessionwindow::veskStreamWindow*> ConnectionWiring::sessionWindows() const {
    QList<sessionwindow::veskStreamWindow*> open;
    for (const QPointer<sessionwindow::veskStreamWindow>& w : windows_)
        if (w && w->isVisible()) open.append(w.data());
    return open;
}

session::SessionWindowDelegate* ConnectionWiring::createSessionWindow(const QString&,
                                                                     const session::ConnectionRecord& record) {
    auto* window = new sessionwindow::veskStreamWindow();
    window->setErrorTextProvider(sessionErrorText);
    // The manager hears "StreamWindowCloseNotification" and stops the
    // connection it owns.
    window->setStopsConnectionOnClose(false);
    window->setStreamTitle(record.name);
    // Asked every second, so a changed limit holds at once.
    window->setSessionIdleLimitProvider([this] { return int(delegate_.session_idle); });
    windows_.removeAll(nullptr);
    windows_.append(window);
    return window;
}

void ConnectionWiring::showSessionWindow(session::SessionWindowDelegate* w, const QString& title) {
    sessionwindow::veskStreamWindow* window = asStreamWindow(w);
    if (!window) return;
    if (!title.isEmpty()) window->setStreamTitle(title);
    if (!window->isVisible()) {
        window->openWindow();
    } else if (window->isMinimized()) {
        window->showNormal();
    }
    window->raise();
    window->activateWindow();
}

void ConnectionWiring::hideSessionWindow(session::SessionWindowDelegate* w) {
    if (sessionwindow::veskStreamWindow* window = asStreamWindow(w)) window->hide();
}

void ConnectionWiring::closeSessionWindow(session::SessionWindowDelegate* w) {
    if (sessionwindow::veskStreamWindow* window = asStreamWindow(w))
        window->closeByOwner();
    else
        delete w;
}

void ConnectionWiring::connectionEnded(const QString&) {
    // A program started for one launch link ends with its last session.
    if (platform::isMainThread()) {
        delegate_.connectionEnd();
        return;
    }
    QPointer<ConnectionWiring> self(this);
    platform::runOnMain([self] { if (self) self->delegate_.connectionEnd(); }, false);
}

bool ConnectionWiring::showConnectionError(const QString& key, int code, int messageIndex, const QString& message,
                                           std::function<void()> dismissed) {
    showError(key, code, messageIndex, message, std::move(dismissed));
    return true;
}

void ConnectionWiring::showError(const QString& key, int code, int messageIndex, const QString& message,
                                 std::function<void()> dismissed) {
    diagnostics::ConnectionLog::debugConsoleWithKey(
        key, QStringLiteral("Connection failed, error %1 (message %2)").arg(code).arg(messageIndex));
    ++openErrors_;
    // The user can try again from the alert: a session that was lost offers
    // to reconnect, an attempt that failed to try again.
    std::optional<session::ConnectionRecord> again;
    QString retryText;
    if (session::connectionEntry* e = manager_->entryForKey(key)) {
        again = e->ic && e->ic->origRecord() ? e->ic->origRecord()->copy() : e->record.copy();
        retryText = e->ic && e->ic->hasSessionStarted() ? QStringLiteral("Reconnect") : QStringLiteral("Try Again");
    }
    // The alert belongs to no session window: the window may close before
    // the user has read it.
    QPointer<ConnectionWiring> self(this);
    ErrorMessage::showErrorWithoutStep(
        messageIndex, nullptr, 0,
        [self, key, again, dismissed = std::move(dismissed)](int button) {
            if (!self) return;
            dismissed();
            if (button == ErrorMessage::kRetryReturn && again) {
                diagnostics::ConnectionLog::debugConsoleWithKey(key, QStringLiteral("The user connects again"));
                // Counted as open until the new attempt holds an entry, so
                // that a program started for a launch link does not end in
                // between.
                self->manager_->addConnection(*again, &self->offlineAgent_);
            }
            --self->openErrors_;
            // A program started for one launch URL ends once its session is
            // gone and the user has read why.
            self->delegate_.connectionEnd();
        },
        message, retryText);
}

} // namespace app
