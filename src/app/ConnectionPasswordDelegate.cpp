/*
 * Builds the security-code sheet and the changed-certificate box, and the two functions that show
 * them for a veskConnection. A sheet is made once per session window and reused. prepare resets it
 * before each showing, and OK, Return, Escape and a window close all end in endSheet, which hides
 * the sheet and emits ended. Both functions pass the answer on through a weak pointer and a queued
 * call on qApp. A connection that is gone by then is skipped, and the window may close before the
 * connection reacts. Without a QApplication both return false and show nothing.
 */
#include "app/ConnectionPasswordDelegate.h"

#include "app/LocalizedStrings.h"
#include "diagnostics/ConnectionLog.h"
#include "session/LinkSecurity.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskConnection.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {

namespace {

// Keys carry the "CPD_" prefix and are looked up through LocalizedStrings.
QString text(const char* key) { return LocalizedStrings::text(QString::fromUtf8(key)); }

// Null when there is no window or it is not a QWidget; the prompt then has no parent.
QWidget* widgetOf(session::SessionWindowDelegate* window) { return dynamic_cast<QWidget*>(window); }

// Widgets need a QApplication; a process running only a core or GUI application gets false from
// both functions.
bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

} // namespace

ConnectionPasswordDelegate::ConnectionPasswordDelegate(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("securityCode"));
    setWindowTitle(text("CPD_Enter Security Code"));
    auto* layout = new QVBoxLayout(this);

    passwordCaption_ = new QLabel(text("CPD_Enter Security Code"), this);
    QFont bold = passwordCaption_->font();
    bold.setBold(true);
    passwordCaption_->setFont(bold);
    passwordDescription_ = new QLabel(text("CPD_Security code is set in Quenlo Vivurizi\u2019s Security tab."), this);
    passwordDescription_->setWordWrap(true);
    passwordField_ = new QLineEdit(this);
    passwordField_->setObjectName(QStringLiteral("passwordField"));
    passwordField_->setEchoMode(QLineEdit::Password);
    // Longer entries are refused while typing: the field keeps its text.
    passwordField_->setMaxLength(kMaxLength);
    errorTextField_ = new QLabel(text("CPD_Your security code is incorrect. Please try again."), this);
    errorTextField_->setObjectName(QStringLiteral("errorTextField"));
    errorTextField_->setStyleSheet(QStringLiteral("color: #c62828;"));
    errorTextField_->setWordWrap(true);
    savePasswordCheckbox_ = new QCheckBox(QStringLiteral("Remember security code"), this);
    savePasswordCheckbox_->setObjectName(QStringLiteral("savePasswordCheckbox"));
    savePasswordDescription_ =
        new QLabel(QStringLiteral("Saved in your password store for this computer only."), this);
    savePasswordDescription_->setWordWrap(true);

    passwordOK_ = new QPushButton(text("CPD_OK"), this);
    passwordOK_->setObjectName(QStringLiteral("passwordOK"));
    passwordCancel_ = new QPushButton(text("CPD_Cancel"), this);
    passwordCancel_->setObjectName(QStringLiteral("passwordCancel"));
    // Return is the field's own business (see keyPressEvent).
    passwordOK_->setAutoDefault(false);
    passwordCancel_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(passwordCancel_);
    buttons->addWidget(passwordOK_);

    layout->addWidget(passwordCaption_);
    layout->addWidget(passwordDescription_);
    layout->addWidget(passwordField_);
    layout->addWidget(errorTextField_);
    layout->addWidget(savePasswordCheckbox_);
    layout->addWidget(savePasswordDescription_);
    layout->addLayout(buttons);
    // The dialog follows its contents' size, so hiding or showing errorTextField_ shrinks or grows
    // it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(passwordField_, &QLineEdit::textChanged, this,
            [this](const QString& t) { passwordOK_->setEnabled(!t.isEmpty()); });
    connect(passwordOK_, &QPushButton::clicked, this, [this] { passwordPromptConnect(false); });
    connect(passwordCancel_, &QPushButton::clicked, this, [this] { passwordPromptCancel(); });
    // No textChanged fires for the initial empty field, so OK is disabled here.
    passwordOK_->setEnabled(false);
}

void ConnectionPasswordDelegate::prepare(bool showError) {
    passwordField_->clear();
    savePasswordCheckbox_->setChecked(false);
    // Clearing an already empty field emits no textChanged, so OK is disabled explicitly.
    passwordOK_->setEnabled(false);
    errorTextField_->setVisible(showError);
    connectWithReturn_ = false;
    // open_ gates every ending path, so each prepare yields one ended at most.
    open_ = true;
    passwordField_->setFocus();
}

void ConnectionPasswordDelegate::keyPressEvent(QKeyEvent* event) {
    // The flag is set just before the call that checks it, so Return in the field confirms
    // whenever OK is enabled; Return elsewhere falls through to QDialog.
    if (passwordField_->hasFocus() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        connectWithReturn_ = true;
        passwordPromptConnect(true);
        return;
    }
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) connectWithReturn_ = false;
    // Handled here because QDialog's own Escape handling would reject and hide the dialog without
    // emitting ended.
    if (event->key() == Qt::Key_Escape) {
        passwordPromptCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ConnectionPasswordDelegate::closeEvent(QCloseEvent* event) {
    // A close by the window manager is a cancel.
    if (open_) passwordPromptCancel();
    event->accept();
}

void ConnectionPasswordDelegate::passwordPromptConnect(bool fromField) {
    if (!open_ || !passwordOK_->isEnabled()) return;
    if (fromField && !connectWithReturn_) return;
    endSheet(1);
}

void ConnectionPasswordDelegate::passwordPromptCancel() {
    if (!open_) return;
    // Sessions may have hidden the pointer.
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    endSheet(0);
}

void ConnectionPasswordDelegate::endSheet(int returnCode) {
    // Cleared first so nothing triggered by the hide or the signal can end the sheet again.
    open_ = false;
    diagnostics::logLine(2, QString::asprintf("=======PWD didEndSheet_=======%d==", returnCode));
    // The code and the save choice are read before the field is cleared; a cancel gives an empty
    // code and false.
    const QString code = returnCode == 1 ? passwordField_->text() : QString();
    const bool save = returnCode == 1 && savePasswordCheckbox_->isChecked();
    passwordField_->clear();
    hide();
    emit ended(returnCode, code, save);
}

bool showSecurityCodePrompt(session::veskConnection& connection, session::SessionWindowDelegate* window,
                            int withError) {
    if (!haveWidgets()) return false;
    QWidget* parent = widgetOf(window);
    // One sheet per session window, reused for every later prompt.
    ConnectionPasswordDelegate* sheet =
        parent ? parent->findChild<ConnectionPasswordDelegate*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!sheet) {
        sheet = new ConnectionPasswordDelegate(parent);
        if (!parent) sheet->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Drops the previous prompt's receiver, so a reused sheet reports only to the current
    // connection.
    QObject::disconnect(sheet, &ConnectionPasswordDelegate::ended, nullptr, nullptr);
    std::weak_ptr<session::veskConnection> weak = connection.weak_from_this();
    QObject::connect(sheet, &ConnectionPasswordDelegate::ended, qApp,
                     [weak](int returnCode, const QString& code, bool save) {
                         // Queued: a cancel closes the window the sheet sits on.
                         QMetaObject::invokeMethod(
                             qApp,
                             [weak, returnCode, code, save] {
                                 if (auto c = weak.lock()) c->didEndInputPassword(returnCode == 1, code, save);
                             },
                             Qt::QueuedConnection);
                     });
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // withError -4 (no code stored) gives prepare(false) and hides the "incorrect" line; any other
    // value shows it.
    sheet->prepare(withError != -4);
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
    return true;
}

bool showCertificateChangedPrompt(session::veskConnection& connection, session::SessionWindowDelegate* window,
                                  const QString& streamerId, const QByteArray& pinnedSha256,
                                  const QByteArray& presentedSha256) {
    if (!haveWidgets()) return false;
    QWidget* parent = widgetOf(window);
    // A new box for each question, deleted when it closes.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("The remote computer's identity has changed"),
                                QStringLiteral("The remote computer %1 showed a different security certificate than "
                                               "in earlier sessions.")
                                    .arg(streamerId),
                                QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("certificateChangedPrompt"));
    box->setInformativeText(
        QStringLiteral("This happens when its remote-access software was reinstalled, but it can also mean that "
                       "someone is intercepting the connection. Connect only if you know why it changed.\n\n"
                       "Previous fingerprint (SHA-256):\n%1\n\nNew fingerprint (SHA-256):\n%2")
            .arg(pinnedSha256.isEmpty() ? QStringLiteral("(unreadable)")
                                        : session::LinkSecurity::fingerprintText(pinnedSha256),
                 session::LinkSecurity::fingerprintText(presentedSha256)));
    QPushButton* refuse = box->addButton(QStringLiteral("Don't Connect"), QMessageBox::RejectRole);
    refuse->setObjectName(QStringLiteral("dontConnect"));
    QPushButton* trust = box->addButton(QStringLiteral("Trust New Certificate and Connect"), QMessageBox::AcceptRole);
    trust->setObjectName(QStringLiteral("trustNewCertificate"));
    // Return and Escape both decline.
    box->setDefaultButton(refuse);
    box->setEscapeButton(refuse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    std::weak_ptr<session::veskConnection> weak = connection.weak_from_this();
    QPointer<QPushButton> trustButton(trust);
    // Queued: the answer may close the window the box sits on.
    QObject::connect(box, &QMessageBox::finished, qApp, [box, weak, trustButton](int) {
        // Only a click on the trust button accepts; any other way of closing the box counts as
        // refusal.
        const bool accepted = trustButton && box->clickedButton() == trustButton.data();
        QMetaObject::invokeMethod(
            qApp,
            [weak, accepted] {
                if (auto c = weak.lock()) c->didEndCertificatePrompt(accepted);
            },
            Qt::QueuedConnection);
    });
    box->show();
    box->raise();
    box->activateWindow();
    return true;
}

} // namespace app
