#pragma once
// The preferences a first start writes, and the test-server switch read at
// every start.

#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

namespace platform {
class Preferences;
}

namespace app {

class FirstRunPreferences {
public:
    // Key and default, in the order they are written.
    static const std::vector<std::pair<QString, QVariant>>& defaults();

    // First start ("firstusedone" not set): every default, and "Deny WakeUp
    // Notice" NO. Later starts: only the defaults that are missing, and
    // "Last connected record" is removed. True on a first start.
    static bool apply(platform::Preferences& prefs);

    // "CloudServerID" 241 with the marker "qa_test", else 244 with
    // "qa_staging", else 0. True when either marker is there.
    static bool applyTestServers(platform::Preferences& prefs);
};

} // namespace app
