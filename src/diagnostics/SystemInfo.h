#pragma once
// What the client tells the cloud service and its own log about the machine:
// the distribution's version as text and as a comparable number, its name, and
// the hardware model. Nothing here fails: what cannot be read gives a neutral
// result (no text, 0, empty text).
//
// The version comes from VERSION_ID in os-release ("22.04" is 22.4.0), or from
// the leading numbers of the kernel release when the distribution gives none;
// the model from the firmware's DMI tables.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace diagnostics {

class SystemInfo {
public:
    struct Version {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned patch = 0;
        bool operator==(const Version&) const = default;
    };

    // Fills the three parts and returns true; leaves them untouched and returns
    // false when the version cannot be read.
    static bool osVersion2(unsigned& major, unsigned& withMinor, unsigned& withBug);
    // "major.minor.patch", or none.
    static std::optional<QString> osVersion();
    // (major << 16) + minor * 256 + patch, or 0.
    static std::uint32_t osVersionNum();
    // Product name and, when it says something, its version; empty when unknown.
    static QString machineModel();
    // The distribution's display name (PRETTY_NAME), "Linux" when unknown.
    static QString osName();

    // The pieces behind the operations above, open for tests.

    // The packed number. Parts that do not fit their field saturate (minor and
    // patch at 255, major at 0xFFFF) so that a later version never packs to a
    // smaller number than an earlier one.
    static std::uint32_t packVersion(const Version& v);
    // Up to three leading dot-separated numbers ("6.1.0-13-amd64" is 6.1.0);
    // none unless the text starts with a digit.
    static std::optional<Version> parseVersionText(const QByteArray& text);
    // The unquoted value of KEY in os-release content, none when absent.
    static std::optional<QByteArray> osReleaseValue(const QByteArray& content, const QByteArray& key);
    // The version from os-release content, falling back to the kernel release.
    static std::optional<Version> versionFrom(const QByteArray& osRelease, const QByteArray& kernelRelease);
    static QString nameFrom(const QByteArray& osRelease);
    // The model from a DMI folder such as /sys/class/dmi/id.
    static QString modelFromDmiFolder(const QString& folder);

    // At most maxBytes of a file; a longer file loses its cut last line.
    static QByteArray readBounded(const QString& path, qint64 maxBytes = 8192);
};

} // namespace diagnostics
