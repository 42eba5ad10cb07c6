// The monitor and terminal-session lists from the streamer: what becomes a
// menu entry, the switch button's image, and the monitor a hot key picks.

#include "sessionwindow/RemoteDisplayList.h"

#include <gtest/gtest.h>

#include <QVariantMap>

using sessionwindow::RemoteDisplay;
using sessionwindow::RemoteDisplayList;

namespace {

// These are short names for two special ids. The tests rely only on how the list treats them, not
// on their values.
constexpr std::uint32_t kAll = RemoteDisplayList::kAllMonitors;
constexpr std::uint32_t kHidden = RemoteDisplayList::kHiddenEntry;

// This builds one raw streamer entry. The id is a QVariant so that tests can pass wrong types.
QVariantMap display(const QVariant& id, bool active, const QString& name = "M") {
    return {{"name", name}, {"id", id}, {"active", active}};
}

// This builds already-parsed entries, each named after its id, for tests that skip parsing.
std::vector<RemoteDisplay> list(std::initializer_list<std::pair<std::uint32_t, bool>> entries) {
    std::vector<RemoteDisplay> out;
    for (const auto& [id, active] : entries) out.push_back({QString::number(id), id, active});
    return out;
}

} // namespace

// Of the nine raw entries, three remain in input order: id 3, the string "7" read as 7, and kAll
// given as a double. The dropped entries are a non-dictionary, a non-numeric string, a negative
// id, a fraction, a missing id, and 2^32, which is past the uint32 range.
TEST(RemoteDisplayList, MalformedEntriesNeverBecomeMenuEntries) {
    const QVariantList raw{display(3, true, "Left"),
                           QString("not a dictionary"),
                           display("abc", false),
                           display(-1, false),
                           display(2.5, false),
                           display(QVariant(), false),
                           display(qlonglong(0x100000000), false),
                           display(QString("7"), false, "Right"),
                           display(double(kAll), false, "All")};
    const auto got = RemoteDisplayList::displaysFromList(raw);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 3u);
    EXPECT_TRUE(got[0].active);
    EXPECT_EQ(got[0].name, "Left");
    EXPECT_EQ(got[1].id, 7u);
    EXPECT_EQ(got[2].id, kAll);
}

// Session ids are signed, so -4 is kept, but 2^40 is dropped. The result is ordered -4, 3, 12,
// whatever the input order.
TEST(RemoteDisplayList, TerminalSessionsSortedByIdWithBadEntriesSkipped) {
    const QVariantList raw{QVariantMap{{"name", "c"}, {"id", 12}, {"checked", false}},
                           QVariantMap{{"name", "a"}, {"id", -4}, {"checked", true}},
                           QVariantMap{{"name", "x"}, {"id", qlonglong(1) << 40}},
                           QVariantMap{{"name", "b"}, {"id", 3}}};
    const auto got = RemoteDisplayList::sessionsFromList(raw);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[0].id, -4);
    EXPECT_TRUE(got[0].checked);
    EXPECT_EQ(got[1].id, 3);
    EXPECT_EQ(got[2].id, 12);
}

// The image follows the position of the active monitor among single monitors. kAll and kHidden are
// not counted, so 6 is second (switch_monitor2) and 3 is third (switch_monitor3). An active kAll
// gives switch_monitor_all. The fourth of four and an empty list both give plain switch_monitor.
TEST(RemoteDisplayList, SwitchButtonImage) {
    const struct {
        std::vector<RemoteDisplay> displays;
        const char* image;
    } cases[] = {
        {list({{kAll, false}, {5, false}, {6, true}}), "switch_monitor2"},
        {list({{5, true}, {6, false}}), "switch_monitor1"},
        {list({{kAll, true}, {5, false}}), "switch_monitor_all"},
        {list({{1, false}, {2, false}, {3, false}, {4, true}}), "switch_monitor"},
        {list({{kHidden, false}, {1, false}, {2, false}, {3, true}}), "switch_monitor3"},
        {{}, "switch_monitor"},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoteDisplayList::buttonImageName(c.displays), c.image);
}

// Numbers are 1-based and count only 11 and 12; kAll, kHidden and id 0 are skipped. So 1 picks the
// already active 11 and yields nothing, 2 gives 12, and 3 and 0 point at no monitor.
TEST(RemoteDisplayList, HotKeysPickListedMonitors) {
    const auto two = list({{kAll, false}, {0, false}, {11, true}, {kHidden, false}, {12, false}});
    // Digits count single monitors only.
    EXPECT_EQ(RemoteDisplayList::displayForNumber(two, 2), std::optional<std::uint32_t>(12));
    EXPECT_EQ(RemoteDisplayList::displayForNumber(two, 1), std::nullopt) << "already active";
    EXPECT_EQ(RemoteDisplayList::displayForNumber(two, 3), std::nullopt) << "only two monitors";
    EXPECT_EQ(RemoteDisplayList::displayForNumber(two, 0), std::nullopt);

    const auto three = list({{21, false}, {22, false}, {23, true}});
    // Forward from the last monitor, 23, wraps to 21. Back from 23 gives 22.
    EXPECT_EQ(RemoteDisplayList::displayForStep(three, true), std::optional<std::uint32_t>(21)) << "wraps forward";
    EXPECT_EQ(RemoteDisplayList::displayForStep(three, false), std::optional<std::uint32_t>(22));
    const auto first = list({{21, true}, {22, false}, {23, false}});
    EXPECT_EQ(RemoteDisplayList::displayForStep(first, false), std::optional<std::uint32_t>(23)) << "wraps back";
    // All monitors in one window active: the arrows start at the first monitor.
    const auto all = list({{kAll, true}, {21, false}, {22, false}});
    EXPECT_EQ(RemoteDisplayList::displayForStep(all, true), std::optional<std::uint32_t>(21));
    EXPECT_EQ(RemoteDisplayList::displayForStep(all, false), std::optional<std::uint32_t>(21));
    EXPECT_EQ(RemoteDisplayList::displayForStep(list({{21, true}}), true), std::nullopt);
    EXPECT_EQ(RemoteDisplayList::displayForStep({}, true), std::nullopt);
}
