/*
 * Gathers facts about the machine on first use and keeps them in a function-local static cache for
 * the rest of the run. It reads os-release (/etc, then /usr/lib), the kernel release from uname,
 * and the DMI product files. The public getters only read that cache, so each source is read at
 * most once and a failed read is never retried. The parsing helpers take bytes or a folder rather
 * than fixed paths, so tests can feed them any content. Every piece of text goes through cleanText
 * before it is stored.
 */
#include "diagnostics/SystemInfo.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <sys/utsname.h>

namespace diagnostics {

namespace {

constexpr qsizetype kMaxDigits = 9; // keeps every part well inside 32 bits
constexpr int kMaxModelLength = 128;

QByteArray readOsRelease() {
    // The distribution's file; /usr/lib holds the vendor copy when /etc has none.
    QByteArray content = SystemInfo::readBounded(QStringLiteral("/etc/os-release"));
    // readBounded gives empty bytes for a missing, non-regular or unreadable file and also for an
    // empty one, so an empty /etc copy falls back as well.
    if (content.isEmpty()) content = SystemInfo::readBounded(QStringLiteral("/usr/lib/os-release"));
    return content;
}

QByteArray kernelRelease() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    // qstrnlen stops at the end of the array, so the copy stays inside the buffer even if release
    // holds no NUL.
    return QByteArray(u.release, static_cast<int>(qstrnlen(u.release, sizeof u.release)));
}

// Printable text only, trimmed and bounded: the value ends up in logs and in
// requests to the cloud service.
QString cleanText(const QByteArray& raw) {
    QString s = QString::fromUtf8(raw);
    QString out;
    out.reserve(s.size());
    // Each non-printable character becomes a space, and simplified() then trims and collapses
    // runs, so "Foo\tBar\n" becomes "Foo Bar". The 128 cap counts UTF-16 units, not bytes.
    for (const QChar c : s) out.append(c.isPrint() ? c : QLatin1Char(' '));
    out = out.simplified();
    if (out.size() > kMaxModelLength) out.truncate(kMaxModelLength);
    return out;
}

// Values the firmware vendors leave in place of a real one.
bool isPlaceholder(const QString& v) {
    static const char* const kPlaceholders[] = {
        "none", "n/a", "na", "not specified", "not applicable", "not available", "unknown",
        "to be filled by o.e.m.", "to be filled by oem", "system product name", "system version",
        "default string", "invalid", "x.x", "0", "0.0", "1234567890", "type1productconfigid",
    };
    // Empty text counts as a placeholder, so a missing DMI file gives an empty model.
    if (v.isEmpty()) return true;
    // The match is case-insensitive and on the whole value: "To Be Filled By O.E.M." matches,
    // "Unknown Model" does not.
    const QString lower = v.toLower();
    return std::any_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                       [&](const char* p) { return lower == QLatin1String(p); });
}

struct VersionCache {
    std::optional<SystemInfo::Version> version;
    QString name;
    QString model;
};

// The machine does not change while the program runs, and the video view asks
// for the number often.
const VersionCache& cache() {
    // The lambda runs once, on the first call to any getter; C++ guarantees this initialisation
    // even when threads race to it.
    static const VersionCache c = [] {
        VersionCache v;
        const QByteArray osRelease = readOsRelease();
        v.version = SystemInfo::versionFrom(osRelease, kernelRelease());
        v.name = SystemInfo::nameFrom(osRelease);
        v.model = SystemInfo::modelFromDmiFolder(QStringLiteral("/sys/class/dmi/id"));
        return v;
    }();
    return c;
}

} // namespace

bool SystemInfo::osVersion2(unsigned& major, unsigned& withMinor, unsigned& withBug) {
    const auto& v = cache().version;
    if (!v) return false;
    major = v->major;
    withMinor = v->minor;
    withBug = v->patch;
    return true;
}

std::optional<QString> SystemInfo::osVersion() {
    const auto& v = cache().version;
    if (!v) return std::nullopt;
    return QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->patch);
}

// An unknown version and a read 0.0.0 both give 0.
std::uint32_t SystemInfo::osVersionNum() {
    const auto& v = cache().version;
    return v ? packVersion(*v) : 0;
}

QString SystemInfo::machineModel() { return cache().model; }

QString SystemInfo::osName() { return cache().name; }

std::uint32_t SystemInfo::packVersion(const Version& v) {
    // A part that overflows its field makes every lower part the largest value
    // too, so the packed order follows the version order.
    if (v.major > 0xFFFFu) return 0xFFFFFFFFu;
    if (v.minor > 255u) return (v.major << 16) + 0xFFFFu;
    return (v.major << 16) + v.minor * 256 + std::min(v.patch, 255u);
}

std::optional<SystemInfo::Version> SystemInfo::parseVersionText(const QByteArray& text) {
    unsigned parts[3] = {0, 0, 0};
    int count = 0;
    qsizetype i = 0;
    while (count < 3) {
        const qsizetype start = i;
        unsigned value = 0;
        // Trace of "6.1.0-13-amd64": 6, dot then digit, 1, dot then digit, 0, then '-' stops the
        // loop at 6.1.0. "22.04" gives 22.4.0 and "12." gives 12.0.0, because a dot counts only
        // when a digit follows it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // A tenth digit in any part rejects the whole text, even after good parts
            // ("1.1234567890" gives none); versionFrom then falls back to the kernel release.
            if (i - start >= kMaxDigits) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start) {
            if (count == 0) return std::nullopt;
            break; // "12." or "12.x": what came before stands
        }
        parts[count++] = value;
        if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::optional<QByteArray> SystemInfo::osReleaseValue(const QByteArray& content, const QByteArray& key) {
    const QByteArray prefix = key + '=';
    std::optional<QByteArray> found;
    // Lines are trimmed and matched case-sensitively on "KEY=", so the key "NAME" does not match a
    // PRETTY_NAME line. "KEY=" alone gives an empty value, which is present rather than none.
    for (const QByteArray& rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith(prefix)) continue;
        QByteArray v = line.mid(prefix.size());
        // Quotes are removed only when both ends carry the same quote. Single-quoted text keeps
        // its backslashes.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            const char quote = v.front();
            v = v.mid(1, v.size() - 2);
            if (quote == '"') {
                // Shell-style escapes inside double quotes.
                QByteArray unescaped;
                for (qsizetype i = 0; i < v.size(); ++i) {
                    // A backslash drops and keeps the next character as written, so \" gives "; a
                    // backslash at the very end stays.
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    unescaped.append(v[i]);
                }
                v = unescaped;
            }
        }
        found = v; // the last assignment wins, as in a shell
    }
    return found;
}

std::optional<SystemInfo::Version> SystemInfo::versionFrom(const QByteArray& osRelease, const QByteArray& kernelRelease) {
    if (const auto id = osReleaseValue(osRelease, "VERSION_ID")) {
        // A VERSION_ID that does not start with a digit (for example "rolling") falls through to
        // the kernel release.
        if (const auto v = parseVersionText(*id)) return v;
    }
    return parseVersionText(kernelRelease);
}

QString SystemInfo::nameFrom(const QByteArray& osRelease) {
    for (const char* key : {"PRETTY_NAME", "NAME"}) {
        if (const auto v = osReleaseValue(osRelease, key)) {
            const QString text = cleanText(*v);
            // A PRETTY_NAME that is empty after cleaning does not count, so NAME is tried next.
            if (!text.isEmpty()) return text;
        }
    }
    return QStringLiteral("Linux");
}

QString SystemInfo::modelFromDmiFolder(const QString& folder) {
    const QString name = cleanText(readBounded(folder + QStringLiteral("/product_name"), 256));
    if (isPlaceholder(name)) return QString();
    const QString version = cleanText(readBounded(folder + QStringLiteral("/product_version"), 256));
    // The version is added only when it carries meaning and differs from the name. The join is
    // capped to 128 again because each half may already be up to 128.
    if (isPlaceholder(version) || version == name) return name;
    QString model = name + QLatin1Char(' ') + version;
    if (model.size() > kMaxModelLength) model.truncate(kMaxModelLength);
    return model;
}

QByteArray SystemInfo::readBounded(const QString& path, qint64 maxBytes) {
    // Regular files only (links to them are fine): opening a FIFO would block.
    if (!QFileInfo(path).isFile()) return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
    // Reading one byte past the limit tells a file of exactly maxBytes, which is kept whole, from
    // a longer one.
    QByteArray data = f.read(maxBytes + 1);
    if (data.size() > maxBytes) {
        data.truncate(maxBytes);
        const qsizetype lastNewline = data.lastIndexOf('\n');
        // A longer file is cut back to its last newline inside the limit; with no newline there,
        // the result is empty.
        data.truncate(lastNewline < 0 ? 0 : lastNewline + 1);
    }
    return data;
}

} // namespace diagnostics
