#pragma once
// The sheet that asks for a streamer's security code, and the question about
// a streamer whose certificate changed. Both sit on the session window (or
// stand alone when there is none) and report back to the connection, which
// they hold weakly: a connection that is gone by then is not told.
//
// Main thread only.

#include <QDialog>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace session {
class SessionWindowDelegate;
class veskConnection;
}

namespace app {

class ConnectionPasswordDelegate : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 20;

    explicit ConnectionPasswordDelegate(QWidget* parent = nullptr);

    // Clears the field and the box, disables OK and shows or hides the
    // "incorrect" line, then shows the sheet.
    void prepare(bool showError);

    // passwordPromptConnect: from the OK button always; from the field only
    // when editing ended with Return. Ignored while OK is disabled.
    void passwordPromptConnect(bool fromField);
    void passwordPromptCancel();

    QLineEdit* passwordField() const { return passwordField_; }
    QCheckBox* savePasswordCheckbox() const { return savePasswordCheckbox_; }
    QPushButton* passwordOK() const { return passwordOK_; }
    QPushButton* passwordCancel() const { return passwordCancel_; }
    QLabel* errorTextField() const { return errorTextField_; }
    QLabel* passwordCaption() const { return passwordCaption_; }
    bool connectWithReturn() const { return connectWithReturn_; }

signals:
    // 1: confirmed, 0: cancelled; emitted once per prompt.
    void ended(int returnCode, const QString& securityCode, bool save);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void endSheet(int returnCode);

    QLabel* passwordCaption_ = nullptr;
    QLabel* passwordDescription_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLabel* errorTextField_ = nullptr;
    QCheckBox* savePasswordCheckbox_ = nullptr;
    QLabel* savePasswordDescription_ = nullptr;
    QPushButton* passwordOK_ = nullptr;
    QPushButton* passwordCancel_ = nullptr;
    bool connectWithReturn_ = false;
    bool open_ = false;
};

// Shows the security-code sheet for a connection whose code is missing or
// was refused (withError: the set-up's failure code; -4 means no code was
// stored, so the "incorrect" line stays hidden). True when shown.
bool showSecurityCodePrompt(session::veskConnection& connection, session::SessionWindowDelegate* window,
                            int withError);

// Asks whether to trust a streamer that showed another certificate than the
// pinned one; "Don't Connect" is the default. True when shown.
bool showCertificateChangedPrompt(session::veskConnection& connection, session::SessionWindowDelegate* window,
                                  const QString& streamerId, const QByteArray& pinnedSha256,
                                  const QByteArray& presentedSha256);

} // namespace app
