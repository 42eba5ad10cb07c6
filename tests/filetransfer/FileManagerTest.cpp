/*
 * Drives fileManager through a fake host, using packets built the way a streamer sends them. The
 * tests check the bytes that land on disk, the packets sent back and the host callbacks. FakeHost
 * stores every callback in public containers so a test can inspect them afterwards. File transfers
 * go in through receiveFileData and land in the host's download folder. Pushed records, command
 * data and prompt output go in through receiveServerData and come back only as callbacks.
 * Throughout, failures must be reported once, no partial file may stay behind, and the manager
 * must hold no transfer once one ends.
 */
#include "filetransfer/fileManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

using namespace filetransfer;

namespace {

class FakeHost : public FileManagerHost {
public:
    explicit FakeHost(const QString& folder) : folder_(folder) {}
    void sendPacket(const DataPacket& p) override { sent.push_back(p); }
    bool isFile64() const override { return file64; }
    QString downloadFolder() const override { return folder_; }
    void log(const QString& line) override { logLines << line; }
    void pushedRecord(const PushedRecord& r) override { records.push_back(r); }
    void commandData(const QVariantMap& o, bool valid) override { commands.push_back({o, valid}); }
    void cmptData(const QString& text) override { cmpt << text; }
    void downloadProgress(const DownloadProgress& p) override { progress.push_back(p); }
    void downloadFinished(uint32_t id, const QString& name, const QString& path) override {
        finished.push_back({id, name, path});
    }
    // repeated marks a failure already reported for the same transfer; failedFirst counts only the
    // first ones, so a test can check the user is told once while later packets are still refused.
    void downloadFailed(uint32_t id, const QString& name, const QString& reason, bool repeated) override {
        failed.push_back({id, name, reason});
        if (!repeated) ++failedFirst;
    }
    int failedFirst = 0;

    bool file64 = false;
    std::vector<DataPacket> sent;
    QStringList logLines;
    std::vector<PushedRecord> records;
    std::vector<std::pair<QVariantMap, bool>> commands;
    QStringList cmpt;
    std::vector<DownloadProgress> progress;
    struct Outcome {
        uint32_t id;
        QString name;
        QString detail;
    };
    std::vector<Outcome> finished, failed;

private:
    QString folder_;
};

// The packets of a pushed file or record as a streamer sends them.
std::vector<DataPacket> transfer(int type, uint32_t id, const QByteArray& name, const QByteArray& data,
                                 uint32_t ackEvery = 0) {
    // One packet for the name plus enough data packets for the size, rounded up: 70 full payloads
    // and 5 bytes give 71 data packets and a total of 72; empty data gives a total of 1.
    const uint32_t total = uint32_t((data.size() + kPayloadSize - 1) / kPayloadSize) + 1;
    std::vector<DataPacket> out;
    DataPacket first;
    first.setType(type);
    first.setTransferId(id);
    first.setTotal(total);
    first.setNumber(1);
    std::memcpy(first.payload(), name.constData(), size_t(name.size()));
    // The size goes right after the name and one terminating byte; the tests' put32(24 + 6) for
    // "f.bin" and put32(24 + 5) for "uuid" write to this same place.
    first.put32(24 + size_t(name.size()) + 1, uint32_t(data.size()));
    // The used length ends right after the four size bytes: 24, plus the name, plus 1, plus 4
    // gives name + 29.
    first.setUsedLength(uint16_t(name.size() + 29));
    first.seal();
    out.push_back(first);
    for (uint32_t n = 2; n <= total; ++n) {
        DataPacket p;
        p.setType(type);
        p.setTransferId(id);
        p.setTotal(total);
        p.setNumber(n);
        // Packet 2 is the first data packet, so packet n starts (n - 2) payloads into the data;
        // the last packet takes whatever remains.
        const int at = int(n - 2) * kPayloadSize;
        const int len = std::min<int>(kPayloadSize, int(data.size()) - at);
        std::memcpy(p.payload(), data.constData() + at, size_t(len));
        p.setUsedLength(uint16_t(len + kHeaderSize));
        // With ackEvery 10, packets 10, 20 and so on ask for an acknowledgement; 0 asks for none.
        if (ackEvery && n % ackEvery == 0) p.setFlags(kFlagAckRequested);
        // Only the last packet carries the done argument, and the done reply is expected to echo
        // it.
        p.setDoneArgument(uint16_t(n == total ? 0x55 : 0));
        p.seal();
        out.push_back(p);
    }
    return out;
}

// The bytes vary along the stream, so a packet written at the wrong offset changes the content and
// fails the comparison.
QByteArray pattern(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = char((i * 131) ^ (i >> 8));
    return b;
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Members are built in declaration order, so the path exists before host takes it and host before
// manager; the dl folder itself is never created here, so making it is left to the manager.
class FileManagerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder = dir.filePath("dl");
    FakeHost host{folder};
    fileManager manager{host};
};

} // namespace

TEST_F(FileManagerTest, AFileLandsWholeWithAcknowledgementsProgressAndTheDonePacket) {
    const QByteArray data = pattern(kPayloadSize * 70 + 5);
    for (const DataPacket& p : transfer(kTypeFileData, 42, "data.bin", data, 10)) manager.receiveFileData(p);

    ASSERT_EQ(host.finished.size(), 1u) << host.logLines.join('\n').toStdString();
    EXPECT_TRUE(host.failed.empty());
    QFile f(host.finished[0].detail);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), data);
    EXPECT_EQ(filesIn(folder), QStringList{"data.bin"});  // no partial file left

    // Packets 10, 20, ..., 70 asked for an acknowledgement; then the done packet.
    ASSERT_EQ(host.sent.size(), 8u);
    // Replies 0 to 6 are acknowledgements for packets 10 to 70; packet 72 is not a multiple of 10,
    // so the only other reply is the done packet.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(host.sent[i].type(), 2);
        EXPECT_EQ(host.sent[i].status(), kStatusAck);
        EXPECT_EQ(host.sent[i].number(), (i + 1) * 10);
        EXPECT_TRUE(host.sent[i].checksumOk());
    }
    EXPECT_EQ(host.sent[7].type(), kTypeFileData);
    EXPECT_EQ(host.sent[7].status(), kStatusDone);
    EXPECT_EQ(host.sent[7].transferId(), 42u);
    EXPECT_EQ(host.sent[7].doneArgument(), 0x55);
    // Progress at packets 2, 31, 62 and the last one.
    std::vector<uint32_t> at;
    // The expected points are fixed numbers: packets 2, 31 and 62, then the last packet, 72, where
    // the received count equals the full size.
    for (const auto& p : host.progress) at.push_back(p.packet);
    EXPECT_EQ(at, (std::vector<uint32_t>{2, 31, 62, 72}));
    EXPECT_EQ(host.progress.back().received, uint64_t(data.size()));
    // A count of zero means the finished transfer's state was released.
    EXPECT_EQ(manager.transferCount(), 0u);
}

TEST_F(FileManagerTest, AnEmptyFileCompletesAtItsFirstPacket) {
    // With no data the total is 1, so the first packet both opens and completes the file, and the
    // done packet is the only reply.
    for (const DataPacket& p : transfer(kTypeFileData, 1, "empty", {})) manager.receiveFileData(p);
    ASSERT_EQ(host.finished.size(), 1u);
    EXPECT_EQ(QFileInfo(folder + "/empty").size(), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].status(), kStatusDone);
}

TEST_F(FileManagerTest, OutOfOrderOrBrokenTransfersFailAtOnceAndLeaveNothing) {
    const QByteArray data = pattern(kPayloadSize * 5);
    // Each case gets a fresh host and manager on the same folder, so anything one case leaves
    // behind shows up as a failure in the next.
    auto broken = [&](const char* what, const std::function<void(std::vector<DataPacket>&)>& spoil) {
        SCOPED_TRACE(what);
        FakeHost h(folder);
        fileManager m(h);
        auto packets = transfer(kTypeFileData, 9, "f.bin", data);
        spoil(packets);
        for (const DataPacket& p : packets) m.receiveFileData(p);
        EXPECT_TRUE(h.finished.empty());
        EXPECT_EQ(h.failedFirst, 1);  // the user is told once
        EXPECT_TRUE(filesIn(folder).isEmpty()) << filesIn(folder).join(',').toStdString();
        for (const DataPacket& s : h.sent) EXPECT_NE(s.status(), kStatusDone);
        return h.failed.size();
    };
    // Packets 1, 2, 4, 5, 6: the error at 4, and 5 and 6 refused the same way.
    EXPECT_EQ(broken("gap", [](auto& p) { p.erase(p.begin() + 2); }), 3u);
    // Packet 2 is inserted again right after itself, so it arrives twice.
    broken("repeat", [](auto& p) { p.insert(p.begin() + 2, p[1]); });
    broken("short last packet", [](auto& p) {
        // One byte short in the last packet leaves the received total one below the announced size
        // when the transfer should end.
        p.back().setUsedLength(uint16_t(p.back().usedLength() - 1));
        p.back().seal();
    });
    broken("used length beyond the packet", [](auto& p) { p[2].setUsedLength(1461); });
    broken("size and packet count disagree", [](auto& p) {
        p[0].put32(24 + 6, 1);  // announces 1 byte in 6 packets
    });
    broken("more bytes than announced", [](auto& p) {
        // Four full payloads and one byte need exactly 5 data packets, so the count agrees; only
        // the full-length last packet makes the bytes exceed the size.
        p[0].put32(24 + 6, uint32_t(kPayloadSize * 4 + 1));  // 5 data packets are right for this size
        p.back().setUsedLength(kPacketSize);
    });
    // p[3] is data packet 4, whose total no longer matches the one the first packet gave.
    broken("total changes", [](auto& p) { p[3].setTotal(99); });
}

TEST_F(FileManagerTest, HostileNamesAreRefusedBeforeAnythingIsCreated) {
    // Covers parent steps, an absolute path, "..", an empty name, a control byte and a 300-byte
    // name longer than one path component may be.
    for (const QByteArray& name : {QByteArray("../../.bashrc"), QByteArray("/etc/passwd"), QByteArray(".."),
                                   QByteArray(""), QByteArray("a\x01"), QByteArray(300, 'n')}) {
        SCOPED_TRACE(name.toStdString());
        FakeHost h(folder);
        fileManager m(h);
        for (const DataPacket& p : transfer(kTypeFileData, 5, name, "payload")) m.receiveFileData(p);
        EXPECT_TRUE(h.finished.empty());
        EXPECT_FALSE(h.failed.empty());
        // The folder must not exist afterwards, so the name must be checked before the download
        // folder is made.
        EXPECT_FALSE(QFileInfo::exists(folder)) << "nothing created for a refused name";
    }
    // Confirms the "../../" name did not place a file in the temporary directory either.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(".bashrc")));
}

TEST_F(FileManagerTest, ACancelRemovesThePartialFileAndLaterPacketsChangeNothing) {
    const auto packets = transfer(kTypeFileData, 77, "big.bin", pattern(kPayloadSize * 10));
    // Packets 1 to 4 open the file and write three data packets, leaving exactly one partial file.
    for (int i = 0; i < 4; ++i) manager.receiveFileData(packets[size_t(i)]);
    EXPECT_EQ(filesIn(folder).size(), 1u);
    // Id 78 was never started, so cancel reports false and touches nothing.
    EXPECT_FALSE(manager.cancel(78));
    EXPECT_TRUE(manager.cancel(77));
    EXPECT_TRUE(filesIn(folder).isEmpty());
    EXPECT_TRUE(host.finished.empty());
}

TEST_F(FileManagerTest, PushedRecordsAreGatheredAndCappedAt32MiB) {
    QByteArray record(64, '\0');
    // The type field at 8 is set to the value the parser reads as a display list; the size field
    // at 16 is the JSON length, short enough here for one byte.
    record[8] = char(248);
    const QByteArray json = R"({"displays":[{"name":"Left","id":1},{"name":"Right","id":2}]})";
    record[16] = char(json.size());
    record += json;
    for (const DataPacket& p : transfer(kTypeServerData2, 3, "uuid", record, 2)) manager.receiveServerData(p);
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].kind, PushedRecord::DisplayList);
    EXPECT_EQ(host.records[0].json.value("displays").toList().size(), 2);
    ASSERT_GE(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].status(), kStatusDone);  // the done packet, then the acknowledgement

    // An announcement over 32 MiB is refused before any byte is gathered.
    DataPacket big = transfer(kTypeServerData2, 4, "uuid", {})[0];
    // One byte over the cap. The packet total is set to match, so only the size check can refuse
    // it, and no transfer state may be kept.
    const uint64_t size = kMaxRecordSize + 1;
    big.put32(24 + 5, uint32_t(size));
    big.setTotal(uint32_t((size + kPayloadSize - 1) / kPayloadSize + 1));
    manager.receiveServerData(big);
    EXPECT_EQ(manager.transferCount(), 0u);

    // Command data and command-prompt output.
    for (const DataPacket& p : transfer(kTypeServerData4, 5, "u", R"({"a":1})")) manager.receiveServerData(p);
    // The bytes end in the UTF-8 form of é, and cmptData must hand the text back decoded.
    for (const DataPacket& p : transfer(kTypeServerData6, 6, "u", "dir\xC3\xA9")) manager.receiveServerData(p);
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_TRUE(host.commands[0].second);
    EXPECT_EQ(host.commands[0].first.value("a").toInt(), 1);
    EXPECT_EQ(host.cmpt, QStringList{QStringLiteral("dir\u00e9")});
    // Nothing of the data reaches the log.
    EXPECT_FALSE(host.logLines.join('\n').contains("Left"));
    EXPECT_FALSE(host.logLines.join('\n').contains("dir"));
}
