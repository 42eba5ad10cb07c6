#pragma once
// The data channel of one session: a stream of 1460-byte packets each way
// (filetransfer/DataPacket.h). A reader thread ("veskData - Read data
// thread") takes the streamer's packets and dispatches them by type: file
// and pushed-record transfers to the fileManager, print notices and replies
// to the file browser's requests as notices; what arrives reaches the
// session windows through the connection (tellWindows). Text transfers
// (clipboard, chat, command, command prompt) are queued and sent by a sender
// thread, one transfer at a time, so their packets never interleave.
//
// Command data, clipboard text and file contents are never logged, only
// their sizes and types.

#include "filetransfer/DataPacket.h"
#include "filetransfer/fileManager.h"
#include "platform/NotificationCenter.h"
#include "platform/WorkerThread.h"
#include "session/SessionReceivers.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace session {

class veskConnection;

class veskData : public SessionDataChannel, private filetransfer::FileManagerHost {
public:
    // nullptr without a connection.
    static std::unique_ptr<veskData> initWithConnection(veskConnection* connection);
    ~veskData() override;
    veskData(const veskData&) = delete;
    veskData& operator=(const veskData&) = delete;

    // SessionDataChannel
    bool start() override;
    // Detaches from the connection, cancels both threads and waits for them
    // (bounded). The connection has shut the channel down before, so a
    // blocked read has returned. The temporary folder is removed.
    void stop() override;
    void sendClipboardString(const QString& text) override;
    void sendChatString(const QString& text) override;
    void sendCommandString(const QString& text) override;
    void sendCmptString(const QString& text) override;
    void cancelDownload(uint32_t transferId) override;
    // The user's upload: the request, then the upload thread. Files over
    // 4 GiB go only to streamers that take 64-bit transfers.
    uint32_t uploadFile(const QString& localPath) override;
    void cancelUploadFile(uint32_t transferId) override;
    // Starts the upload thread ("veskData - Upload file thread") for a
    // transfer the streamer was asked for; dates in seconds since 1601.
    bool startUploadFile(const QString& localPath, const QString& targetFileName, uint32_t timeStamp,
                         uint64_t createDate, uint64_t modifyDate);
    bool isDataChannelAckSupported() const;

    // The file browser's requests (nothing in this client issues them yet).
    // Each returns the transfer ID it sent, 0 when nothing was sent.
    uint32_t sendPacketRequestDrive(int type);
    uint32_t sendPacketRequestFileList(const QString& path);
    uint32_t sendPacketRequestLinkList(uint32_t linkId);
    uint32_t sendPacketRequestDeleteFiles(const std::vector<uint16_t>& fileIds);
    uint32_t sendPacketRequestRenameFile(const QString& newName, uint16_t fileId);
    uint32_t sendPacketRequestCreateFolder(const QString& name, const QString& localFolder);
    uint32_t sendPacketRequestDownloadFile(const QString& name, uint16_t fileId, const QString& downloadPath);
    uint32_t sendPacketRequestUploadFile(const QString& localPath, const QString& targetPath, uint64_t size);
    uint32_t sendPacketRequestPathChg(const QString& path);
    uint32_t sendPacketSearch(const QString& text);

    // The session's private temporary folder: made on first use with mkdtemp
    // under the runtime folder (0700), named by a digest of the connection
    // key; empty when it cannot be made.
    QString getDataChannelTempDirectory();
    void receiveDataChannelAck() { ++dataChannelAckCount; }
    int ackCount() const { return dataChannelAckCount.load(); }
    // Where pushed files go ($XDG_DOWNLOAD_DIR, else ~/Downloads, unless a
    // download request named another folder).
    QString downloadFolder() const override;

    // One packet as the reader thread handles it (also for tests).
    void dispatch(const filetransfer::DataPacket& packet);

private:
    explicit veskData(veskConnection* connection);
    void readData(const std::atomic<bool>& cancelled);
    void sendLoop(const std::atomic<bool>& cancelled);
    void queueText(int type, const QByteArray& data, const char* what);
    uint32_t sendRequest(filetransfer::DataPacket packet, const QString& line);
    void receivePrintPushInfo(const filetransfer::DataPacket& packet);
    void post(const char* name, const QVariantMap& userInfo = {});
    void log(const QString& line) override;
    void writeIcons(const filetransfer::PushedRecord& record);
    struct Upload {
        QString path, name;
        uint32_t id = 0;
        uint64_t createDate = 0, modifyDate = 0;
    };
    void uploadSingleFile(const Upload& upload, const std::atomic<bool>& cancelled);

    // FileManagerHost
    void sendPacket(const filetransfer::DataPacket& packet) override;
    bool isFile64() const override;
    void pushedRecord(const filetransfer::PushedRecord& record) override;
    void commandData(const QVariantMap& object, bool valid) override;
    void cmptData(const QString& text) override;
    void downloadStarted(const filetransfer::DownloadProgress& progress) override;
    void downloadProgress(const filetransfer::DownloadProgress& progress) override;
    void downloadFinished(uint32_t transferId, const QString& name, const QString& path) override;
    void downloadFailed(uint32_t transferId, const QString& name, const QString& reason, bool repeated) override;

    std::atomic<veskConnection*> conn_handler;
    const void* connectionObject_;  // the notices' object, also after stop
    QString conn_key;
    int32_t enableClipboard = 0;
    filetransfer::fileManager filemanager_handler;
    platform::WorkerThread receive_handler;
    platform::WorkerThread sendHandler_;
    std::mutex uploadMutex_;
    std::unique_ptr<platform::WorkerThread> fileUploadHandler;
    uint32_t uploadId_ = 0;
    std::atomic<int32_t> dataChannelAckCount{0};
    platform::ObserverGuard cancelObserver_;

    std::mutex sendMutex_;
    std::condition_variable sendWake_;
    std::deque<std::vector<filetransfer::DataPacket>> sendQueue_;

    mutable std::mutex folderMutex_;
    QString downloadPath_;
    QString tempDirectory_;
};

} // namespace session
