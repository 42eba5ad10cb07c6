// main() of every test binary: isolates the process in a temporary HOME with
// its own XDG folders and marker folder, then creates the Qt application object
// the code under test expects.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#ifdef FIELDDESK_TEST_GUI
#include <QApplication>
#endif

#include "platform/MainThread.h"

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir sandbox(QDir::tempPath() + "/fielddesk-test-XXXXXX");
    if (!sandbox.isValid()) return 2;
    const QByteArray root = sandbox.path().toUtf8();
    auto set = [&](const char* name, const char* sub) {
        QByteArray v = root + sub;
        QDir().mkpath(QString::fromUtf8(v));
        setenv(name, v.constData(), 1);
    };
    setenv("FIELDDESK_TEST_SANDBOX", root.constData(), 1);
    set("HOME", "/home");
    set("XDG_DATA_HOME", "/home/.local/share");
    set("XDG_STATE_HOME", "/home/.local/state");
    set("XDG_CONFIG_HOME", "/home/.config");
    set("XDG_CACHE_HOME", "/home/.cache");
    set("FIELDDESK_MARKER_DIR", "/markers");
    QFile::setPermissions(QString::fromUtf8(root + "/markers"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

#if !defined(FIELDDESK_TEST_GUI) || defined(FIELDDESK_TEST_OFFSCREEN)
    // Widget code without a real window runs on Qt's offscreen platform, also
    // while CTest lists the cases; GUI tests use the X display the test
    // script started.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
    setenv("FIELDDESK_SOURCE_DIR", FIELDDESK_SOURCE_DIR, 1);
    setenv("FIELDDESK_BINARY_DIR", FIELDDESK_BINARY_DIR, 1);
#ifdef FIELDDESK_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    int rc = RUN_ALL_TESTS();
    platform::beginShutdown();
    return rc;
}
