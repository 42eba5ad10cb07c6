/*
 * Reads fixed-size command messages from a connection on a thread of its own and acts on each one.
 * start() runs readCommand(), which reads one CommandMessage::kSize block at a time, and
 * dispatch() uses parseCommandMessage() to choose what to do: update the connection's state, log,
 * or post a file-transfer notification. The atomic connection_ pointer is shared between the
 * thread and stop(), and each handle* helper reloads it before use. stop(), which the destructor
 * also calls, clears that pointer before cancelling the thread, so code that loads it afterwards
 * returns without touching the connection.
 */
#include "session/veskCommand.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/NotificationCenter.h"
#include "session/SessionNotifications.h"
#include "session/veskConnection.h"

namespace session {

namespace {
// The file transfer's notifications; everything else goes to the connection.
void post(const char* name, const veskConnection& connection, const QVariantMap& userInfo = {}) {
    platform::NotificationCenter::shared().post(QString::fromLatin1(name), &connection, userInfo);
}
} // namespace

std::unique_ptr<veskCommand> veskCommand::initWithConnection(veskConnection* connection) {
    // The constructor reads connection->conn_key, so a null connection returns nullptr rather than
    // an object.
    if (!connection) return nullptr;
    return std::unique_ptr<veskCommand>(new veskCommand(connection));
}

// conn_key is kept here so log() still works after stop() has cleared connection_.
veskCommand::veskCommand(veskConnection* connection)
    : connection_(connection), conn_key(connection->conn_key) {}

veskCommand::~veskCommand() { stop(); }

void veskCommand::log(const QString& message) const {
    diagnostics::ConnectionLog::debugConsoleWithKey(conn_key, message);
}

bool veskCommand::start() {
    return thread_.start("veskCommand - Read command thread",
                         [this](const std::atomic<bool>& cancelled) { readCommand(cancelled); });
}

void veskCommand::stop() {
    // The pointer is cleared before cancelling, so a handler that loads it next returns early.
    connection_ = nullptr;
    thread_.cancel();
    // The wait is capped at 15 seconds; on a timeout the thread is only logged, not forced.
    if (!platform::waitForThreadEnd(&thread_, 15.0)) log(QStringLiteral("Command: read thread did not end"));
}

void veskCommand::readCommand(const std::atomic<bool>& cancelled) {
    for (;;) {
        // The loop ends on cancellation, on a cleared connection, on a stream error, or on a short
        // read.
        if (cancelled) return;
        veskConnection* connection = connection_.load();
        if (!connection || connection->streamError()) return;
        CommandMessage message;
        // Any count other than exactly kSize bytes, such as a partial read or an error, ends the
        // thread.
        if (connection->readCommandData(message.data(), int(CommandMessage::kSize)) != int(CommandMessage::kSize)) {
            log(QStringLiteral("Command: read command failed."));
            return;
        }
        // This is checked again after the blocking read, so a message that arrives after
        // cancellation is never dispatched.
        if (cancelled) return;
        dispatch(*connection, message);
    }
}

// The connection passed in is the one the loop loaded, and the handle* helpers reload connection_
// on their own.
void veskCommand::dispatch(veskConnection& connection, const CommandMessage& message) {
    const CommandAction action = parseCommandMessage(message);
    switch (action.kind) {
    case CommandAction::Skip:
    case CommandAction::Ignore:
        break;
    case CommandAction::Ping:
        handlePing(message);
        break;
    case CommandAction::CursorBlendingCap:
        handleCursorBlendingCap(message);
        break;
    case CommandAction::ClientInfoRequest:
        handleClientInfoReq(message);
        break;
    case CommandAction::ForceDisconnect:
        connection.forceDisconnect();
        break;
    case CommandAction::ServerExit:
        log(QStringLiteral("Command: server req exit!!"));
        connection.handleStreamError(6);
        break;
    case CommandAction::StreamerLogin:
    case CommandAction::StreamerNoControl:
    case CommandAction::StreamerReboot:
    case CommandAction::StreamerClientCount:
        log(QStringLiteral("Command: Vivurizi request received"));
        handleStreamerRequest(message);
        break;
    case CommandAction::SessionID: {
        // The numeric session ID is sent to the connection and the log as decimal text.
        const QString id = QString::number(action.sessionID);
        connection.updateBackendSessionID(id);
        log(QStringLiteral("Command: Receive session ID from streamer: %1").arg(id));
        break;
    }
    case CommandAction::UACStatus:
        connection.updateUACStatus(int(action.value));
        break;
    case CommandAction::ControlDisplay:
        connection.setStreamerControlDisplayID(action.value);
        break;
    case CommandAction::FileTransferStatus:
        log(QString::asprintf("Command: Receive File Transfer Status: %d", int(action.value)));
        connection.setFileTransferStatus(int32_t(action.value));
        post(notify::CommandChannelFileTransferStatus, connection);
        break;
    case CommandAction::FileTransferDeviceChange:
        log(QString::asprintf("Command: Receive File Transfer device change status: %d", int(action.value)));
        break;
    case CommandAction::FileTransferCancel:
        log(QString::asprintf("Command: Receive File Transfer canceled! wparam:%u, lparam:%u", action.value,
                              action.value2));
        // value2 goes into the notification's userInfo under kTimestamp, while value is only
        // logged.
        post(notify::CommandChannelFileCancel, connection, {{notify::kTimestamp, action.value2}});
        break;
    }
}

void veskCommand::handlePing(const CommandMessage& message) {
    veskConnection* connection = connection_.load();
    if (!connection) return;
    // The message is parsed again here because dispatch() does not pass its action on.
    const CommandAction action = parseCommandMessage(message);
    connection->setPing(action.pingTime);
    connection->setBandWidth(action.bandwidth);
}

void veskCommand::handleCursorBlendingCap(const CommandMessage& message) {
    veskConnection* connection = connection_.load();
    if (!connection) return;
    // The capability is the 32-bit word at offset 4, and any nonzero value turns blending on.
    const uint32_t cap = message.u32(4);
    log(QString::asprintf("Command: handle CursorBlendingCap = %d", int(cap)));
    connection->setWinServerCursorBlendingCap(cap != 0);
}

void veskCommand::handleClientInfoReq(const CommandMessage& message) {
    veskConnection* connection = connection_.load();
    if (!connection) return;
    const uint32_t kind = message.u32(4);
    const QString item = clientInfoItem(kind, connection->clientInfoForCommands(),
                                        connection->accountUserNameForCommands(),
                                        connection->displayNameForCommands());
    // Only the answer to kind 0 is logged.
    if (kind == 0) log(QStringLiteral("Command: Send client UUID = %1").arg(item));
    connection->sendClientInfoAnswer(message, item);
}

void veskCommand::handleStreamerRequest(const CommandMessage& message) {
    veskConnection* connection = connection_.load();
    if (!connection) return;
    // The request code is the word at offset 4, and its argument is the word at offset 8.
    const uint32_t lparam = message.u32(8);
    switch (message.u32(4)) {
    case 0:
        log(QStringLiteral("[Command] Handle streamer request for login"));
        break;
    case 4:
        connection->streamerNoControl();
        break;
    case 5:
        log(QString::asprintf("[Command] Handle streamer request for reboot, lparam = %d", int(lparam)));
        if (lparam != 0) {
            // The connection manager keeps retrying while the streamer restarts.
            connection->smoothTriedCount = 0;
            connection->smoothRetryCount = 1000;
            connection->smoothConnMode = 3;
        } else {
            // An lparam of 0 only turns the smooth-reconnect mode off and leaves the retry
            // counters as they were.
            connection->smoothConnMode = 0;
        }
        break;
    case 6:
        // A count above one means multi-session, so lparam 2 gives true and lparam 1 gives false.
        connection->setStreamerMultiSessionMode(lparam > 1);
        log(QString::asprintf("[Command] Vivurizi update current client count: %d", int(lparam)));
        connection->streamerClientCountChanged();
        break;
    // Request codes other than 0, 4, 5 and 6 are ignored without a log line.
    default:
        break;
    }
}

} // namespace session
