#pragma once
// The program's folders, after the XDG base-directory rules:
//   data    $XDG_DATA_HOME/fielddesk   (~/.local/share/fielddesk)
//   state   $XDG_STATE_HOME/fielddesk  (~/.local/state/fielddesk), logs in "Logs"
//   config  $XDG_CONFIG_HOME/fielddesk (~/.config/fielddesk)
//   runtime $XDG_RUNTIME_DIR/fielddesk (falls back to the temp folder)
// Each call creates the folder (mode 0700) when it is missing and returns an
// empty text when that fails.

#include <QString>

namespace platform::xdg {

QString dataDir();
QString stateDir();
QString logsDir();
QString configDir();
QString runtimeDir();
QString downloadsDir();

// Creates the folder and its parents with mode 0700; true when it exists afterwards.
bool ensureDir(const QString& path);

} // namespace platform::xdg
