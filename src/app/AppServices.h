#pragma once
// What the application delegate asks of objects built elsewhere, one
// interface per provider: the sessions (the connection wiring), the signed-in
// account (the account agent) and the shell's windows. A provider overrides
// what it serves; while none is installed the delegate falls back to a
// logged default, so it works (and is tested) without them.
//
// Main thread only.

#include "session/ConnectionRecord.h"

#include <QString>

#include <functional>

namespace app {

// Sessions for records (the connection manager, through the wiring).
class SessionLauncher {
public:
    virtual ~SessionLauncher() = default;
    // addConnection:withAgent: with the list agent kept for launch URLs.
    virtual bool addConnection(const session::ConnectionRecord& record) = 0;
    virtual int getCurrentConnectionCount() const = 0;
    // True while a message about a session is still open: a program started
    // for a launch URL waits for it before it ends.
    virtual bool messagePending() const { return false; }
};

// The signed-in account.
class AccountAgentInfo {
public:
    virtual ~AccountAgentInfo() = default;
    virtual QString RuxaDisplayName() const { return {}; }
    virtual QString QLBDisplayName() const { return {}; }
    virtual QString username() const { return {}; }
    virtual QString password() const { return {}; }
    virtual void setIsURLAutoConnect(bool on) { (void)on; }
};

// The shell's windows.
class ShellWindows {
public:
    virtual ~ShellWindows() = default;
    // The About window (delayShowAbout) and its closing when a launch URL connects.
    virtual void showAbout() {}
    virtual void closeAbout() {}
    // A later start without a URL: show the running instance.
    virtual void bringToFront() {}
    // countRecords of the computer list.
    virtual int countRecords() const { return 0; }
    // A message that does not block; false: the delegate shows its own.
    virtual bool showNotice(const QString& title, const QString& text) {
        (void)title; (void)text;
        return false;
    }
    // Asks whether to connect to target; answer(true) connects; must not
    // block. False: the delegate asks with its own box.
    virtual bool askToConnect(const QString& target, std::function<void(bool)> answer) {
        (void)target; (void)answer;
        return false;
    }
};

} // namespace app
