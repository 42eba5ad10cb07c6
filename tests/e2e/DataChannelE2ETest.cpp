// The data channel against fielddesk-test-streamer on loopback, over direct
// sockets and over the single-stream multiplexer (LAN TLS): files the
// streamer pushes land whole in the download folder (or are refused), pushed
// records reach the window, and the client's clipboard text reaches the
// streamer.

#include "e2e/SessionE2E.h"
#include "session/RelayProxySource.h"
#include "session/veskCloudLiteConnection.h"
#include "support/peers/RelayPkiTest.h"
#include "transport/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace session;
using namespace sessiontest;
using e2e::StreamerProcess;
using testsupport::waitUntil;

namespace {

constexpr int kWidth = e2e::kWidth;
constexpr int kHeight = e2e::kHeight;

// A window that keeps what the data channel delivers.
class DataWindow : public RecordingWindow {
public:
    void updateDisplayList(const QVariantList& list) override { displays.push_back(list); }
    void updateTerminalSessions(const QVariantList& list) override { sessions.push_back(list); }
    void remotePrint(int count) override { prints.push_back(count); }
    void setDataToPasteboard(const QString& text) override { clipboard << text; }
    void downloadFinished(uint32_t, const QString& name, const QString& path) override { finished << name + "=" + path; }
    void downloadFailed(uint32_t, const QString& name, const QString& reason) override { failed << name + ": " + reason; }
    void uploadProgress(uint32_t, const QString&, quint64 sent, quint64) override { uploadSent.push_back(sent); }
    void uploadFinished(uint32_t, const QString& name, bool done) override { uploads << name + (done ? " done" : " stopped"); }

    std::vector<QVariantList> displays, sessions;
    std::vector<int> prints;
    QStringList clipboard, finished, failed, uploads;
    std::vector<quint64> uploadSent;
};

class FixedProxy : public RelayProxySource {
public:
    // A default RelayProxy for every call, so the multiplexed session runs without a proxy.
    RelayProxy autoProxy() override { return {}; }
};

// Deterministic pseudo-random bytes: the seed is scrambled by multiplying it with 2654435761, then
// each step of a 32-bit linear congruential generator gives one byte from its top 8 bits.
// Arithmetic wraps mod 2^32, and n = 0 gives an empty array.
QByteArray pattern(int n, int seed) {
    QByteArray b(n, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 24);
    }
    return b;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A missing file reads as "<missing>", so a comparison fails with a visible value instead of
    // matching empty content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The bytes of the client's text transfers of one packet type, by transfer,
// as the streamer recorded them (payloads of packets 2..total joined).
std::map<double, QByteArray> textTransfers(const StreamerProcess& streamer, int type) {
    std::map<double, QByteArray> out;
    for (const QJsonObject& d : streamer.records("data")) {
        // Packet 1 and other packet types are skipped. Each remaining payload loses its first 24
        // bytes, and the rest is appended under its transfer id, in the order the streamer
        // recorded it.
        if (d.value("packetType").toInt() != type || d.value("number").toInt() < 2) continue;
        out[d.value("transfer").toDouble()] += QByteArray::fromHex(d.value("hex").toString().toLatin1()).mid(24);
    }
    return out;
}

// What the streamer pushes in both transports' sessions.
QStringList pushArgs(const QString& source) {
    // Small.bin is pushed three times: plainly, as "../escape.bin" and as "/etc/evil". Big.bin and
    // a clash.txt whose name already exists in the downloads folder follow. Then come clipboard
    // text with characters outside the BMP, a two-entry display list, a session list and a print
    // notice.
    return {"--push", "100:file:" + source + "/small.bin",
            "--push", "150:file:" + source + "/big.bin",
            "--push", "200:file:" + source + "/small.bin:../escape.bin",
            "--push", "250:file:" + source + "/small.bin:/etc/evil",
            "--push", "300:file:" + source + "/clash.txt",
            "--push", QString::fromUtf8("350:clipboard:caf\u00e9 \U0001F600 \U0001D11E end"),
            "--push", R"(400:displays:{"displays":[{"name":"Left","id":1,"active":true},{"name":"Right","id":2,"active":false}]})",
            "--push", R"(450:sessions:{"sessions":[{"name":"Console","id":1,"checked":true}]})",
            "--push", "500:print:report.pdf"};
}

class DataChannelFixture {
protected:
    void prepareFolders() {
        // Called under ASSERT_NO_FATAL_FAILURE, so a failed ASSERT here also stops the test.
        ASSERT_TRUE(source.isValid());
        ASSERT_TRUE(downloads.isValid());
        // 4113 and 3145733 bytes with different seeds, so small.bin and big.bin can never match
        // each other.
        small = pattern(4 * 1024 + 17, 1);
        big = pattern(3 * 1024 * 1024 + 5, 2);
        for (const auto& [name, bytes] : {std::pair<QString, QByteArray>{"small.bin", small},
                                          {"big.bin", big}, {"clash.txt", QByteArray("from the streamer")}}) {
            QFile f(source.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // Clash.txt already exists in the downloads folder with other content, so the pushed
        // clash.txt must not overwrite it.
        QFile existing(downloads.filePath("clash.txt"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("precious");
        existing.close();
        // Set before the connection starts; the downloads are looked for in this temporary folder.
        qputenv("XDG_DOWNLOAD_DIR", downloads.path().toUtf8());
    }

    void expectEverythingLanded(DataWindow& window, const StreamerProcess& streamer) {
        // Three finished downloads (small.bin, big.bin and the renamed clash) plus the print
        // notice. The two hostile names are expected in `failed` instead.
        ASSERT_TRUE(waitUntil([&] { return window.finished.size() >= 3 && window.prints.size() >= 1; }, 30000))
            << streamer.log().toStdString() << "\nfinished: " << window.finished.join('\n').toStdString()
            << "\nfailed: " << window.failed.join('\n').toStdString();
        // Whole and byte-identical; the clash got a name of its own.
        EXPECT_EQ(readAll(downloads.filePath("small.bin")), small);
        EXPECT_EQ(readAll(downloads.filePath("big.bin")), big);
        EXPECT_EQ(readAll(downloads.filePath("clash.txt")), QByteArray("precious"));
        EXPECT_EQ(readAll(downloads.filePath("clash (1).txt")), QByteArray("from the streamer"));
        // The hostile names were refused and nothing else was written anywhere.
        EXPECT_EQ(window.failed.size(), 2) << window.failed.join('\n').toStdString();
        // Hidden and system entries are listed too, so any stray file in the folder breaks the
        // comparison; the list is sorted by name.
        EXPECT_EQ(QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
                  (QStringList{"big.bin", "clash (1).txt", "clash.txt", "small.bin"}));
        // Resolves to a file beside the downloads folder, where the "../" name would have escaped
        // to.
        EXPECT_FALSE(QFile::exists(QDir(downloads.path()).absoluteFilePath("../escape.bin")));

        ASSERT_EQ(window.clipboard.size(), 1);
        EXPECT_EQ(window.clipboard[0], QString::fromUtf8("caf\u00e9 \U0001F600 \U0001D11E end"));
        ASSERT_EQ(window.displays.size(), 1u);
        ASSERT_EQ(window.displays[0].size(), 2);
        EXPECT_EQ(window.displays[0][1].toMap().value("name").toString(), QString("Right"));
        ASSERT_EQ(window.sessions.size(), 1u);
        EXPECT_EQ(window.prints, std::vector<int>{1});

        // The streamer saw a done packet for each file that landed (and for
        // each record), and acknowledgements where it asked for them.
        ASSERT_TRUE(streamer.waitForRecords(
            [](const std::vector<QJsonObject>& rs) {
                int done = 0;
                for (const auto& r : rs)
                    if (r.value("event") == "data" && r.value("packetType").toInt() == -128 && r.value("status").toInt() == -1)
                        ++done;
                // Counts packets of type -128 with status -1 and needs at least six of them.
                return done >= 6;
            },
            10000));
        int acks = 0;
        for (const QJsonObject& d : streamer.records("data")) {
            // Every data packet the streamer recorded must carry a correct checksum.
            EXPECT_TRUE(d.value("checksumOk").toBool());
            if (d.value("packetType").toInt() == 2 && d.value("status").toInt() == 4) ++acks;
        }
        // big.bin has 2192 data packets: the streamer asks at every 127th.
        EXPECT_EQ(acks, int((big.size() + 1435) / 1436) / 127);
    }

    // The client's clipboard reaches the streamer as one text transfer.
    // Only when the clipboard was granted (the direct connection does not offer it).
    template <class Connection>
    void expectClipboardReachesTheStreamer(Connection& connection, const StreamerProcess& streamer, bool granted) {
        const QString text = QString::fromUtf8("\U0001F600 from the client");
        // The fixture passes granted = false for the direct connection and true for the
        // multiplexed one.
        EXPECT_EQ(connection.features().enableClipboard != 0, granted);
        connection.sendClipboardString(text);
        if (!granted) {
            // An always-false predicate makes this a 500 ms pause, giving any transfer time to
            // show up before checking that none did.
            waitUntil([] { return false; }, 500);
            EXPECT_TRUE(textTransfers(streamer, 3).empty());
            return;
        }
        ASSERT_TRUE(waitUntil([&] { return !textTransfers(streamer, 3).empty(); }, 10000)) << streamer.log().toStdString();
        // begin() is the lowest transfer id; only one clipboard transfer is expected.
        const QByteArray record = textTransfers(streamer, 3).begin()->second;
        ASSERT_GE(record.size(), 136);
        // The text starts 136 bytes into the record and must end with a NUL: 4 bytes for the emoji
        // plus 16 for " from the client", then the terminator, 21 bytes in all.
        EXPECT_EQ(record.mid(136, text.toUtf8().size() + 1), text.toUtf8() + '\0');
        EXPECT_EQ(uint8_t(record[8]), 253);
    }

    // A file the user sends arrives whole: the streamer recorded the push
    // information, the announcement and every data packet in order.
    template <class Connection>
    void expectUploadArrives(Connection& connection, DataWindow& window, const StreamerProcess& streamer) {
        // 300 full 1436-byte packets plus an 11-byte remainder make 301 data packets. With the
        // name packet numbered 1, the last one is number 302.
        const QByteArray bytes = pattern(1436 * 300 + 11, 3);
        const QString path = source.filePath("upload me.bin");
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        const uint32_t id = connection.uploadFile(path);
        // An id of 0 means the upload was not started.
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(waitUntil([&] { return !window.uploads.isEmpty(); }, 30000));
        EXPECT_EQ(window.uploads, QStringList{"upload me.bin done"});
        // The last progress report must equal the whole file size.
        EXPECT_EQ(window.uploadSent.back(), quint64(bytes.size()));
        const double transfer = double(id);
        ASSERT_TRUE(streamer.waitForRecords(
            [&](const std::vector<QJsonObject>& rs) {
                for (const auto& r : rs)
                    if (r.value("event") == "data" && r.value("transfer").toDouble() == transfer &&
                        r.value("number").toInt() == 302)
                        return true;
                return false;
            },
            20000));
        QByteArray got;
        int expected = 1;
        bool request = false, info = false;
        for (const QJsonObject& d : streamer.records("data")) {
            // Records of other transfers (the pushes and the clipboard) are skipped.
            if (d.value("transfer").toDouble() != transfer) continue;
            const QByteArray hex = QByteArray::fromHex(d.value("hex").toString().toLatin1());
            EXPECT_TRUE(d.value("checksumOk").toBool());
            switch (d.value("packetType").toInt()) {
            // The file name starts 40 bytes into the request packet.
            case 20: request = hex.mid(40).startsWith("upload me.bin"); break;
            case 22: info = true; break;
            case -128:
                // Data packets must be numbered 1, 2, 3 and so on, with no gap or reordering.
                EXPECT_EQ(d.value("number").toInt(), expected++);
                if (d.value("number").toInt() == 1)
                    EXPECT_TRUE(hex.mid(24).startsWith(QByteArray("upload me.bin") + '\0'));
                else
                    got += hex.mid(24);
                break;
            default: break;
            }
        }
        EXPECT_TRUE(request);
        EXPECT_TRUE(info);
        EXPECT_EQ(got, bytes);
    }

    // Both temporary folders are removed when the fixture is destroyed.
    QTemporaryDir source, downloads;
    QByteArray small, big;
};

// Plain sockets with no TLS; the clipboard is not offered on this connection.
class DirectDataChannelE2E : public e2e::SessionE2E<veskConnection>, public DataChannelFixture {};

// RelayPkiTest supplies the streamer certificate that the TLS streamer below is started with.
class MuxDataChannelE2E : public e2e::SessionE2E<veskCloudLiteConnection, testpeers::RelayPkiTest>,
                          public DataChannelFixture {
protected:
    void prepare(veskCloudLiteConnection& c) override { c.setProxySource(&proxy); }
    FixedProxy proxy;
};

} // namespace

TEST_F(DirectDataChannelE2E, PushedFilesRecordsAndNoticesLandSafely) {
    ASSERT_NO_FATAL_FAILURE(prepareFolders());
    DataWindow dataWindow;
    QString error;
    auto streamer = StreamerProcess::start(QStringList{"--size", QString("%1x%2").arg(kWidth).arg(kHeight)} +
                                               pushArgs(source.path()),
                                           &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    connection = newConnection();
    connection->setSessionWindowDelegate(&dataWindow, "e2e-key");
    const ConnectionRecord r = recordFor(streamer->port(), transport::hashPassword("fielddesk"));
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    expectEverythingLanded(dataWindow, *streamer);
    expectClipboardReachesTheStreamer(*connection, *streamer, false);
    expectUploadArrives(*connection, dataWindow, *streamer);
    connection->stop(0);
}

TEST_F(MuxDataChannelE2E, PushedFilesRecordsAndNoticesLandSafely) {
    ASSERT_NO_FATAL_FAILURE(prepareFolders());
    DataWindow dataWindow;
    QString error;
    auto streamer = StreamerProcess::start(
        QStringList{"--size", QString("%1x%2").arg(kWidth).arg(kHeight), "--tls", "--cert", streamerCert_.cert, "--key",
                    streamerCert_.key} +
            pushArgs(source.path()),
        &error);
    ASSERT_TRUE(streamer) << error.toStdString();
    connection = newConnection();
    connection->setSessionWindowDelegate(&dataWindow, "e2e-key");
    ConnectionRecord r = recordFor(streamer->port(), transport::hashPassword("fielddesk"));
    // The same capability, resolution and uid form as the cloud test's lanRecord, so the
    // connection picks LAN TLS, checked below.
    r.capability = 1;
    r.resolution = 2;
    r.setUid(QByteArray::fromHex("20000000000000000000000000000002"));
    ASSERT_TRUE(connection->start(&r));
    ASSERT_TRUE(waitRunning([&] { return streamer->log(); }));
    EXPECT_EQ(connection->transport(), veskCloudLiteConnection::Transport::LanTls);
    expectEverythingLanded(dataWindow, *streamer);
    // Unlike the direct case, the clipboard is granted here and must reach the streamer.
    expectClipboardReachesTheStreamer(*connection, *streamer, true);
    expectUploadArrives(*connection, dataWindow, *streamer);
    connection->stop(0);
}
