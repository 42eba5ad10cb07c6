/*
 * Checks SystemInfo's parsers on fixed inputs: the version from os-release text with the kernel
 * release as fallback, the packed version number, the OS name, the machine model from a DMI-style
 * folder, and bounded file reads. These functions take text or a folder path, so each case is fed
 * directly without touching the real system. Only the last test calls the live operations, and it
 * checks that they agree with one another.
 */
#include "diagnostics/SystemInfo.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>

using diagnostics::SystemInfo;
using testsupport::freshDir;
using testsupport::writeFile;

namespace {

TEST(SystemInfo, VersionFromOsReleaseAndKernel) {
    const struct {
        const char* name;
        const char* osRelease;
        const char* kernel;
        const char* text; // nullptr: no version
        std::uint32_t number;
    } cases[] = {
        {"three parts", "NAME=X\nVERSION_ID=10.13.6\n", "6.1.0", "10.13.6", 0xA0D06},
        {"quoted, leading zero", "VERSION_ID=\"22.04\"\n", "6.1.0", "22.4.0", 0x160400},
        {"single quotes", "VERSION_ID='12'", "", "12.0.0", 0xC0000},
        {"major only", "ID=debian\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "", "12.0.0", 0xC0000},
        {"10.8 boundary", "VERSION_ID=10.8", "", "10.8.0", 0x000A0800},
        {"extra parts ignored", "VERSION_ID=1.2.3.4", "", "1.2.3", 0x10203},
        {"suffix ignored", "VERSION_ID=3.18.4_alpha", "", "3.18.4", 0x31204},
        {"trailing dot", "VERSION_ID=7.", "", "7.0.0", 0x70000},
        {"last assignment wins", "VERSION_ID=1\nVERSION_ID=2\n", "", "2.0.0", 0x20000},
        {"CRLF lines", "NAME=x\r\nVERSION_ID=\"9.3\"\r\n", "", "9.3.0", 0x90300},
        {"no VERSION_ID: kernel", "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "6.7.4-arch1-1", "6.7.4", 0x60704},
        {"word VERSION_ID: kernel", "VERSION_ID=rolling\n", "5.15.0-91-generic", "5.15.0", 0x50F00},
        {"missing file, no kernel", "", "", nullptr, 0},
        {"garbage everywhere", "\x01\x02VERSION_ID\xff==..\n", "abc", nullptr, 0},
        {"negative", "VERSION_ID=-1", "x", nullptr, 0},
        {"too many digits", "VERSION_ID=12345678901", "", nullptr, 0},
        {"big minor saturates", "VERSION_ID=300.256.0", "", "300.256.0", (300u << 16) + 255 * 256 + 255},
        {"big patch saturates", "VERSION_ID=300.2.1000", "", "300.2.1000", (300u << 16) + 2 * 256 + 255},
        {"huge major saturates", "VERSION_ID=70000.1.1", "", "70000.1.1", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // VERSION_ID wins when it starts with a number, and the last assignment counts. Quotes,
        // CR, extra components and suffixes are dropped, and missing parts become 0. The kernel
        // release is used only when VERSION_ID is absent or a word. Negative values and overlong
        // digit runs give no version at all.
        const auto v = SystemInfo::versionFrom(QByteArray(c.osRelease), QByteArray(c.kernel));
        if (!c.text) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->patch), QString(c.text));
        // Each part is packed into its own field of the number; a part that does not fit
        // saturates. For example, 300.256.0 packs as (300 << 16) + 255 * 256 + 255, because a
        // minor part that is too large fills both lower fields.
        EXPECT_EQ(SystemInfo::packVersion(*v), c.number);
    }
}

TEST(SystemInfo, PackedNumberNeverDecreasesAsVersionsGrow) {
    // Without saturation 10.256.0 would pack above 11.0.0.
    const SystemInfo::Version ordered[] = {
        {10, 255, 255}, {10, 256, 0}, {10, 1000, 999}, {11, 0, 0}, {11, 0, 300}, {11, 1, 0}, {0xFFFF, 0, 0}, {0x10000, 0, 0},
    };
    for (size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_LE(SystemInfo::packVersion(ordered[i - 1]), SystemInfo::packVersion(ordered[i])) << i;
}

TEST(SystemInfo, NameFromOsRelease) {
    // PRETTY_NAME is preferred over NAME, and surrounding quotes are removed.
    EXPECT_EQ(SystemInfo::nameFrom("NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Backslash escapes inside the quotes are undone.
    EXPECT_EQ(SystemInfo::nameFrom("NAME=\"Fedora \\\"Linux\\\"\"\n"), "Fedora \"Linux\"");
    // A run of control characters becomes one space: the tab gives one space, and the \x01 and ESC
    // pair gives another.
    EXPECT_EQ(SystemInfo::nameFrom("PRETTY_NAME=\"a\tb\x01\x1b[31m\"\n"), "a b [31m");
    // Empty input falls back to the generic name.
    EXPECT_EQ(SystemInfo::nameFrom(""), "Linux");
}

TEST(SystemInfo, ModelFromDmiFolder) {
    const struct {
        const char* name;
        const char* product; // nullptr: file missing
        const char* version;
        const char* model;
    } cases[] = {
        {"name and version", "OptiPlex 7080\n", "1.2\n", "OptiPlex 7080 1.2"},
        {"placeholder version", "Standard PC (Q35 + ICH9, 2009)\n", "pc-q35-7.2\n", "Standard PC (Q35 + ICH9, 2009) pc-q35-7.2"},
        {"OEM filler version", "X570 AORUS\n", "To be filled by O.E.M.\n", "X570 AORUS"},
        {"no version file", "20L5CTO1WW\n", nullptr, "20L5CTO1WW"},
        {"same text twice", "Box\n", "Box\n", "Box"},
        {"filler name", "System Product Name\n", "1.0\n", ""},
        {"no files", nullptr, nullptr, ""},
        {"control characters", "Evil\x1b]0;x\x07" "Box\n", "", "Evil ]0;x Box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = freshDir("dmi");
        if (c.product) { ASSERT_TRUE(writeFile(dir + "/product_name", c.product)); }
        if (c.version) { ASSERT_TRUE(writeFile(dir + "/product_version", c.version)); }
        // The result joins the product name and version with a space. A filler or repeated version
        // is dropped, a filler name gives an empty model, and runs of control characters become
        // single spaces.
        EXPECT_EQ(SystemInfo::modelFromDmiFolder(dir), QString(c.model));
    }

    const QString dir = freshDir("dmi-long");
    ASSERT_TRUE(writeFile(dir + "/product_name", QByteArray(100000, 'M')));
    // However long the product name file is, the model is cut to at most 128 characters.
    EXPECT_LE(SystemInfo::modelFromDmiFolder(dir).size(), 128);
}

TEST(SystemInfo, BoundedReads) {
    const QString dir = freshDir("bounded");
    QByteArray big = "VERSION_ID=1\n" + QByteArray(20000, 'x') + "\nVERSION_ID=99\n";
    ASSERT_TRUE(writeFile(dir + "/os-release", big));
    const QByteArray head = SystemInfo::readBounded(dir + "/os-release", 4096);
    // Only the first 4096 bytes are read, so the later VERSION_ID cannot be seen, and the cut 'x'
    // line is dropped whole rather than returned in part.
    EXPECT_EQ(head, QByteArray("VERSION_ID=1\n")); // the cut line is dropped
    EXPECT_TRUE(SystemInfo::readBounded(dir + "/missing").isEmpty());
    EXPECT_TRUE(SystemInfo::readBounded(dir).isEmpty()); // a folder
}

TEST(SystemInfo, LiveOperationsAgree) {
    // The 7777 sentinels show whether osVersion2 writes its outputs when it fails.
    unsigned major = 7777, minor = 7777, bug = 7777;
    const bool ok = SystemInfo::osVersion2(major, minor, bug);
    const auto text = SystemInfo::osVersion();
    EXPECT_EQ(ok, text.has_value());
    if (ok) {
        EXPECT_EQ(*text, QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(bug));
        EXPECT_EQ(SystemInfo::osVersionNum(), SystemInfo::packVersion({major, minor, bug}));
    } else {
        // On failure, the outputs are left untouched and the packed number is 0.
        EXPECT_EQ(major, 7777u);
        EXPECT_EQ(SystemInfo::osVersionNum(), 0u);
    }
    EXPECT_FALSE(SystemInfo::osName().isEmpty());
    SystemInfo::machineModel(); // may be empty in a container; must not fail
}

} // namespace
