/*
 * Writes the default preferences on a first start, fills in only the missing keys on later starts,
 * and sets the cloud server id from marker files on every start.
 */
#include "app/FirstRunPreferences.h"

#include "diagnostics/ConnectionLog.h"
#include "platform/MarkerFiles.h"
#include "platform/Preferences.h"

namespace app {

const std::vector<std::pair<QString, QVariant>>& FirstRunPreferences::defaults() {
    static const std::vector<std::pair<QString, QVariant>> table{
        {"sheet Password", true},
        {"enableDiscovery", 0},
        {"CPU Throttle", 0},
        {"Connect automatically", 0},
        {"powerSaving", 1},
        {"improve", 0},
        {"showOffline", 1},
        {"Optimize network", 0},
        {"firstusedone", true},
        {"In App OOBE Done", false},
        {"First OOBE Need", true},
        {"First Login Success", true},
        {"First loaded computer list", true},
        {"Session connected one minutes times", 0},
        {"Session connected five minutes times", 0},
        {"How To Show Rate", 0},
        {"Hide Server Cursor", true},
    };
    return table;
}

bool FirstRunPreferences::apply(platform::Preferences& prefs) {
    // A missing "firstusedone" counts as a first run; the table itself sets that key to true, so
    // the next start takes the later-start path.
    const bool firstRun = !prefs.boolValue("firstusedone", false);
    for (const auto& [key, value] : defaults()) {
        // On later starts existing values are left alone, so the user's changes survive and only
        // keys absent from storage are written.
        if (firstRun || !prefs.contains(key)) prefs.setValue(key, value);
    }
    if (firstRun) {
        prefs.setValue("Deny WakeUp Notice", false);
    } else if (prefs.contains("Last connected record")) {
        diagnostics::logLine(2, "remove last connected record");
        prefs.remove("Last connected record");
    }
    // Flushes all writes above before the result is returned.
    prefs.sync();
    return firstRun;
}

bool FirstRunPreferences::applyTestServers(platform::Preferences& prefs) {
    int serverId = 0;
    if (platform::markers::exists("qa_test"))
        serverId = 241;
    else if (platform::markers::exists("qa_staging"))
        serverId = 244;
    // Written on every call, so removing both markers sets the id back to 0.
    prefs.setValue("CloudServerID", serverId);
    const bool internal = serverId != 0;
    diagnostics::logLine(2, QString("Is internal test: %1").arg(internal ? "YES" : "NO"));
    return internal;
}

} // namespace app
