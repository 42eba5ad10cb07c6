#pragma once
// What the application delegate needs from objects built elsewhere: the
// connection manager, the account agent and the windows. Each is a set of
// callables filled by whoever creates those objects; an empty one falls back
// to a logged default, so the delegate works (and is tested) without them.

#include "session/ConnectionRecord.h"

#include <QString>

#include <functional>

namespace app {

struct ConnectionManagerHooks {
    // addConnection:withAgent: with the list agent kept for launch URLs.
    std::function<bool(const session::ConnectionRecord&)> addConnection;
    std::function<int()> getCurrentConnectionCount;
};

struct AccountAgentHooks {
    std::function<QString()> RuxaDisplayName;
    std::function<QString()> QLBDisplayName;
    std::function<QString()> username;
    std::function<QString()> password;
    std::function<void(bool)> setIsURLAutoConnect;
};

struct WindowHooks {
    // The About window (delayShowAbout) and its closing when a launch URL connects.
    std::function<void()> showAbout;
    std::function<void()> closeAbout;
    // A later start without a URL: show the running instance.
    std::function<void()> bringToFront;
    // countRecords of the computer list.
    std::function<int()> countRecords;
    // A message that does not block (title, text).
    std::function<void(const QString& title, const QString& text)> showNotice;
    // Asks whether to connect to target; answer(true) connects. Must not block.
    std::function<void(const QString& target, std::function<void(bool)> answer)> askToConnect;
    // True while a message about a session is still open: a program started
    // for a launch URL waits for it before it ends.
    std::function<bool()> messagePending;
};

} // namespace app
