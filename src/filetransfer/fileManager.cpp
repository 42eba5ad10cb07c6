/*
 * Reassembles numbered data packets into either a file written to the download folder or an
 * in-memory pushed record, keeping one Transfer per transfer ID in files_. Every public entry
 * point takes lock_ and holds it while calling back into the host. slotFor, failFile, flush,
 * completeFile and finishServerData expect the lock to be held already. A transfer begins with
 * packet 1, which carries the announcement; each later packet must come next in order, with the
 * same total, and may not go past the announced size. receivePushInfo can store dates for an ID
 * before its file data begins, and those dates survive the fresh start.
 */
#include "filetransfer/fileManager.h"

#include "filetransfer/DownloadFile.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>

namespace filetransfer {

// One transfer (the fileData of a download or a pushed record).
struct fileManager::Transfer {
    // False for pushed data, which collects in buffer and is never written to a file.
    bool isFileData = true;
    // A failed download stays in files_ with this flag set, so its later packets are answered as
    // failed rather than as unknown.
    bool failed = false;
    bool started = false;
    QString fileName;
    uint64_t fileSize = 0;
    uint64_t receivedSize = 0;
    // The number of the last accepted packet; the next packet must be exactly one more.
    uint32_t lastPacket = 0;
    uint32_t total = 0;
    // Bytes not yet written. A download flushes them once kWriteBufferSize is reached, while
    // pushed data keeps its whole record here.
    QByteArray buffer;
    std::unique_ptr<DownloadFile> file;
    uint64_t createDate = 0;  // seconds since 1601; 0 unknown
    uint64_t modifyDate = 0;
};

namespace {

// Counts one announcement packet plus the payload packets, rounding up. A size of 0 needs 1
// packet, a size of exactly kPayloadSize needs 2, and one byte more needs 3.
uint64_t expectedTotal(uint64_t size) { return (size + kPayloadSize - 1) / kPayloadSize + 1; }

// Seconds since 1601 to a timespec since 1970.
timespec unixTime(uint64_t secondsSince1601) {
    timespec ts{};
    constexpr uint64_t kEpochDelta = 11644473600ull;
    // A date at or before the Unix epoch becomes 0 rather than a negative time.
    ts.tv_sec = secondsSince1601 > kEpochDelta ? time_t(secondsSince1601 - kEpochDelta) : 0;
    return ts;
}

} // namespace

fileManager::fileManager(FileManagerHost& host) : host_(host) {}

fileManager::~fileManager() { cancelAll(); }

size_t fileManager::transferCount() const {
    std::lock_guard lock(lock_);
    return files_.size();
}

fileManager::Transfer* fileManager::slotFor(uint32_t id) {
    auto it = files_.find(id);
    if (it != files_.end()) return it->second.get();
    // Only a new ID counts against kMaxTransfers; an existing ID is returned even when the table
    // is full.
    if (files_.size() >= kMaxTransfers) return nullptr;
    return files_.emplace(id, std::make_unique<Transfer>()).first->second.get();
}

bool fileManager::cancel(uint32_t transferId) {
    std::lock_guard lock(lock_);
    auto it = files_.find(transferId);
    if (it == files_.end()) return false;
    // abort removes the partial file before the erase destroys the Transfer and its DownloadFile.
    if (it->second->file) it->second->file->abort();
    files_.erase(it);
    return true;
}

void fileManager::cancelAll() {
    std::lock_guard lock(lock_);
    for (auto& [id, t] : files_)
        if (t->file) t->file->abort();
    files_.clear();
}

void fileManager::failFile(uint32_t id, Transfer& t, const QString& reason) {
    host_.log(QStringLiteral("[File] download %1 failed: %2").arg(id).arg(reason));
    if (t.file) t.file->abort();
    t.file.reset();
    QByteArray().swap(t.buffer);  // freed at once
    // The entry is kept rather than erased, so later packets with this ID can be answered as
    // failed.
    t.failed = true;
    host_.downloadFailed(id, t.fileName, reason, false);
}

bool fileManager::flush(Transfer& t) {
    if (t.buffer.isEmpty()) return true;
    // Without an open file, or after a write error, the buffered bytes stay in place and the
    // caller fails the transfer.
    if (!t.file || !t.file->write(t.buffer.constData(), size_t(t.buffer.size()))) return false;
    t.buffer.clear();
    return true;
}

void fileManager::receivePushInfo(const DataPacket& packet) {
    std::lock_guard lock(lock_);
    // 44 bytes cover the two dates, which are read at offsets 28 to 43.
    if (packet.usedLength() < 44 || !packet.usedLengthValid()) {
        host_.log(QStringLiteral("[File] push info too short, dropped"));
        return;
    }
    Transfer* t = slotFor(packet.transferId());
    if (!t) {
        host_.log(QStringLiteral("[File] too many transfers, push info dropped"));
        return;
    }
    // Each date is two 32-bit words, high word first. Dividing by ten million turns the count into
    // whole seconds since 1601.
    const uint64_t creation = uint64_t(packet.u32(28)) << 32 | packet.u32(32);
    const uint64_t modification = uint64_t(packet.u32(36)) << 32 | packet.u32(40);
    t->createDate = creation / 10000000;
    t->modifyDate = modification / 10000000;
}

void fileManager::receiveFileData(const DataPacket& packet) {
    std::lock_guard lock(lock_);
    const uint32_t id = packet.transferId();
    const uint32_t number = packet.number();
    const uint32_t total = packet.total();
    Transfer* t = nullptr;

    if (number == 1) {
        t = slotFor(id);
        if (!t) {
            host_.log(QStringLiteral("[File] too many transfers, file %1 refused").arg(id));
            host_.downloadFailed(id, QString(), QStringLiteral("too many transfers"), false);
            return;
        }
        // A second packet 1 for a transfer in progress fails that transfer instead of restarting
        // it.
        if (t->started && !t->failed) {
            failFile(id, *t, QStringLiteral("transfer announced twice"));
            return;
        }
        // A fresh start (a failed transfer under the same ID is replaced).
        const uint64_t createDate = t->createDate, modifyDate = t->modifyDate;
        *t = Transfer();
        t->createDate = createDate;
        t->modifyDate = modifyDate;
        t->started = true;
        t->total = total;
        host_.log(QStringLiteral("[File] Start receiving file: ID:%1, total packet:%2").arg(id).arg(total));
        const auto announced = parseAnnouncement(packet, host_.isFile64());
        if (!announced) {
            failFile(id, *t, QStringLiteral("announcement unreadable"));
            return;
        }
        t->fileName = announced->name;
        t->fileSize = announced->size;
        QString why;
        if (!safeFileName(announced->name, &why)) {
            failFile(id, *t, QStringLiteral("name refused (%1)").arg(why));
            return;
        }
        // The packet count must match the announced size exactly, so an empty file must come with
        // a total of 1.
        if (total == 0 || expectedTotal(announced->size) != total) {
            failFile(id, *t, QStringLiteral("size %1 does not match %2 packets").arg(announced->size).arg(total));
            return;
        }
        t->file = std::make_unique<DownloadFile>();
        if (!t->file->open(host_.downloadFolder(), announced->name, &why)) {
            failFile(id, *t, why);
            return;
        }
        host_.log(QStringLiteral("[File] New download file: %1, size: %2, total packet: %3")
                      .arg(t->fileName)
                      .arg(t->fileSize)
                      .arg(total));
        t->lastPacket = 1;
        DownloadProgress p{id, t->fileName, 0, t->fileSize, 1, total};
        host_.downloadStarted(p);
    } else {
        auto it = files_.find(id);
        if (it == files_.end() || !it->second->started) {
            host_.log(QStringLiteral("[File] packet %1 of transfer %2 that is not in progress").arg(number).arg(id));
            host_.downloadFailed(id, QString(), QStringLiteral("no such transfer"), true);
            return;
        }
        t = it->second.get();
        if (t->failed) {
            host_.downloadFailed(id, t->fileName, QStringLiteral("transfer failed before"), true);
            return;
        }
        // Any gap, repeated packet or change of total fails the transfer. After that, each later
        // packet with this ID gets the "failed before" answer above.
        if (number != t->lastPacket + 1 || total != t->total) {
            host_.log(QStringLiteral("*** File receive error, expecting index :%1, actual index: %2, total: %3, "
                                     "timestamp: %4, size: %5")
                          .arg(t->lastPacket + 1)
                          .arg(number)
                          .arg(total)
                          .arg(id)
                          .arg(t->receivedSize));
            failFile(id, *t, QStringLiteral("packet out of order"));
            return;
        }
        if (!packet.usedLengthValid()) {
            failFile(id, *t, QStringLiteral("bad used length"));
            return;
        }
        const int n = packet.payloadUsed();
        // The check is against the room left in the announced size, so receivedSize never passes
        // fileSize and the subtraction cannot underflow.
        if (uint64_t(n) > t->fileSize - t->receivedSize) {
            failFile(id, *t, QStringLiteral("more data than announced"));
            return;
        }
        t->buffer.append(reinterpret_cast<const char*>(packet.payload()), n);
        t->receivedSize += uint64_t(n);
        t->lastPacket = number;
        // Bytes are written in batches of at least kWriteBufferSize; completeFile writes whatever
        // remains.
        if (size_t(t->buffer.size()) >= kWriteBufferSize && !flush(*t)) {
            failFile(id, *t, t->file ? t->file->error() : QStringLiteral("write error"));
            return;
        }
        // Progress is reported at packet 2 and at every 31st packet, but not at the last packet,
        // which completeFile reports instead.
        if (number != total && (number == 2 || number % 31 == 0))
            host_.downloadProgress({id, t->fileName, t->receivedSize, t->fileSize, number, total});
    }

    // The acknowledgement goes out before completion, so the last packet is acknowledged before
    // the done packet is sent.
    if (packet.flags() & kFlagAckRequested) {
        host_.sendPacket(acknowledgementOf(packet));
        host_.log(QStringLiteral("[File] Receive file ID:%1, packet:%2/%3").arg(id).arg(number).arg(total));
    }
    // This is also reached right after packet 1 when the total is 1, which is an empty file.
    if (t->lastPacket == t->total) completeFile(id, *t, packet);
}

void fileManager::completeFile(uint32_t id, Transfer& t, const DataPacket& last) {
    if (!flush(t)) {
        failFile(id, t, t.file ? t.file->error() : QStringLiteral("write error"));
        return;
    }
    // This catches a transfer whose packets all arrived but carried fewer bytes than announced.
    if (t.receivedSize != t.fileSize) {
        failFile(id, t, QStringLiteral("short file: %1 of %2 bytes").arg(t.receivedSize).arg(t.fileSize));
        return;
    }
    host_.downloadProgress({id, t.fileName, t.receivedSize, t.fileSize, t.total, t.total});
    // Copied out here because files_.erase below destroys t.
    const QString name = t.fileName;
    const uint64_t received = t.receivedSize;
    const uint64_t modifyDate = t.modifyDate;
    const QString path = t.file->commit();
    if (path.isEmpty()) {
        failFile(id, t, t.file->error());
        return;
    }
    if (modifyDate != 0) {
        // The modification date the streamer gave (this file system keeps no creation date).
        const timespec times[2] = {{0, UTIME_OMIT}, unixTime(modifyDate)};
        ::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, AT_SYMLINK_NOFOLLOW);
    }
    host_.log(QStringLiteral("[File] Receved file: %1, ID:%2, size:%3").arg(name).arg(id).arg(received));
    // The done packet is sent only after a successful commit.
    host_.sendPacket(transferDone(id, last.doneArgument()));
    files_.erase(id);
    host_.downloadFinished(id, name, path);
}

void fileManager::receiveServerData(const DataPacket& packet) {
    std::lock_guard lock(lock_);
    const uint32_t id = packet.transferId();
    const uint32_t number = packet.number();
    const uint32_t total = packet.total();
    const int type = packet.type();
    // Packet 0 is ignored and not acknowledged.
    if (number == 0) return;
    Transfer* t = nullptr;
    bool complete = false;
    if (number == 1) {
        // Any earlier entry under this ID is discarded before the new record starts, whether it
        // was a record or a file download, so old and new data never mix.
        files_.erase(id);
        const auto announced = parseAnnouncement(packet, false);
        // The second argument is false here, whereas downloads pass host_.isFile64().
        if (!announced || total == 0 || expectedTotal(announced->size) != total) {
            host_.log(QStringLiteral("[File] pushed data %1: unreadable announcement, dropped").arg(id));
            return;
        }
        // The size cap bounds memory use, since pushed data is buffered whole rather than written
        // out.
        if (announced->size > kMaxRecordSize) {
            host_.log(QStringLiteral("[File] pushed data %1: %2 bytes is over the limit, refused")
                          .arg(id)
                          .arg(announced->size));
            return;
        }
        t = slotFor(id);
        if (!t) return;
        t->isFileData = false;
        t->started = true;
        t->fileSize = announced->size;
        t->total = total;
        t->lastPacket = 1;
        // A total of 1 is an empty record, which is finished at once.
        complete = total == 1;
    } else {
        auto it = files_.find(id);
        // Packets for a file download or for an unknown ID get neither a log line nor an
        // acknowledgement.
        if (it == files_.end() || it->second->isFileData) return;  // dropped silently
        t = it->second.get();
        if (number != t->lastPacket + 1 || total != t->total || !packet.usedLengthValid() ||
            uint64_t(packet.payloadUsed()) > t->fileSize - t->receivedSize) {
            host_.log(QStringLiteral("[File] pushed data %1: packet %2 out of order or too long, dropped")
                          .arg(id)
                          .arg(number));
            // Unlike a failed download, a broken record is erased at once, so its later packets
            // are dropped silently.
            files_.erase(it);
            return;
        }
        t->buffer.append(reinterpret_cast<const char*>(packet.payload()), packet.payloadUsed());
        t->receivedSize += uint64_t(packet.payloadUsed());
        t->lastPacket = number;
        complete = number == total;
    }
    if (complete) {
        // The buffer is moved out before the erase destroys the Transfer that owns it.
        const QByteArray data = std::move(t->buffer);
        const bool whole = t->receivedSize == t->fileSize;
        files_.erase(id);
        if (whole)
            finishServerData(type, data);
        else
            host_.log(QStringLiteral("[File] pushed data %1 short, dropped").arg(id));
        // The done packet is sent whether the record arrived whole or short.
        host_.sendPacket(transferDone(id, packet.doneArgument()));
    }
    if (packet.flags() & kFlagAckRequested) host_.sendPacket(acknowledgementOf(packet));
}

void fileManager::finishServerData(int type, const QByteArray& data) {
    // type is the packet type of the final packet; any type not listed here is dropped without a
    // log line.
    switch (type) {
    case kTypeServerData2: {
        const PushedRecord record = parsePushedRecord(data);
        host_.log(QStringLiteral("[File] Receive auto push: %1, size: %2")
                      .arg(recordTypeName(record.type))
                      .arg(data.size()));
        host_.pushedRecord(record);
        break;
    }
    case kTypeServerData4: {
        // Text after the first NUL is ignored, and a body that is not a JSON object reaches the
        // host as an empty map with false.
        const QJsonDocument doc = QJsonDocument::fromJson(data.left(data.indexOf('\0') >= 0 ? data.indexOf('\0') : data.size()));
        host_.log(QStringLiteral("Receive command data, size: %1").arg(data.size()));
        host_.commandData(doc.isObject() ? doc.object().toVariantMap() : QVariantMap(), doc.isObject());
        break;
    }
    case kTypeServerData6: {
        if (data.isEmpty()) {
            host_.log(QStringLiteral("Receive cmpt data empty!"));
            return;
        }
        const QString text = clipboardText(data.constData(), size_t(data.size()));
        // Text can be empty here even when data is not, for example when data begins with a NUL.
        if (text.isEmpty()) {
            host_.log(QStringLiteral("Receive cmpt data error, size: %1").arg(data.size()));
            return;
        }
        host_.log(QStringLiteral("Receive cmpt data, size: %1").arg(text.size()));
        host_.cmptData(text);
        break;
    }
    default:
        break;
    }
}

} // namespace filetransfer
