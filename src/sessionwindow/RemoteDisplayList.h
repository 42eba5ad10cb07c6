#pragma once
// The streamer's lists of remote monitors and terminal sessions, as they
// arrive from the session ({"name", "id", "active"} and {"name", "id",
// "checked"} dictionaries), and the choices the session window makes from
// them: the switch button's image, and which monitor a hot key picks.
// Entries that are not dictionaries or carry no usable id are skipped, so a
// malformed list never yields a menu entry that sends a wrong command.

#include <QString>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <vector>

namespace sessionwindow {

struct RemoteDisplay {
    QString name;
    std::uint32_t id = 0;
    bool active = false;
};

struct RemoteTerminalSession {
    QString name;
    std::int32_t id = 0;
    bool checked = false;
};

class RemoteDisplayList {
public:
    // Every monitor in one window; listed first in the menu.
    static constexpr std::uint32_t kAllMonitors = 0xFFFFFFFFu;
    // Listed by the streamer but never shown.
    static constexpr std::uint32_t kHiddenEntry = 0xFFFFFFFEu;

    static std::vector<RemoteDisplay> displaysFromList(const QVariantList& displays);
    // Sorted by id, ascending.
    static std::vector<RemoteTerminalSession> sessionsFromList(const QVariantList& sessions);

    // "switch_monitor1".."switch_monitor3" for an active monitor among the
    // first three listed, "switch_monitor_all" for all monitors in one
    // window, otherwise "switch_monitor".
    static QString buttonImageName(const std::vector<RemoteDisplay>& displays);

    // The n-th (1-based) single monitor of the list; none when there is no
    // such monitor or it is already the active one.
    static std::optional<std::uint32_t> displayForNumber(const std::vector<RemoteDisplay>& displays, int n);
    // The next (or previous) single monitor after the active one, wrapping
    // around; the first when the active entry is not a single monitor.
    static std::optional<std::uint32_t> displayForStep(const std::vector<RemoteDisplay>& displays, bool forward);

    static bool isSingleMonitor(std::uint32_t id) { return id != 0 && id != kAllMonitors && id != kHiddenEntry; }
};

} // namespace sessionwindow
