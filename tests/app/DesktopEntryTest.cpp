// The desktop-entry installer, run with a PATH of its own: with and without
// xdg-mime, and with one that fails.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QXmlStreamReader>

namespace {

// Path to the installer script under the source directory; the tests run it through bash with the
// fake program path as its only argument.
const QString kScript = QStringLiteral(FIELDDESK_SOURCE_DIR "/src/app/resources/install-desktop-entry.sh");

// Each test gets its own root holding bin, data and a fake program, so the script runs with a PATH
// made only of symlinked host tools and, when a test adds it, a scripted xdg-mime.
class DesktopEntryInstall : public testing::Test {
protected:
    void SetUp() override {
        root = testsupport::freshDir("desktop-entry");
        bin = root + "/bin";
        data = root + "/data";
        // Only bin is created here; data and home are left for the script to create.
        QDir().mkpath(bin);
        // The tools the script uses, and nothing else of the system's PATH.
        for (const char* tool : {"bash", "env", "sed", "mkdir", "mv", "cp", "dirname", "basename", "cat", "pwd"}) {
            const QString found = QStandardPaths::findExecutable(tool);
            if (!found.isEmpty()) QFile::link(found, bin + "/" + tool);
        }
        program = root + "/fielddesk";
        // The program only has to exist and be executable by its owner; its path has to come back
        // verbatim in the entry's Exec line.
        ASSERT_TRUE(testsupport::writeFile(program, "#!/bin/sh\n"));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A stand-in xdg-mime that records its arguments and exits with `status`.
    void fakeXdgMime(int status) {
        // Written into bin so it is the only xdg-mime on the script's PATH; each run appends one
        // line of its arguments to root/xdg-mime.args, which the success test compares exactly.
        // Its #!/usr/bin/env bash line works because env looks bash up through PATH, which is bin.
        const QString path = bin + "/xdg-mime";
        ASSERT_TRUE(testsupport::writeFile(
            path, QString("#!/usr/bin/env bash\necho \"$@\" >>'%1/xdg-mime.args'\nexit %2\n")
                      .arg(root)
                      .arg(status)
                      .toUtf8()));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    struct Result {
        // Stays -1 when the script fails to start, runs past a timeout or crashes, so tests can
        // tell "never ran" from a real nonzero exit.
        int exitCode = -1;
        QByteArray out, err;
    };
    Result install() {
        // An empty environment instead of the inherited one: the script sees only PATH, HOME and
        // XDG_DATA_HOME, all pointing into root.
        QProcessEnvironment e;
        e.insert("PATH", bin);
        e.insert("HOME", root + "/home");
        e.insert("XDG_DATA_HOME", data);
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(bin + "/bash", {kScript, program});
        Result r;
        // Waits up to 5 s for the start and 30 s for the finish; on either timeout r comes back
        // with empty output and exitCode -1.
        if (!p.waitForStarted(5000) || !p.waitForFinished(30000)) return r;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        if (p.exitStatus() == QProcess::NormalExit) r.exitCode = p.exitCode();
        return r;
    }
    // Where the script must put its files, under XDG_DATA_HOME.
    QString entry() const { return data + "/applications/fielddesk.desktop"; }
    QString icon() const { return data + "/icons/hicolor/scalable/apps/fielddesk.svg"; }

    QString root, bin, data, program;
};

TEST_F(DesktopEntryInstall, WithoutXdgMimeItFailsAndSaysWhy) {
    // Precondition: bin holds no xdg-mime, else this would not test the missing-tool case.
    ASSERT_TRUE(QStandardPaths::findExecutable("xdg-mime", {bin}).isEmpty());
    const Result r = install();
    EXPECT_NE(r.exitCode, 0);
    // Rules out the script never having run, which would also give a nonzero code.
    EXPECT_NE(r.exitCode, -1);
    EXPECT_TRUE(r.err.contains("xdg-mime")) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("now open")) << r.out.toStdString();
}

TEST_F(DesktopEntryInstall, AFailingXdgMimeIsAFailure) {
    fakeXdgMime(3);
    const Result r = install();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("xdg-mime")) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("now open"));
}

TEST_F(DesktopEntryInstall, TheEntryNamesTheProgramAndItsInstalledIcon) {
    fakeXdgMime(0);
    const Result r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("now open"));
    // Exactly one xdg-mime call, making the entry the default handler for the fielddesk URL
    // scheme.
    EXPECT_EQ(testsupport::readFile(root + "/xdg-mime.args"), "default fielddesk.desktop x-scheme-handler/fielddesk\n");

    const QByteArray text = testsupport::readFile(entry());
    // The newlines on both sides make this match a whole line: the absolute program path, then
    // --from-url-handler -- %u.
    EXPECT_TRUE(text.contains("\nExec=" + program.toUtf8() + " --from-url-handler -- %u\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nIcon=fielddesk\n")) << text.toStdString();

    // The icon is there, the same as the shipped one, and is an SVG document.
    const QByteArray svg = testsupport::readFile(icon());
    // Byte-for-byte equal to the shipped icon.
    EXPECT_EQ(svg, testsupport::readFile(FIELDDESK_SOURCE_DIR "/src/app/resources/fielddesk.svg"));
    QXmlStreamReader xml(svg);
    bool sawRoot = false;
    while (!xml.atEnd()) {
        // Only the first start element is checked for name and namespace; the loop still reads to
        // the end so hasError covers the whole document.
        if (xml.readNext() == QXmlStreamReader::StartElement && !sawRoot) {
            sawRoot = true;
            EXPECT_EQ(xml.name(), QLatin1String("svg"));
            EXPECT_EQ(xml.namespaceUri(), QLatin1String("http://www.w3.org/2000/svg"));
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_TRUE(sawRoot);
}

} // namespace
