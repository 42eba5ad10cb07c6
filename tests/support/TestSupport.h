#pragma once
// Shared test helpers. Every test binary runs with its own HOME, XDG folders
// and marker folder under a fresh temporary directory (set up in TestMain
// before anything else runs), so no test touches the real user's files.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace testsupport {

// The temporary root of this test process (HOME points inside it).
QString sandboxRoot();
// A fresh, empty folder under the sandbox root.
QString freshDir(const QString& hint = "dir");

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

// Runs the Qt event loop until pred() is true or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);
// Lets the event loop handle what is queued for ms; asserts nothing about time.
void settle(int ms);
// Runs a helper program (xdotool, say) to its end while this process keeps
// handling events; true when it exited with status 0.
bool runTool(const QString& program, const QStringList& args);
// xdotool with these arguments, on the test's X server.
bool xdotool(const QStringList& args);
// The threads of this process now.
int taskCount();

} // namespace testsupport
