#pragma once
// What a session needs from the application around it: the running-session
// count, the client information, the signed-in account, the error table and
// the security-code prompt. The application installs its own host at
// start-up; the default one here serves tests and headless tools and keeps
// the session library free of the application's code.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <atomic>

namespace session {

class ConnectionRecord;
class SessionWindowDelegate;
class veskConnection;

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // The host every new connection uses; never null. Installing nullptr
    // returns to the default host. The host must outlive the connections.
    static SessionHost& shared();
    static void setShared(SessionHost* host);

    // Counts running sessions (main thread).
    virtual void setSessionRunning(bool running);
    virtual bool sessionRunning() const { return sessionCount_.load() > 0; }

    // Number of computers in the computer list.
    virtual int getAvailableHosts() const { return 0; }
    // "UUID", "BUNDLEID", "APPVERSION", "DEVICEID", "UPSELLINFO",
    // "USERACCOUNT", "OEMID", "EXTRAID", "CLIENTHOST".
    virtual QVariantMap clientInfoDict() const;
    // The name this client shows to the streamer of the record.
    virtual QString getClientDisplayName(const ConnectionRecord& record) const;
    // The signed-in account (empty when nobody is signed in).
    virtual QString accountUserName() const { return {}; }
    virtual QString accountPassword() const { return {}; }
    // This computer's name as sent in the handshake; "Unknown" when unreadable.
    virtual QString computerName() const;
    // Size of the main screen in whole points; invalid when there is none.
    virtual QSize mainScreenSize() const { return {}; }

    // The message index for a failure code at a set-up step (the
    // application's error table). The default keeps the code as it is.
    virtual int mapErrCode(int code, int withStep) const { (void)withStep; return code; }

    // Opens the security-code prompt on the connection's window for the
    // failure code; the prompt reports back through
    // veskConnection::didEndInputPassword. False when no prompt could be
    // shown (the default: there is nobody to ask).
    virtual bool showInputPassword(veskConnection& connection, SessionWindowDelegate* window, int withError) {
        (void)connection; (void)window; (void)withError;
        return false;
    }

    // Opens the prompt about a streamer (pin id) that showed another
    // certificate than the pinned one; both SHA-256. The prompt reports back
    // through veskConnection::didEndCertificatePrompt. False when no prompt
    // could be shown (the default).
    virtual bool showCertificatePrompt(veskConnection& connection, SessionWindowDelegate* window,
                                       const QString& streamerId, const QByteArray& pinnedSha256,
                                       const QByteArray& presentedSha256) {
        (void)connection; (void)window; (void)streamerId; (void)pinnedSha256; (void)presentedSha256;
        return false;
    }

private:
    std::atomic<int> sessionCount_{0};
};

} // namespace session
