/*
 * Maps a text key to its English text through a constant table that is sorted by key at compile
 * time and searched by binary search. The table is written grouped by screen. A constexpr lambda
 * copies it into kSorted and sorts it there, and a static_assert rejects duplicate keys so that
 * each lookup has a single answer. text() and contains() both go through find(), which converts
 * the QString key to UTF-8 and compares bytes. The table is never modified, so lookups share no
 * mutable state.
 */
#include "app/LocalizedStrings.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace app {

namespace {

// Both views point at string literals, so the table owns no memory and every text outlives every
// lookup.
struct Entry {
    std::string_view key;
    std::string_view text;
};

// Grouped by where the texts appear; sorted at compile time for the look-up.
constexpr Entry kEntries[] = {
    // Cloud account failures (alert titles and texts of the sign-in views,
    // the settings window and the computer list).
    {"Esta01", "The request could not be completed."},
    {"Esta15", "Your Quenlo Account has been created."},
    {"Esta16", "Cannot create the Quenlo Account"},
    {"Esta17", "Cannot sign in"},
    {"Esta21", "Problem with the Quenlo Account service"},
    {"Esta22", "To create a Quenlo Account, you need to agree to the Terms of Service."},
    {"Esta26", "You are not signed in to your Quenlo Account. You can still connect to "
               "computers on your local network."},
    {"Esta27", "The Quenlo service is not responding. Check your proxy settings, or try "
               "again later."},
    {"Esta31", "This computer is not connected to the Internet. Check your network "
               "connection and try again."},
    {"Esta40", "Cannot connect. Check your network connection."},
    {"Esta41", "Field Desk cannot reach the Quenlo service. Check your Internet connection "
               "and proxy settings."},
    {"Esta50", "The Quenlo service could not complete the request. Please try again later."},
    {"Esta-3000", "Check your e-mail"},
    {"Esta-3001", "Cannot reset the password"},
    {"Esta-3002", "The password could not be reset. Check the e-mail address and try again."},
    {"Esta-3003", "Account not found"},
    {"Esta-3004", "No Quenlo Account uses this e-mail address. Check the address and try "
                  "again."},
    {"Esta-3005", "We have sent instructions for resetting your password to your e-mail "
                  "address."},
    {"EM_Authentication Required", "Authentication required. Please sign in again."},

    // Session failures (titles and additional texts of the connection errors).
    {"Esta07", "Cannot reach the remote computer. Make sure it is turned on and connected "
               "to the Internet."},
    {"Esta08", "The address of the remote computer is not valid."},
    {"Esta09", "The remote computer could not be found on the network."},
    {"Esta10", "The remote computer refused the connection."},
    {"Esta12", "The remote session stopped unexpectedly."},
    {"Esta14", "The connection to the remote computer was lost."},
    {"Esta32", "Incorrect security code"},
    {"Esta33", "Check the security code in the Security tab of Quenlo Vivurizi on the "
               "remote computer and try again."},
    {"Esta34", "The remote computer does not allow this connection."},
    {"Esta35", "The remote user declined the connection request."},

    // Buttons.
    {"Button01", "OK"},
    {"Button02", "Cancel"},
    {"Button03", "Try Again"},
    {"Button04", "Close"},
    {"Button05", "Yes"},
    {"Button06", "No"},
    {"Button07", "Cancel"},
    {"Button08", "Read Terms of Service"},
    {"Button09", "Agree"},
    {"Button10", "Send"},
    {"Button11", "Sign In"},
    {"Button13", "OK"},
    {"Button15", "Sign In"},

    // Computer list and its edit panel.
    {"List01", "Connect"},
    {"List06", "Edit"},
    {"Del01", "Remove Computer"},
    {"Del02", "Do you want to remove this computer from the list?"},
    {"Del03", "Remove"},
    {"Edit01", "Connect"},
    {"Edit02", "Apply"},
    {"Edit03", "Cancel"},
    {"Edit04", "Close"},
    {"Edit05", "Clear Saved Credentials"},
    {"CRS_Clear_login_credentials", "Clear saved credentials?"},
    {"CRS_Are_you_sure", "The saved user name and password for this computer will be "
                         "removed. Are you sure?"},

    // Wake-up.
    {"Wake02", "Wake Up Computer"},
    {"Wake03", "The computer wakes up only when Wake-on-LAN is turned on for it and it is "
               "connected to power and the network. It may take a few minutes before it "
               "shows as online."},
    {"Wake04", "Do you want to wake up this computer and connect?"},
    {"Wake05", "The computer did not wake up. Make sure Wake-on-LAN is turned on and the "
               "computer is connected to power and the network."},
    {"Wake06", "Waking up the computer..."},
    {"Wake07", "Cancel"},
    {"Wake08", "This computer is asleep or offline."},
    {"Wake09", "Cannot wake up the computer"},

    // Account state (settings window, menus).
    {"QL2_ACCOUNT03", "Signed in"},
    {"QL2_ACCOUNT05", "Sign in with another account"},
    {"QL2_ACCOUNT06", "Not signed in"},
    {"IDS_XF_LOGIN", "Sign In"},
    {"IDS_XF_LOGOUT", "Sign Out"},
    {"CSC_Clear_login_credentials", "Clear all saved credentials?"},
    {"CSC_Are_you_sure", "The saved user names and passwords of all computers of this "
                         "account will be removed. Are you sure?"},

    // Sign-in window links.
    {"110.title", "Back to Sign In"},
    {"111.title", "Back to Sign In"},
    {"1473.title", "Create a Quenlo Account"},
    {"1474.title", "Forgot your password?"},

    // Security-code prompt.
    {"CPD_Enter Security Code", "Enter Security Code"},
    {"CPD_Security code is set in Quenlo Vivurizi\u2019s Security tab.",
     "The security code is set in the Security tab of Quenlo Vivurizi."},
    {"CPD_Your security code is incorrect. Please try again.",
     "Your security code is incorrect. Please try again."},
    {"CPD_OK", "OK"},
    {"CPD_Cancel", "Cancel"},

    // Session window.
    {"Loading01", "Connecting..."},
    {"Loading02", "Reconnecting..."},
    {"Tooltip05", "Enter Full Screen"},
    {"Tooltip06", "Exit Full Screen"},
    {"Tooltip09", "Disconnect"},
    {"Tooltip10", "Show Toolbar"},

    // About window.
    {"ACK01", "Acknowledgements"},
};

// Orders by the byte-wise comparison of string_view, so "Esta-3000" sorts before "Esta01" because
// '-' is below '0'. find must use this same ordering, or lower_bound would miss entries.
constexpr bool keyLess(const Entry& a, const Entry& b) { return a.key < b.key; }

// Built entirely at compile time, since std::copy and std::sort are constexpr from C++20. The
// array is value-initialized, overwritten with the table and then sorted. The written order of
// kEntries can therefore follow the screens without affecting the search.
constexpr auto kSorted = [] {
    std::array<Entry, std::size(kEntries)> sorted{};
    std::copy(std::begin(kEntries), std::end(kEntries), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), keyLess);
    return sorted;
}();

// After sorting, equal keys are neighbours, so comparing each entry with the one before it finds
// any duplicate in one pass.
constexpr bool keysUnique() {
    for (std::size_t i = 1; i < kSorted.size(); ++i)
        if (kSorted[i - 1].key == kSorted[i].key) return false;
    return true;
}
// Fails the build instead of letting lower_bound silently return whichever duplicate happens to
// come first.
static_assert(keysUnique(), "a key appears twice in the strings table");

const Entry* find(const QString& key) {
    const QByteArray utf8 = key.toUtf8();
    // The view borrows utf8's buffer, so it is valid only while utf8 lives, which covers the whole
    // search.
    const std::string_view k(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    auto it = std::lower_bound(kSorted.begin(), kSorted.end(), Entry{k, {}}, keyLess);
    if (it == kSorted.end() || it->key != k) return nullptr;
    return &*it;
}

} // namespace

// An empty key gives an empty string rather than itself. A key with no entry falls back to the
// key, so English-worded keys are displayed unchanged.
QString LocalizedStrings::text(const QString& key) {
    if (key.isEmpty()) return QString();
    if (const Entry* e = find(key))
        return QString::fromUtf8(e->text.data(), static_cast<qsizetype>(e->text.size()));
    return key;
}

// Empty keys count as absent without a search, matching text(), which never treats them as table
// entries.
bool LocalizedStrings::contains(const QString& key) {
    return !key.isEmpty() && find(key) != nullptr;
}

} // namespace app
