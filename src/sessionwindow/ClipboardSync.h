#pragma once
// Which local clipboard text goes to the remote computer when the user comes
// back to the application: only a clipboard that changed since it was last
// looked at (so text the remote side just sent us is not echoed back), and at
// most kMaxLength UTF-16 code units. The text itself is never logged.
//
// The change count is the application's own count of clipboard changes.

#include <QString>

#include <optional>

namespace sessionwindow {

class ClipboardSync {
public:
    static constexpr int kMaxLength = 16384;

    // getDataFromPasteboard: the text to send for the clipboard as it is now,
    // none when it has not changed or holds no text.
    std::optional<QString> textToSend(int changeCount, const QString& text);
    // setDataToPasteboard: the remote side's text was just put on the local
    // clipboard, which now has this change count.
    void receivedFromRemote(int changeCount);

    int currentPasteboardChangeCount() const { return currentPasteboardChangeCount_; }

private:
    int currentPasteboardChangeCount_ = -1;
};

} // namespace sessionwindow
