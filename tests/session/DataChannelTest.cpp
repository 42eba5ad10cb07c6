// The data channel's dispatch and its per-session state, on a connection
// that has no channels: the streamer's replies become notices of this
// connection only, a cancel from the command channel drops a download with
// its partial file, and the temporary folder is private to the session.

#include "session/veskData.h"

#include "session/SessionFakes.h"
#include "session/SessionNotifications.h"
#include "session/veskConnection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <sys/stat.h>

using namespace session;
using filetransfer::DataPacket;
using sessiontest::NotificationRecorder;

namespace {

// Builds a sealed packet with one-of-one numbering and a used length of 24, which is the length
// with no payload, as filePacket shows by adding 24 to the payload size.
DataPacket reply(int type, int16_t status, uint32_t id = 1) {
    DataPacket p;
    p.setType(type);
    p.setStatus(status);
    p.setTransferId(id);
    p.setTotal(1);
    p.setNumber(1);
    p.setUsedLength(24);
    p.seal();
    return p;
}

// The payload is copied into the packet's buffer, and the used length is the payload size plus 24.
DataPacket filePacket(uint32_t id, uint32_t total, uint32_t number, const QByteArray& payload) {
    DataPacket p;
    p.setType(filetransfer::kTypeFileData);
    p.setTransferId(id);
    p.setTotal(total);
    p.setNumber(number);
    std::memcpy(p.payload(), payload.constData(), size_t(payload.size()));
    p.setUsedLength(uint16_t(payload.size() + 24));
    p.seal();
    return p;
}

class DataChannelTest : public ::testing::Test {
protected:
    // The environment must point both folders at the temporary directories before
    // initWithConnection runs, so that the session's partial files and its temporary folder land
    // where the tests look.
    void SetUp() override {
        ASSERT_TRUE(downloads.isValid() && runtime.isValid());
        qputenv("XDG_DOWNLOAD_DIR", downloads.path().toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // A recognisable key is set before the session starts, so the folder test can check that
        // the key never appears in the folder's path.
        connection->conn_key = "secret-connection-key";
        data = veskData::initWithConnection(connection.get());
        ASSERT_TRUE(data);
    }
    // stop runs only if SetUp got as far as creating the session. The variables are unset so that
    // later tests start without them.
    void TearDown() override {
        if (data) data->stop();
        qunsetenv("XDG_DOWNLOAD_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    // Hidden and system entries are listed too, so a partial file is counted whatever its name.
    QStringList downloaded() const {
        return QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    QTemporaryDir downloads, runtime;
    // The session gets only the raw pointer. Because data is declared after connection, it is
    // destroyed first, and the pointer never outlives its target.
    std::shared_ptr<veskConnection> connection = std::make_shared<veskConnection>();
    std::unique_ptr<veskData> data;
};

} // namespace

TEST_F(DataChannelTest, RepliesBecomeNoticesOfThisConnection) {
    const QString empty = notify::DataChannelGetFileInfoEmpty, error = notify::DataChannelGetFileInfoError,
                  parseEnd = notify::ParseEnd, opDone = notify::DataChannelFileOperationDone,
                  dlError = notify::FileManagerDownloadError, pathError = notify::DataChannelPathChgError,
                  pathDone = notify::DataChannelPathChgDone, request = notify::DataChannelServerRequest;
    // Each case gives a packet type, its status and the names of the notices expected, in order.
    // An empty list means the packet must post nothing.
    const struct {
        int type;
        int16_t status;
        std::vector<QString> posted;
    } cases[] = {
        {-110, -2, {empty, parseEnd}},  // 0x92 empty data: then the listing's end
        {-110, -5, {error}},
        {-110, -4, {}},  // -4 is an error only for file operations
        {-108, -4, {dlError}},
        {-108, -5, {opDone}},
        {-107, -5, {pathError}},
        {-107, -1, {pathDone}},
        {-107, 0, {}},
        {0, 0, {request}},
        {-128, -1, {}},  // a done packet of the streamer's
        {-111, 0, {}},
        {42, 0, {}},
    };
    // Each case gets a fresh recorder, so its entries come from that single dispatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(QString("type %1 status %2").arg(c.type).arg(c.status).toStdString());
        NotificationRecorder recorder({empty, error, parseEnd, opDone, dlError, pathError, pathDone, request});
        // Transfer id 77 is used so that the type 0 case can check it comes back as
        // kDataTimestamp.
        data->dispatch(reply(c.type, c.status, 77));
        const auto entries = recorder.entries();
        ASSERT_EQ(entries.size(), c.posted.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.posted[i]);
            EXPECT_EQ(entries[i].object, connection.get()) << "every notice names its connection";
        }
        // The listing's end notice, which is second after the empty-data notice, must say
        // kIsEmpty.
        if (c.posted == std::vector<QString>{empty, parseEnd})
            EXPECT_TRUE(entries[1].userInfo.value(notify::kIsEmpty).toBool());
        if (c.type == 0) EXPECT_EQ(entries[0].userInfo.value(notify::kDataTimestamp).toUInt(), 77u);
    }
    // An upload acknowledgement only counts.
    data->dispatch(reply(-128, 4));
    // Two acknowledgements with status 4, one of type -128 and one of type -127, bring ackCount to
    // 2.
    data->dispatch(reply(-127, 4));
    EXPECT_EQ(data->ackCount(), 2);
    EXPECT_FALSE(connection->streamError()) << "nothing was sent";
}

TEST_F(DataChannelTest, TheStreamersCancelDropsItsDownloadAndPartialFile) {
    const QString dlError = notify::FileManagerDownloadError;
    NotificationRecorder recorder({dlError});
    // The first packet holds the name, its NUL, then four size bytes. 4096 bytes split as 1436 +
    // 1436 + 1224, which is why the total is 4: this packet and three data packets.
    QByteArray first = QByteArray("big.bin") + '\0';
    first.append(QByteArray("\x00\x10\x00\x00", 4));  // 4096 bytes: 3 data packets
    data->dispatch(filePacket(500, 4, 1, first));
    data->dispatch(filePacket(500, 4, 2, QByteArray(1436, 'a')));
    ASSERT_EQ(downloaded().size(), 1);  // the partial file

    // A cancel of another connection, or of another transfer, changes nothing.
    veskConnection other;
    // The first cancel names the right transfer but another connection. The second names this
    // connection but transfer 501. Neither may touch the download.
    platform::NotificationCenter::shared().post(notify::CommandChannelFileCancel, &other, {{notify::kTimestamp, 500u}});
    platform::NotificationCenter::shared().post(notify::CommandChannelFileCancel, connection.get(),
                                                {{notify::kTimestamp, 501u}});
    EXPECT_EQ(downloaded().size(), 1);

    // Only the matching connection and transfer id, 500, removes the download and its partial
    // file.
    platform::NotificationCenter::shared().post(notify::CommandChannelFileCancel, connection.get(),
                                                {{notify::kTimestamp, 500u}});
    EXPECT_TRUE(downloaded().isEmpty());
    // Its later packets are refused and create nothing.
    data->dispatch(filePacket(500, 4, 3, QByteArray(1436, 'b')));
    EXPECT_TRUE(downloaded().isEmpty());
    // Across the cancel and the refused packet, exactly one download error notice is posted.
    EXPECT_EQ(recorder.count(dlError), 1u);
}

TEST_F(DataChannelTest, TheTemporaryFolderIsPrivateToTheSessionAndGoesWithIt) {
    // The folder must sit in the runtime directory with mode 0700, and a second call must return
    // the same path.
    const QString folder = data->getDataChannelTempDirectory();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.startsWith(runtime.path() + "/")) << folder.toStdString();
    EXPECT_FALSE(folder.contains("secret-connection-key")) << "named by a digest, not by the key";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(data->getDataChannelTempDirectory(), folder);

    // Another session of the same key gets a folder of its own.
    auto second = veskData::initWithConnection(connection.get());
    const QString other = second->getDataChannelTempDirectory();
    EXPECT_NE(other, folder);
    second->stop();
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(folder));
    data->stop();
    EXPECT_FALSE(QFileInfo::exists(folder));
}
