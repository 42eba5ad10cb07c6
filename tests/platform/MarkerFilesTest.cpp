/*
 * Checks when a marker file counts, by creating files in the real markers folder() with chosen
 * modes and asking platform::markers. A marker counts only when it is a plain name, not a symlink,
 * not writable by group or others, and sits in a folder that others cannot write to. read()
 * returns the content only when it is under a size limit.
 */
#include "platform/MarkerFiles.h"

#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString markerPath(const QString& name) { return platform::markers::folder() + "/" + name; }

// ASSERT_ in a void helper returns only from the helper, so the calling test keeps running after a
// failure here. chmod sets the exact mode whatever the umask gave the new file.
void makeMarker(const QString& name, const QByteArray& content, mode_t mode) {
    ASSERT_TRUE(testsupport::writeFile(markerPath(name), content));
    ASSERT_EQ(::chmod(markerPath(name).toUtf8().constData(), mode), 0);
}
} // namespace

TEST(MarkerFiles, CountOnlyWhenOwnedAndNotWritableByOthers) {
    makeMarker("com.quenlo.debug", "", 0644);
    EXPECT_TRUE(platform::markers::exists("com.quenlo.debug"));

    makeMarker("open-to-all", "", 0666);
    EXPECT_FALSE(platform::markers::exists("open-to-all"));

    makeMarker("group-writable", "", 0664);
    EXPECT_FALSE(platform::markers::exists("group-writable"));

    EXPECT_FALSE(platform::markers::exists("absent"));
    // The path resolves to the marker that counted above, but it is still refused because it is
    // not a bare name.
    EXPECT_FALSE(platform::markers::exists("../markers/com.quenlo.debug")) << "names only, no paths";
}

TEST(MarkerFiles, SymlinksAndOversizedContentAreRefused) {
    makeMarker("target", "300", 0600);
    ASSERT_EQ(::symlink(markerPath("target").toUtf8().constData(),
                        markerPath("link").toUtf8().constData()), 0);
    EXPECT_FALSE(platform::markers::exists("link"));

    auto content = platform::markers::read("target");
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, QByteArray("300"));

    // The 3-byte file above is read, and 10000 bytes are refused.
    makeMarker("big", QByteArray(10000, 'x'), 0600);
    EXPECT_FALSE(platform::markers::read("big").has_value());
}

TEST(MarkerFiles, FolderWritableByOthersIsIgnored) {
    const QByteArray dir = platform::markers::folder().toUtf8();
    makeMarker("com.quenlo.debug", "", 0600);
    // The same 0600 marker stops counting when only the folder's mode changes. Restoring 0700
    // brings it back and leaves the folder usable afterwards.
    ASSERT_EQ(::chmod(dir.constData(), 0777), 0);
    EXPECT_FALSE(platform::markers::exists("com.quenlo.debug"));
    ASSERT_EQ(::chmod(dir.constData(), 0700), 0);
    EXPECT_TRUE(platform::markers::exists("com.quenlo.debug"));
}
