/*
 * Turns the streamer's loosely typed monitor and terminal session lists into typed entries, and
 * makes the window's monitor choices from them. displaysFromList and sessionsFromList pass each id
 * through idOf and keep only dictionary entries whose id is an in-range integer, in the order
 * given (sessions are then sorted by id). buttonImageName, displayForNumber and displayForStep
 * only read the resulting display vector. The last two count only the entries that isSingleMonitor
 * accepts.
 */
#include "sessionwindow/RemoteDisplayList.h"

#include <QVariantMap>

#include <algorithm>
#include <limits>

namespace sessionwindow {

namespace {

// An integer id in range for the target type; none for text, fractions,
// negative monitor ids and the like.
template <typename T> std::optional<T> idOf(const QVariant& v) {
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    // toLongLong clears ok for text that is not a number, and an invalid variant is refused as
    // well, so a missing "id" key gives no id.
    if (!ok || !v.isValid()) return std::nullopt;
    // A double such as 2.5 converts to 2, and comparing that back with 2.5 rejects it; 2.0
    // compares equal and is kept.
    if (v.typeId() == QMetaType::Double && double(n) != v.toDouble()) return std::nullopt;
    // The bounds come from T: -1 fails for std::uint32_t (minimum 0), and 4294967295 passes for
    // std::uint32_t but fails for std::int32_t.
    if (n < qlonglong(std::numeric_limits<T>::min()) || n > qlonglong(std::numeric_limits<T>::max()))
        return std::nullopt;
    return T(n);
}

} // namespace

std::vector<RemoteDisplay> RemoteDisplayList::displaysFromList(const QVariantList& displays) {
    std::vector<RemoteDisplay> out;
    for (const QVariant& item : displays) {
        // Entries that are not dictionaries are dropped without a placeholder, so the kept entries
        // stay in their incoming order.
        if (item.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = item.toMap();
        const auto id = idOf<std::uint32_t>(m.value(QStringLiteral("id")));
        if (!id) continue;
        // A missing "name" becomes an empty string and a missing "active" becomes false; only the
        // id decides whether the entry is kept.
        out.push_back({m.value(QStringLiteral("name")).toString(), *id, m.value(QStringLiteral("active")).toBool()});
    }
    return out;
}

std::vector<RemoteTerminalSession> RemoteDisplayList::sessionsFromList(const QVariantList& sessions) {
    std::vector<RemoteTerminalSession> out;
    for (const QVariant& item : sessions) {
        if (item.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = item.toMap();
        const auto id = idOf<std::int32_t>(m.value(QStringLiteral("id")));
        if (!id) continue;
        out.push_back({m.value(QStringLiteral("name")).toString(), *id, m.value(QStringLiteral("checked")).toBool()});
    }
    // stable_sort keeps the incoming order among sessions that share an id.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

QString RemoteDisplayList::buttonImageName(const std::vector<RemoteDisplay>& displays) {
    // index counts every entry except the hidden and all-monitors ones (id 0 included). For [all
    // (inactive), 7, 9 (active)], 9 is number 2 and the result is "switch_monitor2".
    int index = 0;
    for (const RemoteDisplay& d : displays) {
        if (d.id == kHiddenEntry) continue;
        if (d.id == kAllMonitors) {
            // The all-monitors entry wins only when it is active. It never advances index, so the
            // monitors after it are still numbered from 1.
            if (d.active) return QStringLiteral("switch_monitor_all");
            continue;
        }
        ++index;
        // An active entry past the third does not return here; the loop goes on, and with no other
        // match the plain "switch_monitor" is returned.
        if (d.active && index <= 3) return QStringLiteral("switch_monitor%1").arg(index);
    }
    return QStringLiteral("switch_monitor");
}

std::optional<std::uint32_t> RemoteDisplayList::displayForNumber(const std::vector<RemoteDisplay>& displays, int n) {
    // Zero and negative numbers never match any monitor.
    if (n < 1) return std::nullopt;
    int index = 0;
    for (const RemoteDisplay& d : displays) {
        if (!isSingleMonitor(d.id)) continue;
        // Only single monitors are counted. For [all, 5, 6] and n = 2 the answer is 6, or none
        // when 6 is already active.
        if (++index == n) return d.active ? std::nullopt : std::optional<std::uint32_t>(d.id);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> RemoteDisplayList::displayForStep(const std::vector<RemoteDisplay>& displays,
                                                               bool forward) {
    std::vector<const RemoteDisplay*> monitors;
    for (const RemoteDisplay& d : displays)
        if (isSingleMonitor(d.id)) monitors.push_back(&d);
    if (monitors.empty()) return std::nullopt;
    // The first active entry among the single monitors; any other active entries are ignored.
    const auto active = std::find_if(monitors.begin(), monitors.end(), [](const RemoteDisplay* d) { return d->active; });
    // When no single monitor is active (for instance, all monitors in one window), a step in
    // either direction picks the first single monitor.
    if (active == monitors.end()) return monitors.front()->id;
    const long count = long(monitors.size());
    const long at = long(active - monitors.begin());
    // Adding count before the second modulo keeps the index non-negative despite C++'s signed
    // remainder. With 3 monitors, at 0 and stepping back, ((-1 % 3) + 3) % 3 = 2, the last
    // monitor.
    const long next = ((forward ? at + 1 : at - 1) % count + count) % count;
    // With a single monitor, which is already active, the step lands on itself and no command is
    // needed.
    if (next == at) return std::nullopt;
    return monitors[size_t(next)]->id;
}

} // namespace sessionwindow
