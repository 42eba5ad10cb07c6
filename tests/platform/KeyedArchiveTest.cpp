/*
 * Tests for KeyedArchive's file handling. A written file gets mode 0600 and leaves no temporary
 * beside it, and a missing file reads as Missing rather than as an error. A file that read refuses
 * is renamed aside with its bytes intact, so a later write can take its place. Each test uses its
 * own fresh directory from testsupport, so files from one case never affect another.
 */
#include "platform/KeyedArchive.h"

#include "support/TestSupport.h"

#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

using platform::ArchiveReadResult;
using platform::KeyedArchive;

namespace {
QCborValue sample() {
    QCborMap m;
    m.insert(QStringLiteral("name"), QStringLiteral("office"));
    m.insert(QStringLiteral("port"), 6783);
    return QCborArray{m, m};
}

QStringList asideFiles(const QString& dir) {
    return QDir(dir).entryList({"*.bad-*"}, QDir::Files);
}
} // namespace

TEST(KeyedArchive, RoundTripIsPrivateAndAtomic) {
    const QString dir = testsupport::freshDir("archive");
    const QString path = dir + "/vesk.dat";
    ASSERT_TRUE(KeyedArchive::write(path, "records", sample()));
    struct stat st {};
    ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ArchiveReadResult r = KeyedArchive::read(path, "records");
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(r.root, sample());
    // The directory must hold only vesk.dat afterwards, so whatever the write used before the
    // final file is gone.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"vesk.dat"}) << "no temporary left";
}

TEST(KeyedArchive, MissingFileIsNotAnError) {
    ArchiveReadResult r = KeyedArchive::read(testsupport::freshDir() + "/none.dat", "records");
    EXPECT_EQ(r.status, ArchiveReadResult::Status::Missing);
}

TEST(KeyedArchive, UnreadableFilesAreMovedAsideNeverDeleted) {
    const QByteArray good = KeyedArchive::encode("records", sample());
    QCborMap newer;
    // newer has the format, kind and root entries with version 99, so the version is what makes it
    // unreadable.
    newer.insert(QStringLiteral("format"), QStringLiteral("fielddesk-archive"));
    newer.insert(QStringLiteral("kind"), QStringLiteral("records"));
    newer.insert(QStringLiteral("version"), 99);
    newer.insert(QStringLiteral("root"), sample());

    struct Case {
        const char* what;
        QByteArray bytes;
        QString kind;
    } cases[] = {
        {"truncated", good.left(good.size() / 2), "records"},
        {"garbage", QByteArray("\xff\x00\x13garbage", 10), "records"},
        {"empty", QByteArray(), "records"},
        {"other kind", good, "preferences"},
        {"newer version", newer.toCborValue().toCbor(), "records"},
        {"not a map", QCborValue(42).toCbor(), "records"},
        // A length prefix that claims far more than the file holds.
        {"huge declared length", QByteArray("\xbf\x64root\x5b\x7f\xff\xff\xff\xff\xff\xff\xff", 16), "records"},
    };
    // Every case, including the good bytes read under the kind "preferences", must come back
    // Refused with a non-empty error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dir = testsupport::freshDir("bad");
        const QString path = dir + "/vesk.dat";
        ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
        ArchiveReadResult r = KeyedArchive::read(path, c.kind);
        EXPECT_EQ(r.status, ArchiveReadResult::Status::Refused);
        EXPECT_FALSE(r.error.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path));
        // asideFiles matches names containing ".bad-", so exactly one moved-aside file must exist,
        // and r.movedAside names it.
        ASSERT_EQ(asideFiles(dir).size(), 1);
        EXPECT_EQ(testsupport::readFile(r.movedAside), c.bytes) << "the user's bytes are kept";
        // A fresh save then works where the bad file was.
        ASSERT_TRUE(KeyedArchive::write(path, "records", sample()));
        EXPECT_TRUE(KeyedArchive::read(path, "records").ok());
    }
}
