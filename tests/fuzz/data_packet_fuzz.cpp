// The data channel's packet reader: the input is a run of 1460-byte packets
// (the last one zero-filled) as the streamer might send them, handed to the
// file receiver the way the reader thread dispatches them. Files land in a
// scratch folder that is emptied after each input.

#include "filetransfer/DataPacket.h"
#include "filetransfer/fileManager.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace filetransfer;

namespace {

class Host : public FileManagerHost {
public:
    explicit Host(QString folder) : folder_(std::move(folder)) {}
    void sendPacket(const DataPacket& p) override {
        if (p.usedLength() > kPacketSize) abort();  // what the client sends is always well-formed
    }
    bool isFile64() const override { return file64; }
    QString downloadFolder() const override { return folder_; }
    void log(const QString&) override {}
    void pushedRecord(const PushedRecord& r) override {
        if (r.kind == PushedRecord::Cursor && r.image.size() != qsizetype(r.size)) abort();
    }
    void commandData(const QVariantMap&, bool) override {}
    void cmptData(const QString&) override {}
    void downloadProgress(const DownloadProgress& p) override {
        if (p.received > p.size) abort();
    }
    void downloadFinished(uint32_t, const QString& name, const QString& path) override {
        // Only a plain name, inside the folder.
        if (name.contains('/') || !path.startsWith(folder_ + '/')) abort();
    }
    void downloadFailed(uint32_t, const QString&, const QString&, bool) override {}
    bool file64 = false;

private:
    QString folder_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir scratch;
    if (size < 1) return 0;
    const QString folder = scratch.filePath("dl");
    Host host(folder);
    host.file64 = data[0] & 1;
    ++data;
    --size;
    {
        fileManager manager(host);
        for (size_t at = 0; at < size; at += kPacketSize) {
            uint8_t bytes[kPacketSize] = {};
            memcpy(bytes, data + at, std::min<size_t>(kPacketSize, size - at));
            const auto packet = DataPacket::fromBytes(bytes, sizeof bytes);
            if (!packet) abort();
            (void)printNoticeName(*packet);
            (void)parseAnnouncement(*packet, host.file64);
            switch (packet->type()) {
            case kTypeServerData2:
            case kTypeServerData4:
            case kTypeServerData6: manager.receiveServerData(*packet); break;
            case kTypePushInfo: manager.receivePushInfo(*packet); break;
            case kTypeFileData:
            case kTypeFileData2:
                if (packet->status() != kStatusDone && packet->status() != kStatusAck) manager.receiveFileData(*packet);
                break;
            default:
                if (packet->type() == 100) manager.cancel(packet->transferId());
                break;
            }
        }
    }
    QDir(folder).removeRecursively();
    return 0;
}
