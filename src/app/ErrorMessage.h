#pragma once
// Turns the failure codes of a session attempt and of the cloud account into
// the texts the user sees, and shows them as alerts.
//
// A session failure arrives as a failure code plus the set-up step at which it
// happened; mapErrCode reduces the pair to a message index, from which the
// title and the additional text follow. Callers that already hold an index pass
// kIndexStep as the step.

#include <QString>

#include <functional>

class QWidget;

namespace app {

// What an error alert shows; built without widgets so it can be checked alone.
struct ErrorAlert {
    QString title;           // the alert's main text
    QString informativeText; // the smaller text under it, may be empty
    QString defaultButton;
    QString alternateButton; // empty when the alert has a single button
    QString retryButton;     // a further button that tries again; empty: none
};

class ErrorMessage {
public:
    // Step value meaning "the code already is a message index".
    static constexpr int kIndexStep = -1000;

    // Values the didEnd callback receives.
    static constexpr int kDefaultReturn = 1;
    static constexpr int kAlternateReturn = 0;
    static constexpr int kClosedReturn = -1; // ended without a button (window gone)
    static constexpr int kRetryReturn = 2;   // the retry button

    using DidEnd = std::function<void(int button)>;

    // Message index for a failure code at a set-up step (kIndexStep: code as is).
    static int mapErrCode(int code, int withStep);

    // Title for a failure code at a step, or for an index with kIndexStep.
    static QString warningMessageWithCode(int code, int andStep);

    // Additional text, same rule; the session type does not change it.
    static QString additionalMessageWithCode(int code, int andStep, int forSessionType);

    // Title of an alert about a failed cloud request (account agent STATE).
    static QString getWarningMessageWithStatus(int status);

    // The alert for a title and additional text; the type chooses the buttons
    // (0: one button with the additional text, 1 and other: two buttons, no
    // informative text).
    static ErrorAlert alertWithType(const QString& title, const QString& additional,
                                    int withType);

    // Whether showing with this window and type puts anything on screen.
    static bool showsAlert(const QWidget* at, int withType);

    // Shows the alert for a failure code at a step: window-modal on the window
    // when one is given, application-modal otherwise; never blocks. The title
    // is returned at once; didEnd (may be empty) runs when the alert is closed.
    static QString showError(int code, int withStep, QWidget* at, int withType,
                             DidEnd didEnd);

    // The same for a message index; a non-empty message replaces the title.
    // retryButton: the text of a further button (kRetryReturn); empty: none.
    static QString showErrorWithoutStep(int index, QWidget* at, int withType, DidEnd didEnd,
                                        const QString& withMessage = {}, const QString& retryButton = {});

private:
    static QString titleForIndex(int index);
    static QString additionalForIndex(int index);
    static QString show(const QString& title, const QString& additional, QWidget* at,
                        int withType, DidEnd didEnd, const QString& retryButton = {});
};

} // namespace app
