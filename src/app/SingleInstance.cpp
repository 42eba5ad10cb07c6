/*
 * Keeps one running instance per user over a local socket. claim() binds the name. If the name is
 * taken, it reports Secondary when a same-user server answers on it. If nobody answers, it removes
 * the leftover socket file and binds again. The primary drops connections from other users, and
 * serve() gathers one length-prefixed JSON message per connection under a read timeout. It then
 * writes one acknowledgement byte and passes the decoded message to onMessage on a later
 * event-loop turn. handOver() is the blocking sender, built on the same frame() and encode() so
 * both ends agree on the layout.
 */
#include "app/SingleInstance.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace app {

namespace {

// The single byte serve() writes once a message is taken and handOver() requires; any other byte,
// or none at all, means the message was not taken.
constexpr char kAck = 1;

void logLine(const QString& line) { diagnostics::logLine(2, line); }

// Puts the payload size in front as a 4-byte big-endian unsigned length, the layout serve() reads
// back; a 300-byte payload gets the prefix 00 00 01 2C.
QByteArray frame(const QByteArray& payload) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    return out + payload;
}

} // namespace

// Falls back to the temporary folder when no runtime folder is known; the numeric user id in the
// name gives different users different sockets even in a shared temporary folder.
QString SingleInstance::defaultServerName() {
    QString folder = platform::xdg::runtimeDir();
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder + QString("/instance-%1").arg(::getuid());
}

SingleInstance::SingleInstance(const QString& serverName, QObject* parent)
    : QObject(parent), serverName_(serverName) {}

// Stops listening; the server object is a child of this object and is freed with it.
SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

// Asks the kernel for the credentials of the connected peer; a failed query or a reply of
// unexpected size counts as a different user, so a peer that cannot be identified is treated as a
// stranger.
bool SingleInstance::peerIsSameUser(qintptr socketDescriptor) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return len == sizeof cred && cred.uid == ::getuid();
}

QByteArray SingleInstance::encode(const LaunchMessage& message) {
    QJsonObject object{{"url", message.url}, {"fromUrlHandler", message.fromUrlHandler}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Rejects oversized payloads before parsing. url must be a string; fromUrlHandler may be missing
// (read as false) but must be a boolean when present, so {"url":"x","fromUrlHandler":1} gives
// none. Other fields are ignored.
std::optional<LaunchMessage> SingleInstance::decode(const QByteArray& payload) {
    if (payload.size() > kMaxMessageBytes) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue url = object.value("url");
    const QJsonValue handler = object.value("fromUrlHandler");
    if (!url.isString() || !(handler.isBool() || handler.isUndefined())) return std::nullopt;
    return LaunchMessage{url.toString(), handler.toBool(false)};
}

SingleInstance::Role SingleInstance::claim() {
    // A repeated claim() on an object that already listens does not bind again.
    if (server_) return Role::Primary;
    // No socket options: with them Qt binds elsewhere and renames the socket
    // into place, which silently replaces the socket of a running instance.
    // The folder is the user's own, and both ends check the peer's user.
    auto server = std::make_unique<QLocalServer>(this);
    if (!server->listen(serverName_)) {
        // AddressInUse means a socket file already exists under the name, and whether anyone
        // answers on it decides between Secondary and a leftover; any other listen error is final.
        if (server->serverError() != QAbstractSocket::AddressInUseError) {
            logLine(QString("Single instance: cannot listen on %1: %2").arg(serverName_, server->errorString()));
            return Role::Failed;
        }
        QLocalSocket probe;
        probe.connectToServer(serverName_);
        // A connection within one second means a live instance, whose owner is checked before this
        // start defers to it.
        if (probe.waitForConnected(1000)) {
            const bool ours = peerIsSameUser(probe.socketDescriptor());
            probe.abort();
            if (!ours) {
                logLine(QString("Single instance: %1 belongs to another user; not used").arg(serverName_));
                return Role::Failed;
            }
            return Role::Secondary;
        }
        // Left behind by an instance that ended without closing it.
        QLocalServer::removeServer(serverName_);
        if (!server->listen(serverName_)) {
            logLine(QString("Single instance: cannot listen on %1: %2").arg(serverName_, server->errorString()));
            return Role::Failed;
        }
    }
    // Limits the socket file to its owner, so other users are also kept out at the file level.
    QFile::setPermissions(server->fullServerName(), QFile::ReadOwner | QFile::WriteOwner);
    // server_ is set only after listening succeeded, so a failed claim leaves it null and a later
    // claim() tries again; the Qt parent owns the object.
    server_ = server.release();
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return Role::Primary;
}

void SingleInstance::acceptConnection() {
    // Takes every queued connection, since one newConnection signal can stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            logLine("Single instance: refused a connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

// Each connection gets its own buffer, shared with the readyRead handler, so partial reads pile up
// until the 4-byte length and the whole payload have arrived. The timer is a child of the socket
// and goes away with it.
void SingleInstance::serve(QLocalSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    // A start that connects and then says nothing must not hold the socket.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        logLine("Single instance: a later start sent no complete message in time");
        socket->abort();
    });
    timer->start(kReadTimeoutMs);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, timer] {
        buffer->append(socket->readAll());
        if (buffer->size() < 4) return;
        const quint32 length = qFromBigEndian<quint32>(buffer->constData());
        // The announced length is checked before waiting for the body, so a header announcing
        // 1000000 bytes is refused at once instead of being buffered up to the 16384-byte limit
        // and beyond.
        if (length > kMaxMessageBytes) {
            logLine(QString("Single instance: refused a message of %1 bytes").arg(length));
            socket->abort();
            return;
        }
        // For a 40-byte payload the handler returns until 44 bytes are buffered.
        if (buffer->size() < qsizetype(4 + length)) return;
        timer->stop();
        const std::optional<LaunchMessage> message = decode(buffer->mid(4, length));
        if (!message) {
            logLine("Single instance: refused a message that could not be read");
            socket->abort();
            return;
        }
        buffer->clear();
        // The acknowledgement goes out and the connection closes before the handler runs, so the
        // sender is released even when the handler blocks.
        socket->write(&kAck, 1);
        socket->flush();
        socket->disconnectFromServer();
        // After the answer: the handler may open dialogs or run a nested loop.
        QPointer<SingleInstance> self(this);
        // The message is copied into the queued call, and the guarded pointer turns the call into
        // nothing if this object is gone by then.
        QTimer::singleShot(0, this, [self, m = *message] {
            if (self && self->onMessage) self->onMessage(m);
        });
    });
}

// Uses only the blocking waitFor calls, so it works before any event loop runs.
bool SingleInstance::handOver(const QString& serverName, const LaunchMessage& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(timeoutMs)) {
        logLine(QString("Single instance: cannot reach the running instance: %1").arg(socket.errorString()));
        return false;
    }
    // The peer is checked before anything is written, so a URL carrying a security code never goes
    // to a socket served by another user.
    if (!peerIsSameUser(socket.socketDescriptor())) {
        logLine(QString("Single instance: %1 is served by another user; nothing sent").arg(serverName));
        socket.abort();
        return false;
    }
    const QByteArray payload = encode(message);
    // Uses the same limit that decode() and serve() apply, so an oversized message fails here with
    // a log line instead of being refused by the receiver without an answer.
    if (payload.size() > kMaxMessageBytes) {
        logLine("Single instance: the launch URL is too long to hand over");
        return false;
    }
    socket.write(frame(payload));
    if (!socket.waitForBytesWritten(timeoutMs)) {
        logLine(QString("Single instance: sending to the running instance failed: %1").arg(socket.errorString()));
        return false;
    }
    // Waits until the acknowledgement byte is there; a close or a timeout without it makes
    // waitForReadyRead fail and the hand-over count as failed.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            logLine("Single instance: the running instance did not acknowledge the launch URL");
            return false;
        }
    }
    char answer = 0;
    // Only exactly one kAck byte counts as taken.
    return socket.read(&answer, 1) == 1 && answer == kAck;
}

} // namespace app
