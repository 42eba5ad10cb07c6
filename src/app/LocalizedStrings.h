#pragma once
// The English texts behind the keys the client shows to users: resource keys
// such as "Esta07" or "Button01", and the keys of the common texts table.
// Many common texts use their own English wording as the key; such a key has
// no entry and is shown as it stands.

#include <QString>

namespace app {

class LocalizedStrings {
public:
    // "" for an empty key, the table's text when the key has an entry,
    // otherwise the key itself. Safe to call from any thread.
    static QString text(const QString& key);

    // Whether the table holds an entry for key.
    static bool contains(const QString& key);
};

} // namespace app
