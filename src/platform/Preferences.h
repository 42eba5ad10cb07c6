#pragma once
// The user's preferences: one QSettings file under the XDG config folder
// (~/.config/fielddesk/preferences.conf unless XDG_CONFIG_HOME says otherwise).
// Keys are the exact strings the rest of the program quotes. Values written by
// hand or by older versions can be anything, so every typed getter checks the
// stored type, logs a line when it is wrong and falls back to the default.
// Safe to use from any thread.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <optional>

namespace platform {

class Preferences {
public:
    // The process-wide store.
    static Preferences& shared();

    // Point the store at another file (tests). An empty path returns to the default.
    static void setFileForTesting(const QString& path);

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void sync();

    // Typed reads. Oversized texts (over maxTextBytes) and values of the wrong
    // type give the default and one log line.
    int intValue(const QString& key, int def) const;
    int64_t int64Value(const QString& key, int64_t def) const;
    bool boolValue(const QString& key, bool def) const;
    double doubleValue(const QString& key, double def) const;
    QString stringValue(const QString& key, const QString& def = QString()) const;
    QByteArray bytesValue(const QString& key, const QByteArray& def = QByteArray()) const;
    QStringList stringListValue(const QString& key) const;

    static constexpr int maxTextBytes = 1 << 20;

    QString fileName() const;

private:
    Preferences() = default;
};

} // namespace platform
