/*
 * Reads and writes remembered integers in a two-level dictionary held in the shared preferences.
 * The constructor derives two keys: one for the connection and one per display. value and setValue
 * pick between them with the global flag. Each setValue reads the whole outer dictionary, changes
 * one entry, writes it all back and syncs.
 */
#include "sessionwindow/StreamWindowState.h"

#include "platform/LogSecrets.h"
#include "platform/Preferences.h"

#include <QVariantMap>

namespace sessionwindow {

const QString StreamWindowState::kPreferenceKey = QStringLiteral("ConnectionStates");

namespace {

// A key that holds a shared computer's token is stored as its digest: the
// preferences file must not keep the token. Other keys stay readable.
QString storedKey(const QString& connKey) {
    // The same connection key always yields the same stored key, so state saved in one session is
    // found in the next.
    return platform::secrets::appearIn(connKey) ? platform::secrets::digest(connKey) : connKey;
}

} // namespace

// For connection key "abc" and display 2 the state key is "abc_2". It is built from the stored
// (possibly digested) key, so the display suffix follows the digest.
StreamWindowState::StreamWindowState(const QString& connKey, uint32_t displayID)
    : connKey_(storedKey(connKey)),
      stateKey_(displayID == 0 ? connKey_ : QStringLiteral("%1_%2").arg(connKey_).arg(displayID)) {}

int StreamWindowState::value(const QString& name, int def, bool global) const {
    const QVariant all = platform::Preferences::shared().value(kPreferenceKey);
    // A missing preference, or one that is not a dictionary, reads as the default for every name.
    if (all.typeId() != QMetaType::QVariantMap) return def;
    const QVariant entry = all.toMap().value(global ? connKey_ : stateKey_);
    if (entry.typeId() != QMetaType::QVariantMap) return def;
    const QVariant v = entry.toMap().value(name);
    bool ok = false;
    const int out = v.toInt(&ok);
    // Text such as "abc" fails toInt and reads as the default, as does a name that is absent.
    if (!v.isValid() || !ok) return def;
    return out;
}

void StreamWindowState::setValue(const QString& name, int value, bool global) const {
    auto& prefs = platform::Preferences::shared();
    const QVariant stored = prefs.value(kPreferenceKey);
    // A stored value that is not a dictionary is replaced by an empty one, so that write discards
    // it.
    QVariantMap all = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
    const QString key = global ? connKey_ : stateKey_;
    const QVariant entryValue = all.value(key);
    QVariantMap entry = entryValue.typeId() == QMetaType::QVariantMap ? entryValue.toMap() : QVariantMap();
    // insert overwrites the previous value of this name; the entry's other names and other
    // connections' entries are written back unchanged.
    entry.insert(name, value);
    all.insert(key, entry);
    prefs.setValue(kPreferenceKey, all);
    // Syncing on every write means a crash soon after still leaves the value on disk.
    prefs.sync();
}

} // namespace sessionwindow
