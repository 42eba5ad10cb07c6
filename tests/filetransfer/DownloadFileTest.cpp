/*
 * Tests the download target. safeFileName must accept only a single path component of at most
 * NAME_MAX UTF-8 bytes with no control characters. numberedName must put a clash counter before
 * the last extension. A DownloadFile must keep its bytes in a partial file until commit, and only
 * then make them appear under the real name. The calls go open, write, commit; destroying an
 * uncommitted DownloadFile must leave nothing, and commit must take the next free numbered name
 * rather than replace any existing entry.
 */
#include "filetransfer/DownloadFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <climits>
#include <unistd.h>

using namespace filetransfer;

namespace {
// Returns a marker instead of empty bytes, so a missing file never compares equal to an expected
// empty content.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
// ASSERT_TRUE in a void helper returns only from the helper, so a failed open is reported while
// the calling test carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// The limit is counted in bytes, not characters: with NAME_MAX at 255, 128 copies of é are 128
// characters but 256 UTF-8 bytes, one over.
TEST(DownloadFile, SafeNamesAreBasenamesOnly) {
    const struct {
        QString name;
        bool ok;
    } cases[] = {
        {"report.pdf", true},
        {"résumé 😀.txt", true},
        {".hidden", true},
        {QString(NAME_MAX, 'a'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"../evil", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {QString("a") + QChar(0) + "b", false},
        {"line\nbreak", false},
        {"tab\t", false},
        {"del\x7f", false},
        {QStringLiteral("c1\u0085"), false},
        {QString(NAME_MAX + 1, 'a'), false},
        {QString(NAME_MAX / 2 + 1, QChar(0xE9)), false},  // fits in characters, not in bytes
        {QStringLiteral("bad\uFFFD"), false},
    };
    // Each case is checked two ways: a value comes back exactly when the name is accepted, and the
    // reason is filled exactly when it is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString why;
        EXPECT_EQ(safeFileName(c.name, &why).has_value(), c.ok);
        EXPECT_EQ(why.isEmpty(), c.ok);
    }
}

TEST(DownloadFile, NumberedNamesKeepTheExtensionAndFitNameMax) {
    EXPECT_EQ(numberedName("a.txt", 1), "a (1).txt");
    // Only the last dot starts the extension, so ".gz" stays at the end and ".tar" stays in the
    // stem.
    EXPECT_EQ(numberedName("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numberedName("README", 3), "README (3)");
    // A leading dot does not start an extension, so the counter goes at the end.
    EXPECT_EQ(numberedName(".bashrc", 1), ".bashrc (1)");
    // The name already uses every allowed byte, so adding " (12)" forces the stem to shrink while
    // the extension stays whole.
    const QString longName = QString(NAME_MAX - 4, 'x') + ".bin";
    const QString n = numberedName(longName, 12);
    EXPECT_LE(n.toUtf8().size(), NAME_MAX);
    EXPECT_TRUE(n.endsWith(" (12).bin"));
}

TEST(DownloadFile, LandsUnderItsNameOnlyWhenCommittedAndNeverReplacesAFile) {
    QTemporaryDir dir;
    // The folder does not exist yet, so open must create both levels.
    const QString folder = dir.filePath("Downloads/sub");  // made on demand
    {
        DownloadFile f;
        ASSERT_TRUE(f.open(folder, "a.txt", nullptr));
        ASSERT_TRUE(f.write("hello", 5));
        EXPECT_FALSE(QFile::exists(folder + "/a.txt"));  // only the partial file so far
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
        EXPECT_EQ(f.commit(), folder + "/a.txt");
    }
    EXPECT_EQ(readAll(folder + "/a.txt"), "hello");

    // A clash: the existing file and a symbolic link of the same names stay as they are.
    writeFile(dir.filePath("target"), "precious");
    // The link takes the name "a (1).txt"; the commit must count it as taken without writing
    // through it, so the target keeps its content and number 2 is used.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("target")).constData(),
                        QFile::encodeName(folder + "/a (1).txt").constData()),
              0);
    {
        DownloadFile f;
        ASSERT_TRUE(f.open(folder, "a.txt", nullptr));
        ASSERT_TRUE(f.write("second", 6));
        EXPECT_EQ(f.commit(), folder + "/a (2).txt");
    }
    EXPECT_EQ(readAll(folder + "/a.txt"), "hello");
    EXPECT_EQ(readAll(dir.filePath("target")), "precious");
    EXPECT_EQ(readAll(folder + "/a (2).txt"), "second");

    // Not committed: nothing stays behind.
    {
        DownloadFile f;
        ASSERT_TRUE(f.open(folder, "b.txt", nullptr));
        ASSERT_TRUE(f.write("x", 1));
    }
    // The three entries are a.txt, the link and "a (2).txt"; a leftover partial file for b.txt
    // would make it four.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 3);
    EXPECT_FALSE(QFile::exists(folder + "/b.txt"));
}

TEST(DownloadFile, RefusesUnsafeNamesAndAFolderItCannotMake) {
    QTemporaryDir dir;
    writeFile(dir.filePath("file"), "x");
    DownloadFile a;
    QString why;
    EXPECT_FALSE(a.open(dir.path(), "../escape", &why));
    DownloadFile b;
    // A regular file stands where a folder is needed, so the folder cannot be made; a reason must
    // be given and the file left as it was.
    EXPECT_FALSE(b.open(dir.filePath("file/below"), "a", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(readAll(dir.filePath("file")), "x");
}
