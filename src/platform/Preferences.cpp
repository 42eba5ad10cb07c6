/*
 * Keeps one lazily created QSettings in INI format behind a recursive mutex and builds typed
 * getters on top of the raw value call. The file is opened on first use, at the test path if one
 * was set or otherwise as preferences.conf in the config folder, and its permissions are narrowed
 * to the owner. setFileForTesting flushes and drops the object, so the next call reopens at the
 * new path. Each typed getter calls value, which holds the lock for a single read, then checks the
 * type and falls back to the default with one log line.
 */
#include "platform/Preferences.h"

#include "platform/PlatformLog.h"
#include "platform/XdgPaths.h"

#include <QFile>
#include <QSettings>

#include <memory>
#include <mutex>

namespace platform {

namespace {

// Guards g_testFile and g_settings; every public method takes it before reaching settings().
std::recursive_mutex g_mutex;
QString g_testFile;
std::unique_ptr<QSettings> g_settings;

QSettings& settings() {
    if (!g_settings) {
        QString path = g_testFile;
        if (path.isEmpty()) {
            QString dir = xdg::configDir();
            // When no config folder is known, the file lands in the current working directory.
            path = (dir.isEmpty() ? QString(".") : dir) + "/preferences.conf";
        }
        g_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        // A read error is only logged; the object is kept, so later calls do not try to open the
        // file again.
        if (g_settings->status() != QSettings::NoError)
            platform::log(QString("preferences file %1 could not be read; defaults are used").arg(path));
        // Runs once, on first open; if the file does not exist yet, this call has no effect.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
    return *g_settings;
}

void wrongType(const QString& key, const char* wanted) {
    platform::log(QString("preference \"%1\" is not %2; using its default").arg(key, wanted));
}

} // namespace

Preferences& Preferences::shared() {
    static Preferences p;
    return p;
}

void Preferences::setFileForTesting(const QString& path) {
    std::lock_guard lock(g_mutex);
    // Pending writes reach the old file before its object is dropped.
    if (g_settings) g_settings->sync();
    g_settings.reset();
    g_testFile = path;
}

QString Preferences::fileName() const {
    std::lock_guard lock(g_mutex);
    return settings().fileName();
}

bool Preferences::contains(const QString& key) const {
    std::lock_guard lock(g_mutex);
    return settings().contains(key);
}

QVariant Preferences::value(const QString& key) const {
    std::lock_guard lock(g_mutex);
    return settings().value(key);
}

void Preferences::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(g_mutex);
    settings().setValue(key, value);
}

void Preferences::remove(const QString& key) {
    std::lock_guard lock(g_mutex);
    settings().remove(key);
}

void Preferences::sync() {
    std::lock_guard lock(g_mutex);
    settings().sync();
}

// The INI format stores most values as text, so a number may come back as a
// string: accept anything that converts exactly, refuse the rest.

int Preferences::intValue(const QString& key, int def) const {
    QVariant v = value(key);
    // An absent key is not logged, only a present value of the wrong type; for example "12" gives
    // 12, while "12abc" gives the default and a log line.
    if (!v.isValid()) return def;
    bool ok = false;
    int r = v.toInt(&ok);
    if (!ok) { wrongType(key, "an integer"); return def; }
    return r;
}

int64_t Preferences::int64Value(const QString& key, int64_t def) const {
    QVariant v = value(key);
    if (!v.isValid()) return def;
    bool ok = false;
    qlonglong r = v.toLongLong(&ok);
    if (!ok) { wrongType(key, "an integer"); return def; }
    return r;
}

bool Preferences::boolValue(const QString& key, bool def) const {
    QVariant v = value(key);
    if (!v.isValid()) return def;
    // Accepts a real bool, or after trimming and ignoring case true, 1 or yes and false, 0 or no;
    // "on" falls back to the default.
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    QString s = v.toString().trimmed().toLower();
    if (s == "true" || s == "1" || s == "yes") return true;
    if (s == "false" || s == "0" || s == "no") return false;
    wrongType(key, "a boolean");
    return def;
}

double Preferences::doubleValue(const QString& key, double def) const {
    QVariant v = value(key);
    if (!v.isValid()) return def;
    bool ok = false;
    double r = v.toDouble(&ok);
    if (!ok) { wrongType(key, "a number"); return def; }
    return r;
}

QString Preferences::stringValue(const QString& key, const QString& def) const {
    QVariant v = value(key);
    if (!v.isValid()) return def;
    if (v.typeId() != QMetaType::QString && v.typeId() != QMetaType::QByteArray &&
        !v.canConvert<QString>()) {
        wrongType(key, "a text");
        return def;
    }
    // Lists are refused separately, so a multi-valued INI entry never passes as a single text.
    if (v.typeId() == QMetaType::QStringList || v.typeId() == QMetaType::QVariantList) {
        wrongType(key, "a text");
        return def;
    }
    QString s = v.toString();
    // The cap is 1 << 20, that is 1,048,576 as counted by size().
    if (s.size() > maxTextBytes) { wrongType(key, "a text of sane size"); return def; }
    return s;
}

QByteArray Preferences::bytesValue(const QString& key, const QByteArray& def) const {
    QVariant v = value(key);
    if (!v.isValid()) return def;
    if (v.typeId() != QMetaType::QByteArray && v.typeId() != QMetaType::QString) {
        wrongType(key, "bytes");
        return def;
    }
    QByteArray b = v.toByteArray();
    if (b.size() > maxTextBytes) { wrongType(key, "bytes of sane size"); return def; }
    return b;
}

QStringList Preferences::stringListValue(const QString& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return {};
    // A single INI value comes back as one string and becomes a one-element list.
    if (v.typeId() == QMetaType::QString) return {v.toString()};
    if (v.typeId() != QMetaType::QStringList && v.typeId() != QMetaType::QVariantList) {
        wrongType(key, "a list");
        return {};
    }
    return v.toStringList();
}

} // namespace platform
