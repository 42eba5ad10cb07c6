#pragma once
// The reader of the command channel: one thread that reads the streamer's
// 64-byte messages and acts on them. Messages to the streamer go through the
// connection's named senders to the session's one command sender
// (CommandSender), which writes them with veskConnection::writeCommandData.

#include "platform/WorkerThread.h"
#include "session/CommandMessage.h"

#include <QString>

#include <atomic>
#include <memory>

namespace session {

class veskConnection;

class veskCommand {
public:
    // nullptr without a connection.
    static std::unique_ptr<veskCommand> initWithConnection(veskConnection* connection);
    ~veskCommand();
    veskCommand(const veskCommand&) = delete;
    veskCommand& operator=(const veskCommand&) = delete;

    // Starts the thread "veskCommand - Read command thread".
    bool start();
    // Forgets the connection, cancels the thread and waits for it up to 15
    // seconds. The connection shuts the channel down first, so a blocked
    // read returns at once.
    void stop();

    void handlePing(const CommandMessage& message);
    void handleCursorBlendingCap(const CommandMessage& message);
    void handleClientInfoReq(const CommandMessage& message);
    void handleStreamerRequest(const CommandMessage& message);

private:
    explicit veskCommand(veskConnection* connection);
    void readCommand(const std::atomic<bool>& cancelled);
    void dispatch(veskConnection& connection, const CommandMessage& message);
    void log(const QString& message) const;

    std::atomic<veskConnection*> connection_;
    QString conn_key;
    platform::WorkerThread thread_;
};

} // namespace session
