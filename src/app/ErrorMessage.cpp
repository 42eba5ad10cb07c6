/*
 * Maps a session failure code and set-up step to a message index, turns indices and cloud status
 * codes into localized titles and additional texts, and shows them as non-blocking message boxes.
 * showError and showErrorWithoutStep work out the texts and pass them to show. show builds an
 * ErrorAlert through alertWithType and hands it to present on the main thread, moving there first
 * when called from another thread. present creates a self-deleting QMessageBox and makes sure the
 * caller's didEnd runs at most once, queued on the event loop. That holds whether the box finishes
 * through a button or is destroyed along with its parent window.
 */
#include "app/ErrorMessage.h"

#include "app/LocalizedStrings.h"
#include "platform/MainThread.h"
#include "platform/PlatformLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace app {

namespace {

// Every user-visible text except the admin-credential title passes through LocalizedStrings, with
// the key or English text as the lookup key.
QString localized(const char* key) { return LocalizedStrings::text(QString::fromUtf8(key)); }

// Runs the caller's callback from the event loop rather than from inside the
// box's own signal, so a callback that closes the session window (and with it
// the box) never deletes an object that is still emitting.
void reportEnd(const ErrorMessage::DidEnd& didEnd, int button) {
    // An empty callback means the caller does not care how the alert ended, so nothing is queued.
    if (!didEnd) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [didEnd, button] { didEnd(button); },
        Qt::QueuedConnection);
}

void present(const ErrorAlert& alert, QWidget* at, const ErrorMessage::DidEnd& didEnd) {
    // Without a QApplication, for instance under a plain QCoreApplication, no widget can be
    // created; the alert is only logged and didEnd is not called.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        platform::log(QStringLiteral("ErrorMessage: no window system, alert not shown: %1")
                          .arg(alert.title));
        return;
    }
    // Parented to the target window so it goes away with it; WA_DeleteOnClose below frees it after
    // a button ends it.
    auto* box = new QMessageBox(at);
    box->setWindowTitle(QStringLiteral("Field Desk"));
    box->setIcon(QMessageBox::Warning);
    box->setText(alert.title);
    box->setInformativeText(alert.informativeText);
    QPushButton* def = box->addButton(alert.defaultButton, QMessageBox::AcceptRole);
    QPushButton* alt = alert.alternateButton.isEmpty()
                           ? nullptr
                           : box->addButton(alert.alternateButton, QMessageBox::RejectRole);
    QPushButton* retry = alert.retryButton.isEmpty() ? nullptr : box->addButton(alert.retryButton, QMessageBox::ActionRole);
    if (retry) retry->setObjectName(QStringLiteral("retryButton"));
    box->setDefaultButton(def);
    // Escape acts as the alternate button when there is one and otherwise as the default, so a
    // single-button alert can still be dismissed from the keyboard.
    box->setEscapeButton(alt ? alt : def);
    box->setAttribute(Qt::WA_DeleteOnClose);

    // Exactly one report per alert, also when the window it sits on goes away
    // while it is open (the box then dies with it and never finishes).
    auto reported = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, def, alt, retry, didEnd, reported] {
        if (*reported) return;
        *reported = true;
        // Buttons are compared by pointer; a finish without a clicked button, such as closing the
        // box from its title bar, reports kClosedReturn.
        QAbstractButton* clicked = box->clickedButton();
        int button = ErrorMessage::kClosedReturn;
        if (clicked && clicked == def) button = ErrorMessage::kDefaultReturn;
        else if (clicked && clicked == alt) button = ErrorMessage::kAlternateReturn;
        else if (clicked && retry && clicked == retry) button = ErrorMessage::kRetryReturn;
        reportEnd(didEnd, button);
    });
    // The context is the application rather than the box because this slot must run while the box
    // itself is being destroyed; the shared flag keeps it silent once finished has already
    // reported.
    QObject::connect(box, &QObject::destroyed, QCoreApplication::instance(), [didEnd, reported] {
        if (*reported) return;
        *reported = true;
        reportEnd(didEnd, ErrorMessage::kClosedReturn);
    });

    // open() makes the box window-modal and returns at once; without a window the box blocks input
    // to the whole application, but show() still does not wait.
    if (at) {
        box->open(); // window-modal on the given window
    } else {
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    }
}

} // namespace

// Most steps decide the index alone; steps 4 and 6 also look at the code, and steps 16 and 17 give
// 6 only for code 3. Example: code 2 at step 4 gives index 4, whose title is the default text but
// which has its own additional text; code 7 at step 4 gives 5; an unlisted step gives 0.
int ErrorMessage::mapErrCode(int code, int withStep) {
    platform::log(QString::asprintf("map err code from code:%d,step:%d", code, withStep));
    switch (withStep) {
    case kIndexStep:
        return code;
    case 1:
    case -2:
        return 1;
    case 2:
    case 5:
        return 2;
    case 4:
    case 6:
        switch (code) {
        case 1: return 3;
        case 2: return 4;
        case 3: return 7;
        case 9: return 26;
        case 10: return 27;
        case 17: return 29;
        case 19: return 30;
        case -6: return 22;
        case -2: return 8;
        default: return 5;
        }
    case 8:
    case 9:
    case 10:
        return 9;
    case 11:
    case 12:
    case 15:
        return 10;
    case 16:
    case 17:
        return code == 3 ? 6 : 0;
    default:
        return 0;
    }
}

// Indices without a case, including 0, 2, 4 and 5, share the default title.
QString ErrorMessage::titleForIndex(int index) {
    switch (index) {
    case 1: return localized("Esta07");
    case 3:
        return localized("Invalid connection token. Please try connecting again or restarting "
                  "Quenlo Vivurizi.");
    case 6: return localized("Esta12");
    case 11:
        return localized("Wrong Quenlo Center address format (please use <hostname>:<port number>) ");
    case 12: return localized("Esta08");
    case 13: return localized("Esta09");
    case 14: return localized("Esta10");
    case 15: return localized("Cannot connect.");
    case 16: return localized("Esta14");
    case 18: return localized("Cannot connect to group");
    case 19: return localized("Cannot connect to untrusted group");
    case 23: return localized("Esta32");
    case 26: return localized("Esta34");
    case 27: return localized("Esta35");
    case 29: return QStringLiteral("Connect as admin failed, wrong credential!");
    case 30:
        return localized("Cannot start chat. There is no user logged into the remote computer at "
                  "this moment.");
    default: return localized("Cannot Connect");
    }
}

// Only four indices carry additional text; all others give an empty string, so the alert's
// informative text stays empty.
QString ErrorMessage::additionalForIndex(int index) {
    switch (index) {
    case 2: return localized("Please make sure network is available and Quenlo streamer is running.");
    case 4: return localized("Your computer is currently in another Quenlo session.");
    case 6: return localized("Please try again.");
    case 23: return localized("Esta33");
    default: return QString();
    }
}

QString ErrorMessage::warningMessageWithCode(int code, int andStep) {
    return titleForIndex(andStep == kIndexStep ? code : mapErrCode(code, andStep));
}

QString ErrorMessage::additionalMessageWithCode(int code, int andStep, int /*forSessionType*/) {
    return additionalForIndex(andStep == kIndexStep ? code : mapErrCode(code, andStep));
}

// Several status codes share one text; any status not listed gets the default text.
QString ErrorMessage::getWarningMessageWithStatus(int status) {
    switch (status) {
    case 1003:
    case 1005:
    case 1006:
    case 1007:
    case 1008:
    case 50003:
    case 100000:
        return localized("Esta17");
    case 1014: return localized("EM_Authentication Required");
    case 2002: return localized("Esta-3000");
    case 2003: return localized("Esta-3003");
    case 2004:
    case 3004:
        return localized("Esta21");
    case 2005: return localized("Esta-3001");
    case 3002: return localized("Esta15");
    case 3003: return localized("Esta16");
    default: return localized("Esta01");
    }
}

// Type 0 is the only type that keeps the additional text. Type 1 and every other type drop it and
// get two buttons, with type 1 using a different pair of labels from the rest.
ErrorAlert ErrorMessage::alertWithType(const QString& title, const QString& additional,
                                       int withType) {
    ErrorAlert alert;
    alert.title = title;
    switch (withType) {
    case 0:
        alert.defaultButton = localized("Button01");
        alert.informativeText = additional;
        break;
    case 1:
        alert.defaultButton = localized("Button01");
        alert.alternateButton = localized("Button02");
        break;
    default:
        alert.defaultButton = localized("Button03");
        alert.alternateButton = localized("Button04");
        break;
    }
    return alert;
}

// Only the combination of no window and type 3 shows nothing.
bool ErrorMessage::showsAlert(const QWidget* at, int withType) {
    return at != nullptr || withType != 3;
}

QString ErrorMessage::show(const QString& title, const QString& additional, QWidget* at,
                           int withType, DidEnd didEnd, const QString& retryButton) {
    // In that case the title is returned without an alert, and didEnd is never run.
    if (!showsAlert(at, withType)) return title;
    ErrorAlert alert = alertWithType(title, additional, withType);
    alert.retryButton = retryButton;
    // On the main thread the box is built directly, so it is already open when show returns.
    if (platform::isMainThread()) {
        present(alert, at, didEnd);
        return title;
    }
    // Widgets live on the main thread; a window that is gone by the time the
    // call arrives gets no alert, but its caller still learns the end.
    QPointer<QWidget> window(at);
    const bool hadWindow = at != nullptr;
    // The alert and the callback are captured by value; the QPointer becomes null if the window is
    // deleted before the main thread runs the lambda.
    platform::runOnMain(
        [alert = std::move(alert), window, hadWindow, didEnd] {
            // A caller that passed no window still gets an application-modal alert; only a window
            // that vanished in between is reported as closed.
            if (hadWindow && !window) {
                reportEnd(didEnd, kClosedReturn);
                return;
            }
            present(alert, window.data(), didEnd);
        },
        false);
    return title;
}

QString ErrorMessage::showError(int code, int withStep, QWidget* at, int withType,
                                DidEnd didEnd) {
    const int index = withStep == kIndexStep ? code : mapErrCode(code, withStep);
    return show(titleForIndex(index), additionalForIndex(index), at, withType,
                std::move(didEnd));
}

QString ErrorMessage::showErrorWithoutStep(int index, QWidget* at, int withType, DidEnd didEnd,
                                           const QString& withMessage, const QString& retryButton) {
    // The message index still chooses the additional text even when the caller's message replaces
    // the title.
    const QString title = withMessage.isEmpty() ? titleForIndex(index) : withMessage;
    return show(title, additionalForIndex(index), at, withType, std::move(didEnd), retryButton);
}

} // namespace app
