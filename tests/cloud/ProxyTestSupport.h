#pragma once
// Helpers shared by the proxy and password-store tests.

#include <QByteArray>
#include <QString>

namespace cloudtest {

// Removes every proxy variable from this process's environment.
void clearProxyEnvironment();
// Sets (or, for an empty value, removes) one environment variable.
void setEnv(const char* name, const QString& value);

// Drops the proxy keys from the preferences.
void clearProxyPreferences();

// The root log as written so far.
QByteArray logText();

} // namespace cloudtest
