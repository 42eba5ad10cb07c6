#pragma once
// The session window's remembered state, per connection: the preference
// "ConnectionStates" is a dictionary keyed by the connection key (or
// "<key>_<display>" for a monitor window); each value is a dictionary of
// integers ("ViewSizeOption", "WindowWidth", ...). Every save writes the whole
// dictionary back and syncs. Values that are not integers read as the default.
// A connection key that carries a shared computer's token (one remembered in
// platform::secrets) is stored as "sha256:<digest of the key>" instead.

#include <QString>

#include <cstdint>

namespace sessionwindow {

class StreamWindowState {
public:
    static const QString kPreferenceKey;  // "ConnectionStates"

    // displayID 0: the session's window.
    StreamWindowState(const QString& connKey, uint32_t displayID = 0);

    // The key the state is stored under.
    QString stateKey() const { return stateKey_; }
    // Keys such as "FpsLevel" and "HideRemoteCursor" are global: they always
    // use the connection key.
    int value(const QString& name, int def, bool global = false) const;
    void setValue(const QString& name, int value, bool global = false) const;

private:
    QString connKey_;
    QString stateKey_;
};

} // namespace sessionwindow
