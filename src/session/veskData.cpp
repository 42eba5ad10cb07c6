/*
 * Runs the data channel of a session: one thread reads fixed-size packets and dispatches them to
 * the file manager, notifications or windows, and a second thread sends queued text transfers.
 * Uploads run on a third, per-file worker thread. That thread paces packets either by streamer
 * acknowledgements or by fixed pauses. File-manager requests are sealed and written directly by
 * the calling thread. The connection pointer conn_handler is shared by all of them and is nulled
 * first in stop(), which every loop checks before touching the connection. stop() then cancels and
 * joins the threads, cancels transfers and removes the temporary folder.
 */
#include "session/veskData.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/XdgPaths.h"
#include "session/SessionNotifications.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskConnection.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace session {

using filetransfer::DataPacket;
using filetransfer::PushedRecord;

namespace {
// Milliseconds since 1970 truncated to 32 bits. These values become the transfer IDs of requests
// and text transfers.
uint32_t getCurrentTime() { return uint32_t(QDateTime::currentMSecsSinceEpoch()); }

// FILETIME (100 ns since 1601) of a time since 1970.
uint64_t fileTime(const QDateTime& t) {
    if (!t.isValid()) return 0;
    // For example, 0 seconds since 1970 gives 11644473600 × 10^7. An invalid time gives 0.
    return uint64_t(double(t.toSecsSinceEpoch()) + 11644473600.0) * 10000000ull;
}
} // namespace

std::unique_ptr<veskData> veskData::initWithConnection(veskConnection* connection) {
    if (!connection) return nullptr;
    return std::unique_ptr<veskData>(new veskData(connection));
}

// Keeps the raw connection twice: conn_handler is nulled in stop(), while connectionObject_ stays
// as the sender object of posted notifications.
veskData::veskData(veskConnection* connection)
    : conn_handler(connection),
      connectionObject_(connection),
      conn_key(connection->conn_key),
      enableClipboard(connection->features().enableClipboard),
      filemanager_handler(*this) {
    // The streamer cancels a transfer on the command channel.
    cancelObserver_ = platform::ObserverGuard(platform::NotificationCenter::shared().addObserver(
        notify::CommandChannelFileCancel, connection,
        [this](const platform::Notification& n) {
            // The transfer to cancel is named by the notification's timestamp value; a missing
            // value reads as 0.
            const uint32_t id = n.userInfo.value(QString::fromLatin1(notify::kTimestamp)).toUInt();
            if (filemanager_handler.cancel(id)) log(QStringLiteral("[File] transfer %1 cancelled by the streamer").arg(id));
        }));
}

veskData::~veskData() { stop(); }

void veskData::log(const QString& line) { diagnostics::ConnectionLog::debugConsoleWithKey(conn_key, line); }

void veskData::post(const char* name, const QVariantMap& userInfo) {
    platform::NotificationCenter::shared().post(QString::fromLatin1(name), connectionObject_, userInfo);
}

bool veskData::start() {
    // Both threads are started even if the first fails. The result is true only when both started.
    const bool reading = receive_handler.start("veskData - Read data thread",
                                               [this](const std::atomic<bool>& cancelled) { readData(cancelled); });
    const bool sending = sendHandler_.start("veskData - Send text thread",
                                            [this](const std::atomic<bool>& cancelled) { sendLoop(cancelled); });
    return reading && sending;
}

void veskData::stop() {
    // Nulled first, so the read, send and upload loops see no connection on their next check and
    // stop touching it.
    conn_handler = nullptr;
    cancelObserver_.reset();
    receive_handler.cancel();
    {
        // Cancelling under sendMutex_ pairs with queueText's isCancelled check, so nothing is
        // queued after this point.
        std::lock_guard lock(sendMutex_);
        sendHandler_.cancel();
        sendQueue_.clear();
    }
    // Wakes sendLoop from its wait so it can see the cancellation.
    sendWake_.notify_all();
    if (!platform::waitForThreadEnd(&receive_handler, 15.0)) log(QStringLiteral("Data: read thread did not end"));
    if (!platform::waitForThreadEnd(&sendHandler_, 15.0)) log(QStringLiteral("Data: send thread did not end"));
    {
        // An upload thread is cancelled and joined under uploadMutex_, so no new upload can start
        // while it ends.
        std::lock_guard lock(uploadMutex_);
        if (fileUploadHandler) {
            fileUploadHandler->cancel();
            if (!platform::waitForThreadEnd(fileUploadHandler.get(), 15.0))
                log(QStringLiteral("Data: upload thread did not end"));
        }
    }
    // Runs after the threads are stopped, so no incoming packet can start a new transfer
    // meanwhile. stop() also runs from the destructor, and a second run finds everything already
    // cleared.
    filemanager_handler.cancelAll();
    std::lock_guard lock(folderMutex_);
    if (!tempDirectory_.isEmpty()) {
        QDir(tempDirectory_).removeRecursively();
        tempDirectory_.clear();
    }
}

// ---- Reading ------------------------------------------------------------------------------

void veskData::readData(const std::atomic<bool>& cancelled) {
    // Each pass reloads the connection, because stop() may null it at any time.
    veskConnection* connection = conn_handler.load();
    if (!connection || connection->streamError()) return;
    uint64_t badChecksums = 0;
    for (;;) {
        if (cancelled) return;
        connection = conn_handler.load();
        if (!connection) return;
        const QByteArray bytes = connection->recvZRData();
        const auto packet = DataPacket::fromBytes(bytes.constData(), size_t(bytes.size()));
        // A packet that fromBytes does not accept ends the read thread. recvZRData gives an empty
        // array when its read failed.
        if (!packet) {
            log(QStringLiteral("Data: read data failed."));
            return;
        }
        if (cancelled) return;
        // A wrong checksum is logged only for the first such packet, since the post-increment sees
        // 0 once. The packet is dispatched all the same.
        if (!packet->checksumOk() && badChecksums++ == 0)
            log(QStringLiteral("Data: packet type %1 with a wrong checksum (noted once)").arg(packet->type()));
        dispatch(*packet);
        connection = conn_handler.load();
        if (!connection || connection->streamError()) return;
    }
}

// Routes each packet by type. File data with status Done is dropped and Ack goes to
// receiveDataChannelAck. Response info and operation results are turned into notifications by
// their negative status codes.
void veskData::dispatch(const DataPacket& packet) {
    using namespace filetransfer;
    const int16_t status = packet.status();
    switch (packet.type()) {
    case kTypeServerRequest:
        log(QStringLiteral("[File] Recevied server request, timestamp: %1").arg(packet.transferId()));
        post(notify::DataChannelServerRequest, {{notify::kDataTimestamp, packet.transferId()}});
        break;
    case kTypeServerData2:
    case kTypeServerData4:
    case kTypeServerData6:
        filemanager_handler.receiveServerData(packet);
        break;
    case kTypeAutoPush:
        log(QStringLiteral(" FMT_CLIENT_AUTOPUSH!"));
        break;
    case kTypePushInfo:
        filemanager_handler.receivePushInfo(packet);
        break;
    case kTypePrintPushInfo:
        receivePrintPushInfo(packet);
        break;
    case kTypeFileData:
    case kTypeFileData2:
        if (status == kStatusDone) break;
        if (status == kStatusAck) {
            receiveDataChannelAck();
            break;
        }
        filemanager_handler.receiveFileData(packet);
        break;
    case kTypeResponseRoot:
        log(QStringLiteral("[FMT INFO] FMT_RESPONSE_ROOT"));
        break;
    case kTypeResponseInfo:
        log(QStringLiteral("[FMT INFO] FMT_RESPONSE_INFO"));
        if (status == -8 || status == -5 || status == -3) {
            post(notify::DataChannelGetFileInfoError);
        } else if (status == -2) {
            log(QStringLiteral("[TRANS INFO] TS_ACK_EMPTYDATA"));
            post(notify::DataChannelGetFileInfoEmpty);
            post(notify::ParseEnd, {{notify::kIsEmpty, true}});
        }
        break;
    case kTypeResponseSearch:
        log(QStringLiteral("[FMT INFO] FMT_RESPONSE_SEARCH"));
        break;
    case kTypeFileOperationDone:
        if (status == -8 || status == -4 || status == -3)
            post(notify::FileManagerDownloadError);
        else
            post(notify::DataChannelFileOperationDone);
        break;
    case kTypePathChangeDone:
        if (status == -8 || status == -5 || status == -3)
            post(notify::DataChannelPathChgError);
        else if (status == -1)
            post(notify::DataChannelPathChgDone);
        break;
    default:
        break;
    }
}

void veskData::receivePrintPushInfo(const DataPacket& packet) {
    const QString name = filetransfer::printNoticeName(packet);
    log(QStringLiteral("Receive print push info: %1").arg(name));
    if (veskConnection* c = conn_handler.load()) c->tellWindows([](SessionWindowDelegate& w) { w.remotePrint(1); });
}

// ---- What the file manager delivers ---------------------------------------------------------

void veskData::sendPacket(const DataPacket& packet) {
    // Sealed on a copy, so the caller's packet is left unchanged.
    DataPacket p = packet;
    p.seal();
    if (veskConnection* c = conn_handler.load()) c->sendZRDataBytes(p.data(), filetransfer::kPacketSize);
}

bool veskData::isFile64() const {
    veskConnection* c = conn_handler.load();
    return c && c->isFile64.load();
}

QString veskData::downloadFolder() const {
    std::lock_guard lock(folderMutex_);
    // The path given with the last download request wins. Otherwise XDG_DOWNLOAD_DIR is used when
    // it is absolute, and last of all the desktop's downloads folder.
    if (!downloadPath_.isEmpty()) return downloadPath_;
    // The user's download folder as the environment names it, else the desktop's setting.
    const QString fromEnvironment = qEnvironmentVariable("XDG_DOWNLOAD_DIR");
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment)) return fromEnvironment;
    return platform::xdg::downloadsDir();
}

// Turns each pushed record into a window call or notification. The lambdas capture copies of the
// values, so they do not depend on record outliving this call.
void veskData::pushedRecord(const PushedRecord& record) {
    veskConnection* c = conn_handler.load();
    if (!c) return;
    switch (record.kind) {
    case PushedRecord::Settings: {
        log(QStringLiteral("[File] Receive streamer settings: %1 keys").arg(record.json.size()));
        const QVariantMap settings = record.json;
        c->tellWindows([settings](SessionWindowDelegate& w) { w.updateStreamerSettings(settings); });
        break;
    }
    case PushedRecord::DisplayList: {
        const QVariantList displays = record.json.value(QStringLiteral("displays")).toList();
        log(QStringLiteral("[File] Receive display list: %1 displays").arg(displays.size()));
        c->tellWindows([displays](SessionWindowDelegate& w) { w.updateDisplayList(displays); });
        break;
    }
    case PushedRecord::Sessions: {
        const QVariantList sessions = record.json.value(QStringLiteral("sessions")).toList();
        log(QStringLiteral("[File] Receive RDP session info: %1 sessions").arg(sessions.size()));
        c->tellWindows([sessions](SessionWindowDelegate& w) { w.updateTerminalSessions(sessions); });
        break;
    }
    case PushedRecord::Chat:
        post(notify::ReceiveChatData, {{notify::kChatString, record.text}});
        break;
    case PushedRecord::Clipboard: {
        // Only clipboard format 0, text, is passed on. Empty text is dropped without a log line.
        if (record.clipboardFormat != 0) {
            log(QStringLiteral("[Copy&Paste] Other types are not yet implemented!"));
            break;
        }
        if (record.text.isEmpty()) break;
        log(QStringLiteral("CP&PASTE CB_TYPE_TEXT length = %1").arg(record.text.size()));
        const QString text = record.text;
        c->tellWindows([text](SessionWindowDelegate& w) { w.setDataToPasteboard(text); });
        break;
    }
    case PushedRecord::Icons:
        writeIcons(record);
        break;
    case PushedRecord::Cursor: {
        log(QStringLiteral("[File] Receive cursor image: %1 bytes").arg(record.image.size()));
        const QByteArray image = record.image;
        const uint32_t x = record.hotX, y = record.hotY;
        c->tellWindows([image, x, y](SessionWindowDelegate& w) { w.updateCursorImage(image, x, y); });
        break;
    }
    case PushedRecord::Listing:
        log(QStringLiteral("[File] listing of %1 entries").arg(record.listingEntries));
        post(notify::ParseEnd);
        break;
    case PushedRecord::Unsupported:
    case PushedRecord::Unknown:
        log(QStringLiteral("[File] file type not found: %1 !!").arg(int(record.type)));
        break;
    case PushedRecord::Malformed:
        log(QStringLiteral("[File] pushed record of type %1 refused: %2").arg(int(record.type)).arg(record.error));
        break;
    }
}

void veskData::writeIcons(const PushedRecord& record) {
    const QString folder = getDataChannelTempDirectory();
    if (folder.isEmpty()) return;
    for (const auto& icon : record.icons) {
        // Each icon is written as <number>.ico through QSaveFile. A failed open, short write or
        // commit leaves no partial file and is only logged.
        QSaveFile file(QDir(folder).filePath(QStringLiteral("%1.ico").arg(icon.number)));
        if (!file.open(QIODevice::WriteOnly) || file.write(icon.bytes) != icon.bytes.size() || !file.commit())
            log(QStringLiteral("[File] icon %1 not written").arg(icon.number));
    }
    log(QStringLiteral("[File] %1 icons received").arg(record.icons.size()));
}

void veskData::commandData(const QVariantMap& object, bool valid) {
    post(notify::ReceiveCommandData, valid ? object : QVariantMap());
}

void veskData::cmptData(const QString& text) {
    post(notify::ReceiveCmptData, {{notify::kContent, text}});
    // Blocks the calling thread, the read thread for incoming packets, for 50 ms after each prompt
    // text is posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void veskData::downloadStarted(const filetransfer::DownloadProgress& p) { downloadProgress(p); }

void veskData::downloadProgress(const filetransfer::DownloadProgress& p) {
    if (veskConnection* c = conn_handler.load())
        c->tellWindows([p](SessionWindowDelegate& w) { w.downloadProgress(p.transferId, p.name, p.received, p.size); });
}

void veskData::downloadFinished(uint32_t transferId, const QString& name, const QString& path) {
    if (veskConnection* c = conn_handler.load())
        c->tellWindows([=](SessionWindowDelegate& w) { w.downloadFinished(transferId, name, path); });
}

void veskData::downloadFailed(uint32_t transferId, const QString& name, const QString& reason, bool repeated) {
    // The notification goes out for every failure. Only the window call is limited to the first.
    post(notify::FileManagerDownloadError);
    // The user hears of a failed download once, not of each later packet.
    if (repeated) return;
    if (veskConnection* c = conn_handler.load())
        c->tellWindows([=](SessionWindowDelegate& w) { w.downloadFailed(transferId, name, reason); });
}

void veskData::cancelDownload(uint32_t transferId) {
    if (filemanager_handler.cancel(transferId)) log(QStringLiteral("[File] download %1 cancelled").arg(transferId));
}

// ---- Sending --------------------------------------------------------------------------------

void veskData::queueText(int type, const QByteArray& data, const char* what) {
    veskConnection* c = conn_handler.load();
    // The UUID from the client info goes into the transfer. The whole text is cut into packets
    // here, so the send thread only writes them.
    if (!c || c->streamError()) return;
    const QString name = c->clientInfoForCommands().value(QStringLiteral("UUID")).toString();
    auto packets = filetransfer::textTransfer(type, data, name, getCurrentTime());
    log(QStringLiteral("[Data] send %1: %2 bytes, %3 packets").arg(QLatin1String(what)).arg(data.size()).arg(packets.size()));
    {
        std::lock_guard lock(sendMutex_);
        if (sendHandler_.isCancelled()) return;
        // Each queued entry is one whole transfer. Transfers are sent in queue order and never
        // mixed with each other.
        sendQueue_.push_back(std::move(packets));
    }
    sendWake_.notify_one();
}

void veskData::sendLoop(const std::atomic<bool>& cancelled) {
    for (;;) {
        std::vector<DataPacket> packets;
        {
            std::unique_lock lock(sendMutex_);
            // Sleeps until a transfer is queued or the thread is cancelled. The predicate covers
            // spurious wake-ups.
            sendWake_.wait(lock, [&] { return cancelled.load() || !sendQueue_.empty(); });
            if (cancelled) return;
            packets = std::move(sendQueue_.front());
            sendQueue_.pop_front();
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            veskConnection* c = conn_handler.load();
            if (cancelled || !c || c->streamError()) return;
            c->sendZRDataBytes(packets[i].data(), filetransfer::kPacketSize);
            // Slices pause 10 ms after every tenth.
            if (i > 0 && i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void veskData::sendClipboardString(const QString& text) {
    // Clipboard text is only sent when the connection's clipboard feature is on, and empty text is
    // never sent.
    if (!enableClipboard || text.isEmpty()) return;
    queueText(filetransfer::kTypeAutoPush, filetransfer::clipboardRecord(text), "clipboard");
}

void veskData::sendChatString(const QString& text) {
    queueText(filetransfer::kTypeAutoPush, filetransfer::chatRecord(text), "chat");
}

void veskData::sendCommandString(const QString& text) {
    queueText(filetransfer::kTypeCommandText, filetransfer::textWithNul(text), "command");
}

void veskData::sendCmptString(const QString& text) {
    queueText(filetransfer::kTypeCmptText, filetransfer::textWithNul(text), "command prompt");
}

// Seals and writes on the calling thread. It returns the packet's transfer ID, or 0 when there is
// no connection or the stream has failed.
uint32_t veskData::sendRequest(DataPacket packet, const QString& line) {
    veskConnection* c = conn_handler.load();
    if (!c || c->streamError()) return 0;
    if (!line.isEmpty()) diagnostics::ConnectionLog::justToDebugConsole(2, line);
    packet.seal();
    c->sendZRDataBytes(packet.data(), filetransfer::kPacketSize);
    return packet.transferId();
}

uint32_t veskData::sendPacketRequestDrive(int type) {
    return sendRequest(filetransfer::requestDrive(type, getCurrentTime()),
                       QStringLiteral("[File] send data request request type: %1").arg(type));
}

uint32_t veskData::sendPacketRequestFileList(const QString& path) {
    return sendRequest(filetransfer::requestFileList(path, getCurrentTime()),
                       QStringLiteral("[File] send data request request file list: %1").arg(path));
}

uint32_t veskData::sendPacketRequestLinkList(uint32_t linkId) {
    return sendRequest(filetransfer::requestLinkList(linkId, getCurrentTime()),
                       QStringLiteral("[File] send data request request link id: %1").arg(linkId));
}

uint32_t veskData::sendPacketRequestDeleteFiles(const std::vector<uint16_t>& fileIds) {
    return sendRequest(filetransfer::requestDeleteFiles(fileIds, getCurrentTime()),
                       QStringLiteral("[File] send data request delete files: %1 files").arg(fileIds.size()));
}

uint32_t veskData::sendPacketRequestRenameFile(const QString& newName, uint16_t fileId) {
    return sendRequest(filetransfer::requestRenameFile(newName, fileId, getCurrentTime()),
                       QStringLiteral("[File] send data request rename file: %1, %2").arg(newName).arg(fileId));
}

uint32_t veskData::sendPacketRequestCreateFolder(const QString& name, const QString& localFolder) {
    // Times are only sent when a local folder is named. Its birth time is used as the creation
    // time, falling back to the last change time.
    std::optional<filetransfer::FolderTimes> times;
    if (!localFolder.isEmpty()) {
        const QFileInfo info(localFolder);
        times = filetransfer::FolderTimes{fileTime(info.birthTime().isValid() ? info.birthTime() : info.lastModified()),
                                          fileTime(info.lastModified())};
    }
    return sendRequest(filetransfer::requestCreateFolder(name, times, getCurrentTime()),
                       QStringLiteral("[File] send data request create folder: %1").arg(name));
}

uint32_t veskData::sendPacketRequestDownloadFile(const QString& name, uint16_t fileId, const QString& downloadPath) {
    {
        std::lock_guard lock(folderMutex_);
        // Remembered for downloadFolder, which the file manager asks when the download's data
        // arrives.
        downloadPath_ = downloadPath;
    }
    return sendRequest(filetransfer::requestDownloadFile(name, fileId, getCurrentTime()),
                       QStringLiteral("[File] send data request download file: %1, %2, download path: %3")
                           .arg(name)
                           .arg(fileId)
                           .arg(downloadPath));
}

uint32_t veskData::sendPacketRequestUploadFile(const QString& localPath, const QString& targetPath, uint64_t size) {
    return sendRequest(filetransfer::requestUploadFile(targetPath, size, getCurrentTime()),
                       QStringLiteral("[File] send data request upload path: %1, file name: %2")
                           .arg(QFileInfo(localPath).path(), targetPath));
}

uint32_t veskData::sendPacketRequestPathChg(const QString& path) {
    diagnostics::ConnectionLog::justToDebugConsole(2, QStringLiteral("[File] send data request change path: %1").arg(path));
    return sendRequest(filetransfer::requestPathChange(path, getCurrentTime()), QString());
}

uint32_t veskData::sendPacketSearch(const QString& text) {
    return sendRequest(filetransfer::requestSearch(text, getCurrentTime()), QString());
}

// ---- Uploads ---------------------------------------------------------------------------------

bool veskData::isDataChannelAckSupported() const {
    veskConnection* c = conn_handler.load();
    // Acknowledgements are used when the streamer enables them or the session type is 2.
    return c && (c->enableDataChannelAck != 0 || c->startRecord()->sessionType == 2);
}

uint32_t veskData::uploadFile(const QString& localPath) {
    const QFileInfo info(localPath);
    if (!info.isFile() || !info.isReadable()) {
        log(QStringLiteral("[File] upload refused: not a readable file"));
        return 0;
    }
    const uint64_t size = uint64_t(info.size());
    // Without 64-bit transfers the size must fit in 32 bits, up to 4294967295 bytes.
    if (!isFile64() && size > 0xFFFFFFFFull) {
        log(QStringLiteral("[File] upload refused: %1 bytes need a 64-bit transfer").arg(size));
        return 0;
    }
    {
        std::lock_guard lock(uploadMutex_);
        if (fileUploadHandler && fileUploadHandler->isExecuting()) {
            log(QStringLiteral("[File] upload refused: another one is running"));
            return 0;
        }
    }
    const QString name = info.fileName();
    // The request's transfer ID, its timestamp, becomes the upload's ID. An ID of 0 means nothing
    // was sent.
    const uint32_t id = sendPacketRequestUploadFile(localPath, name, size);
    if (id == 0) return 0;
    auto since1601 = [](const QDateTime& t) -> uint64_t {
        // Seconds since 1601 rather than 100-ns units; uploadSingleFile scales them by 10^7. Times
        // at or before 1970 give 0.
        return t.isValid() && t.toSecsSinceEpoch() > 0 ? uint64_t(t.toSecsSinceEpoch()) + 11644473600ull : 0;
    };
    const QDateTime modified = info.lastModified();
    const QDateTime created = info.birthTime().isValid() ? info.birthTime() : modified;
    if (!startUploadFile(localPath, name, id, since1601(created), since1601(modified))) return 0;
    return id;
}

bool veskData::startUploadFile(const QString& localPath, const QString& targetFileName, uint32_t timeStamp,
                               uint64_t createDate, uint64_t modifyDate) {
    std::lock_guard lock(uploadMutex_);
    // Checked again under the lock, because another upload may have started since uploadFile's own
    // check.
    if (fileUploadHandler && fileUploadHandler->isExecuting()) return false;
    dataChannelAckCount = 0;
    Upload upload{localPath, QFileInfo(targetFileName).fileName(), timeStamp, createDate, modifyDate};
    fileUploadHandler = std::make_unique<platform::WorkerThread>();
    // cancelUploadFile cancels only a transfer with this ID.
    uploadId_ = timeStamp;
    return fileUploadHandler->start("veskData - Upload file thread",
                                    [this, upload](const std::atomic<bool>& cancelled) { uploadSingleFile(upload, cancelled); });
}

void veskData::cancelUploadFile(uint32_t transferId) {
    std::lock_guard lock(uploadMutex_);
    if (fileUploadHandler && uploadId_ == transferId && !fileUploadHandler->isCancelled()) fileUploadHandler->cancel();
}

// Sends a file-info packet, then a header packet naming the file and its size, then the data
// packets. It reports progress and the final result to the windows.
void veskData::uploadSingleFile(const Upload& upload, const std::atomic<bool>& cancelled) {
    using namespace filetransfer;
    auto tell = [this](std::function<void(SessionWindowDelegate&)> fn) {
        if (veskConnection* c = conn_handler.load()) c->tellWindows(std::move(fn));
    };
    const uint32_t id = upload.id;
    const QString name = upload.name;
    QFile file(upload.path);
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("[File] upload %1: the file cannot be opened").arg(id));
        tell([id, name](SessionWindowDelegate& w) { w.uploadFinished(id, name, false); });
        return;
    }
    const uint64_t size = uint64_t(file.size());
    log(QStringLiteral("[File] Start uploading file: %1, ID:%2, size:%3").arg(name).arg(id).arg(size));
    sendPacket(pushFileInfo(id, upload.createDate * 10000000ull, upload.modifyDate * 10000000ull));

    // The header packet counts in total. A file of 2.5 payloads needs 3 data packets, so total is
    // 4, and an empty file gives 1.
    const uint32_t total = uint32_t((size + kPayloadSize - 1) / kPayloadSize + 1);
    DataPacket first;
    first.setType(kTypeFileData);
    first.setTransferId(id);
    first.setTotal(total);
    first.setNumber(1);
    QByteArray text;
    if (isFile64()) {
        text = QStringLiteral("{\"filename\":%1,\"size\":%2}")
                   .arg(QString::fromUtf8(QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).mid(1).chopped(1)))
                   .arg(size)
                   .toUtf8();
        // A JSON header that does not fit leaves the payload with five bytes to spare. In that
        // case it is replaced by a fixed name with the real size.
        if (text.size() > kPayloadSize - 5) text = QByteArrayLiteral("{\"filename\":\"file.dat\",\"size\":") + QByteArray::number(qulonglong(size)) + '}';
        std::memcpy(first.payload(), text.constData(), size_t(text.size()));
    } else {
        text = name.toUtf8();
        // A name that is too long becomes "file" plus up to 16 bytes of its suffix.
        if (text.size() > kPayloadSize - 5) text = QFileInfo(name).suffix().isEmpty() ? QByteArray("file") : ("file." + QFileInfo(name).suffix().toUtf8().left(16));
        std::memcpy(first.payload(), text.constData(), size_t(text.size()));
        // The 32-bit size goes at 24 + name length + 1. A 5-byte name puts it at 30, and the used
        // length below then comes to 34.
        first.put32(24 + size_t(text.size()) + 1, uint32_t(size));
    }
    first.setUsedLength(uint16_t(text.size() + 29));
    sendPacket(first);
    // An empty file is complete with the header packet alone.
    if (total == 1) {
        tell([id, name](SessionWindowDelegate& w) {
            w.uploadProgress(id, name, 0, 0);
            w.uploadFinished(id, name, true);
        });
        log(QStringLiteral("[File] File: %1, ID:%2, size:%3, transfer completed").arg(name).arg(id).arg(size));
        return;
    }

    const bool acks = isDataChannelAckSupported();
    const uint32_t n = total - 1;
    // The first acknowledgement is asked for on data packet 127. Each later mark is one measured
    // window further on.
    uint32_t mark = 127, window = 127;
    auto windowStart = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    bool complete = false;
    auto stopping = [&] {
        veskConnection* c = conn_handler.load();
        return cancelled.load() || !c || c->streamError();
    };
    for (uint32_t i = 1; i <= n; ++i) {
        if (stopping()) break;
        DataPacket p;
        p.setType(kTypeFileData);
        p.setTransferId(id);
        p.setTotal(total);
        p.setNumber(i + 1);
        p.setFlags(acks && i == mark ? kFlagAckRequested : 0);
        // Every packet carries a full payload except the last, which carries what remains.
        const qint64 want = qint64(std::min<uint64_t>(size - sent, kPayloadSize));
        if (file.read(reinterpret_cast<char*>(p.payload()), want) != want) {
            log(QStringLiteral("[File] upload %1: read error").arg(id));
            break;
        }
        p.setUsedLength(uint16_t(want + kHeaderSize));
        sent += uint64_t(want);
        sendPacket(p);
        // Progress goes to the windows on the first and last packet and every 30th packet.
        if (i == 1 || i == n || i % 30 == 0)
            tell([id, name, sent, size](SessionWindowDelegate& w) { w.uploadProgress(id, name, sent, size); });
        if (i == n) complete = true;
        if (acks && i == mark) {
            // Polls every 1 ms for the streamer's acknowledgement. A stop or stream error ends the
            // wait without one.
            while (dataChannelAckCount.load() == 0 && !stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double seconds = std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count());
            const double rate = double(window) / seconds;
            // The next window is the measured rate, clamped to 64–4096 packets. For example, 127
            // packets in 0.5 s give 254, so the next mark is 381.
            const uint32_t next = uint32_t(std::clamp(rate, 64.0, 4096.0));
            mark += next;
            log(QStringLiteral("[File] Upload file ID:%1, packet:%2/%3, pps:%4, next interval: %5")
                    .arg(id).arg(i).arg(total).arg(rate, 0, 'f', 0).arg(next));
            window = next;
            windowStart = std::chrono::steady_clock::now();
            dataChannelAckCount = 0;
        } else if (!acks && i % 255 == 0) {
            // Without acknowledgements, every 255th packet is followed by up to 300 ms of pause,
            // checked in 10 ms steps so a stop is noticed.
            for (int t = 0; t < 30 && !stopping(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    log(QStringLiteral("[File] File: %1, ID:%2, size:%3, transfer completed").arg(name).arg(id).arg(size));
    // Success needs the last packet sent and every byte read. A cancel, stop or read error reports
    // failure.
    const bool done = complete && sent == size;
    tell([id, name, done](SessionWindowDelegate& w) { w.uploadFinished(id, name, done); });
}

QString veskData::getDataChannelTempDirectory() {
    std::lock_guard lock(folderMutex_);
    // The folder is made once and reused while it still exists; stop() removes it.
    if (!tempDirectory_.isEmpty() && QFileInfo(tempDirectory_).isDir()) return tempDirectory_;
    // Under the user's own runtime folder; without one, straight in the
    // shared temporary folder (mkdtemp is safe there, a fixed folder is not).
    const QString xdgRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString runtime = !xdgRuntime.isEmpty() && QDir::isAbsolutePath(xdgRuntime) ? platform::xdg::runtimeDir()
                                                                                      : QDir::tempPath();
    if (runtime.isEmpty()) return {};
    // The first 16 hex digits of the connection key's SHA-256 keep folders of different
    // connections apart. mkdtemp then replaces XXXXXX with a unique suffix.
    const QByteArray digest = QCryptographicHash::hash(conn_key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    QByteArray pattern = QFile::encodeName(runtime + QStringLiteral("/fielddesk-data-") + QString::fromLatin1(digest) +
                                           QStringLiteral("-XXXXXX"));
    // mkdtemp creates the folder with owner-only access, or fails. An empty result makes
    // writeIcons skip the icons.
    if (!::mkdtemp(pattern.data())) {
        log(QStringLiteral("Data: cannot make the temporary folder"));
        return {};
    }
    tempDirectory_ = QFile::decodeName(pattern);
    return tempDirectory_;
}

} // namespace session
