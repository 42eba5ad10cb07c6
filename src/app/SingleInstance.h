#pragma once
// One running client per user. The first start listens on a local socket in
// the user's runtime folder; a later start hands its launch URL (or just a
// request to come forward) to that instance and exits.
//
// Both ends check that the other belongs to the same user (SO_PEERCRED), so a
// socket left or planted by somebody else never receives a URL with a security
// code in it, nor sends one. A message is a 4-byte big-endian length and a
// small JSON object; the receiver answers one byte once it has taken it.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace app {

struct LaunchMessage {
    QString url;                 // empty: only bring the running instance forward
    bool fromUrlHandler = false; // started by the desktop's URL handler
    bool operator==(const LaunchMessage&) const = default;
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessageBytes = 16 * 1024;
    static constexpr int kReadTimeoutMs = 5000;

    enum class Role {
        Primary,    // this process now serves the name
        Secondary,  // another instance of this user answers on it
        Failed,     // neither: the name cannot be served (logged)
    };

    // <runtime folder>/instance-<uid>.
    static QString defaultServerName();

    explicit SingleInstance(const QString& serverName = defaultServerName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Listens on the name, replacing a stale socket that nobody answers on.
    Role claim();
    const QString& serverName() const { return serverName_; }

    // Called on the main thread for every message a later start hands over.
    std::function<void(const LaunchMessage&)> onMessage;

    // A later start's side: true once the running instance acknowledged the
    // message. Blocks for at most about timeoutMs; needs no event loop.
    static bool handOver(const QString& serverName, const LaunchMessage& message, int timeoutMs = 3000);

    // The payload (without the length); none when it is not a message.
    static QByteArray encode(const LaunchMessage& message);
    static std::optional<LaunchMessage> decode(const QByteArray& payload);

    // Whether the process at the other end of a connected local socket runs
    // as this user.
    static bool peerIsSameUser(qintptr socketDescriptor);

private:
    void acceptConnection();
    void serve(QLocalSocket* socket);

    QString serverName_;
    QLocalServer* server_ = nullptr;
};

} // namespace app
