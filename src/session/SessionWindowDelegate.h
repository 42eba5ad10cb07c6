#pragma once
// What a connection tells its session window. The window (or a test, or a
// headless benchmark) implements it; every call is made on the main thread.
// The defaults do nothing, so a delegate answers only what it cares about.

#include "media/FrameSink.h"
#include "media/VideoConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>

namespace session {

class veskConnection;

class SessionWindowDelegate {
public:
    virtual ~SessionWindowDelegate() = default;

    // The connection this window now belongs to (nullptr: none).
    virtual void setIC(veskConnection* connection) { (void)connection; }
    // 0 stopped, 1 connecting, 2 running (chat, file and command-prompt sessions).
    virtual void updateSessionState(int state) { (void)state; }
    // The session was lost and the connection manager tries again (reason:
    // the failure code): show that it is reconnecting. The connection is
    // bound again with setIC before the next attempt starts.
    virtual void reInitWindow(int reason) { (void)reason; }
    // The handshake succeeded: the remote screen has this size.
    virtual void startRemoteSessionWindowWithSize(bool andStart, int width, int height) {
        (void)andStart; (void)width; (void)height;
    }
    // The channels are open; pictures follow.
    virtual void startRemoteVideoView() {}
    virtual void setRemoteCursorBlendingCap(bool capable) { (void)capable; }
    // A decoded picture, for a connection that has no entry of the connection
    // manager. The planes are valid only during the call.
    virtual void setVideoFrame(const media::VideoPicture& picture) { (void)picture; }
    // Where decoder threads may put this window's pictures directly, without
    // waiting for the main thread; nullptr: only through setVideoFrame.
    virtual std::shared_ptr<media::FrameSink> frameSink() { return nullptr; }

    // ---- Session events ----
    // A connection calls these on every window that shows it (the entry's
    // windows, else its own window delegate), later on the main thread; the
    // calls of one connection arrive in the order they were made. All but
    // connectionError are dropped once the connection has a stream error.

    // The connection failed with this code (mapped with the error table).
    virtual void connectionError(int code) { (void)code; }
    // Why the remote screen shows no new picture; kind None: it does again.
    virtual void updateVideoNotice(const media::VideoNotice& notice) { (void)notice; }
    // The streamer's access status (command channel): 0 system privilege
    // requested, 2 inactive terminal session, 4 waiting for a device's
    // broadcast; others: no notice.
    virtual void updateUACStatus(int status) { (void)status; }
    // The streamer or the connection manager ends the session.
    virtual void forceDisconnect() {}
    // A file session waits for the remote user to grant the connection.
    virtual void waitForPermission() {}
    // The streamer reports another number of clients (the connection's
    // streamerMultiSessionMode tells whether it is more than one).
    virtual void streamerClientCountChanged() {}
    // The streamer says this client may not control it.
    virtual void streamerNoControl() {}

    // Pushed by the streamer on the data channel (veskData calls them
    // through veskConnection::tellWindows).
    // The remote displays: {"name", "id", "active"} each; empty: none to pick.
    virtual void updateDisplayList(const QVariantList& displays) { (void)displays; }
    // The terminal sessions: {"name", "id", "checked"} each.
    virtual void updateTerminalSessions(const QVariantList& sessions) { (void)sessions; }
    // Any of "BlankScreen", "CanEnableBlankScreen", "LockInput", "Fps", "ShowCursor".
    virtual void updateStreamerSettings(const QVariantMap& settings) { (void)settings; }
    // A remote print job started (+1) or ended (-1).
    virtual void remotePrint(int count) { (void)count; }
    // Clipboard text from the remote computer.
    virtual void setDataToPasteboard(const QString& text) { (void)text; }
    // The remote pointer's image (the bytes as the streamer sent them, an
    // image file's format) and its hot spot.
    virtual void updateCursorImage(const QByteArray& image, uint32_t hotX, uint32_t hotY) {
        (void)image; (void)hotX; (void)hotY;
    }
    // A file the streamer pushes: progress (bytes of size), the file in its
    // final place, or the reason it was refused or failed (its partial file
    // is gone then). The transfer ID names the download for cancelDownload.
    virtual void downloadProgress(uint32_t transferId, const QString& name, quint64 received, quint64 size) {
        (void)transferId; (void)name; (void)received; (void)size;
    }
    virtual void downloadFinished(uint32_t transferId, const QString& name, const QString& path) {
        (void)transferId; (void)name; (void)path;
    }
    virtual void downloadFailed(uint32_t transferId, const QString& name, const QString& reason) {
        (void)transferId; (void)name; (void)reason;
    }
    // A file the user sends: progress (bytes of size), then its end (done:
    // every byte went out; otherwise cancelled or failed).
    virtual void uploadProgress(uint32_t transferId, const QString& name, quint64 sent, quint64 size) {
        (void)transferId; (void)name; (void)sent; (void)size;
    }
    virtual void uploadFinished(uint32_t transferId, const QString& name, bool done) {
        (void)transferId; (void)name; (void)done;
    }
    // The name the cloud gives the remote computer of a shared session (the
    // connection manager's shared-token step, later feature with the cloud account).
    virtual void updateRemoteComputerName(const QString& name) { (void)name; }
};

} // namespace session
