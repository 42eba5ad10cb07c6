#pragma once
// The receiving half of the data channel: reassembles the streamer's
// multi-packet transfers (files, pushed records, command data and
// command-prompt output), writes downloaded files safely (DownloadFile),
// answers acknowledgement requests and completed transfers, and hands what
// arrived to its host. It runs on the data channel's reader thread; a
// cancel may come from another thread.
//
// A transfer is accepted only as announced: packet 1 names it and gives its
// size, which must agree with its packet count; packets then come strictly
// in order; a file completes only when the bytes received equal the size
// announced. A transfer that breaks any of this fails at once: its buffer is
// freed, its partial file removed, and its later packets are refused.

#include "filetransfer/DataPacket.h"
#include "filetransfer/PushedRecord.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace filetransfer {

class DownloadFile;

struct DownloadProgress {
    uint32_t transferId = 0;
    QString name;
    uint64_t received = 0;
    uint64_t size = 0;
    uint32_t packet = 0;
    uint32_t total = 0;
};

class FileManagerHost {
public:
    virtual ~FileManagerHost() = default;
    // A sealed packet for the streamer (acknowledgements, transfer done).
    virtual void sendPacket(const DataPacket& packet) = 0;
    // File announcements carry JSON (64-bit transfers).
    virtual bool isFile64() const = 0;
    // Where downloaded files go.
    virtual QString downloadFolder() const = 0;
    virtual void log(const QString& line) = 0;

    virtual void pushedRecord(const PushedRecord& record) = 0;
    // Command data (valid: the bytes were a JSON object).
    virtual void commandData(const QVariantMap& object, bool valid) = 0;
    virtual void cmptData(const QString& text) = 0;

    virtual void downloadStarted(const DownloadProgress& progress) { (void)progress; }
    virtual void downloadProgress(const DownloadProgress& progress) = 0;
    virtual void downloadFinished(uint32_t transferId, const QString& name, const QString& path) = 0;
    // repeated: a later packet of a transfer that failed (or is unknown).
    virtual void downloadFailed(uint32_t transferId, const QString& name, const QString& reason, bool repeated) = 0;
};

class fileManager {
public:
    // File data is written out whenever this much has gathered.
    static constexpr size_t kWriteBufferSize = 4 * 1024 * 1024;
    // Transfers kept at once (in progress, announced or failed).
    static constexpr size_t kMaxTransfers = 64;

    explicit fileManager(FileManagerHost& host);
    ~fileManager();
    fileManager(const fileManager&) = delete;
    fileManager& operator=(const fileManager&) = delete;

    // Types 0x80/0x81 that are neither acknowledgements nor done packets.
    void receiveFileData(const DataPacket& packet);
    // Types 2 (pushed record), 4 (command data), 6 (command-prompt output).
    void receiveServerData(const DataPacket& packet);
    // Type 22: the dates of a file about to come.
    void receivePushInfo(const DataPacket& packet);
    // Drops a transfer (its partial file is removed); false when none had that ID.
    bool cancel(uint32_t transferId);
    void cancelAll();
    size_t transferCount() const;

private:
    struct Transfer;
    void failFile(uint32_t id, Transfer& t, const QString& reason);
    void completeFile(uint32_t id, Transfer& t, const DataPacket& last);
    void finishServerData(int type, const QByteArray& data);
    bool flush(Transfer& t);
    Transfer* slotFor(uint32_t id);

    FileManagerHost& host_;
    mutable std::recursive_mutex lock_;
    std::map<uint32_t, std::unique_ptr<Transfer>> files_;
};

} // namespace filetransfer
