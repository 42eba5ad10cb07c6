/*
 * Decides what clipboard text to send by comparing the caller's change count with the last one
 * seen, and shortens long text.
 */
#include "sessionwindow/ClipboardSync.h"

#include "platform/PlatformLog.h"

namespace sessionwindow {

std::optional<QString> ClipboardSync::textToSend(int changeCount, const QString& text) {
    // Also matches the count set by receivedFromRemote, so text just received is not sent back.
    if (changeCount == currentPasteboardChangeCount_) {
        platform::log(QStringLiteral("ignore send clipboard data to server, cause change count no change:%1").arg(changeCount), 2);
        return std::nullopt;
    }
    // Recorded before the empty check, so an emptied clipboard is still marked as seen.
    currentPasteboardChangeCount_ = changeCount;
    if (text.isEmpty()) return std::nullopt;
    QString out = text;
    if (out.size() > kMaxLength) {
        platform::log(QStringLiteral("clipboard size exceeded, only %1 bytes sent.").arg(kMaxLength), 2);
        // Never half a character: a pair cut in two would reach the remote
        // side as an invalid code unit.
        qsizetype keep = kMaxLength;
        // With 16384 units and a high surrogate at index 16383, that unit is dropped, leaving
        // 16383.
        if (out.at(keep - 1).isHighSurrogate()) --keep;
        out.truncate(keep);
    }
    platform::log(QStringLiteral("send clipboard data to server,size:%1").arg(out.size()), 2);
    return out;
}

void ClipboardSync::receivedFromRemote(int changeCount) {
    platform::log(QStringLiteral("receive clipboard data from server , and set client clipboard data"), 2);
    currentPasteboardChangeCount_ = changeCount;
}

} // namespace sessionwindow
