/*
 * Writes an incoming file into a folder under a name checked to be a bare basename, without
 * touching anything already in that folder. safeFileName screens the name. DownloadFile::open
 * opens the folder once and creates a randomly named hidden partial file in it, and write appends
 * to that file. commit syncs and closes the file, then renames it through renameNoReplace to the
 * first free name numberedName offers. abort, which the destructor also runs, closes and unlinks
 * the partial file; every path is resolved relative to dirFd_, which stays open until destruction.
 */
#include "filetransfer/DownloadFile.h"

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace filetransfer {

namespace {

QString errnoText(const char* what) { return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno))); }

// Renames without ever replacing: 0, or errno (EEXIST for a clash).
int renameNoReplace(int dirFd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean the flag or the call is not available here, so control falls through
    // to the link method; any other error, including EEXIST for a clash, is returned as is.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // File systems without renameat2: a hard link never replaces either.
    if (::linkat(dirFd, from, dirFd, to, 0) != 0) return errno;
    ::unlinkat(dirFd, from, 0);
    return 0;
}

} // namespace

std::optional<QString> safeFileName(const QString& name, QString* why) {
    auto refuse = [why](const char* reason) -> std::optional<QString> {
        if (why) *why = QString::fromLatin1(reason);
        return std::nullopt;
    };
    if (name.isEmpty()) return refuse("empty name");
    if (name == QLatin1String(".") || name == QLatin1String("..")) return refuse("dot name");
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u == u'/') return refuse("name holds a slash");
        if (u == 0) return refuse("name holds NUL");
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) return refuse("name holds a control character");
        if (u == 0xFFFD) return refuse("name is not valid UTF-8");
    }
    // The limit applies to the UTF-8 byte count, not the character count: a name of 200 three-byte
    // characters is 600 bytes and is refused.
    if (name.toUtf8().size() > NAME_MAX) return refuse("name longer than NAME_MAX");
    return name;
}

QString numberedName(const QString& name, int n) {
    if (n <= 0) return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot at index 0 does not start an extension. For example, "report.tar.gz" with n 2 gives
    // "report.tar (2).gz", while ".bashrc" with n 1 gives ".bashrc (1)".
    const bool hasExt = dot > 0;
    QString stem = hasExt ? name.left(dot) : name;
    const QString ext = hasExt ? name.mid(dot) : QString();
    const QString mark = QStringLiteral(" (%1)").arg(n);
    // Shorten the stem (whole characters) until it fits.
    while (!stem.isEmpty() && (stem + mark + ext).toUtf8().size() > NAME_MAX) {
        stem.chop(1);
        // Dropping a trailing high surrogate keeps a surrogate pair from being split in half.
        if (!stem.isEmpty() && stem.back().isHighSurrogate()) stem.chop(1);
    }
    return stem + mark + ext;
}

DownloadFile::~DownloadFile() {
    abort();
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool DownloadFile::open(const QString& folder, const QString& safeName, QString* why) {
    auto fail = [&](const QString& reason) {
        error_ = reason;
        if (why) *why = reason;
        return false;
    };
    if (fd_ >= 0 || dirFd_ >= 0) return fail(QStringLiteral("already open"));
    if (!safeFileName(safeName)) return fail(QStringLiteral("unsafe name"));
    if (folder.isEmpty()) return fail(QStringLiteral("no download folder"));
    if (!QDir().mkpath(folder)) return fail(QStringLiteral("cannot create the download folder"));
    dirFd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return fail(errnoText("cannot open the download folder"));
    folder_ = folder;
    name_ = safeName;
    // Each try draws a fresh random 64-bit value printed as 16 hex digits. Only a clash (EEXIST)
    // leads to another try, up to 100 in all; any other error stops the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        partialName_ = QStringLiteral(".fielddesk-%1.partial")
                           .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                           .toUtf8();
        // With O_EXCL and O_NOFOLLOW, an existing file or symbolic link of that name is never
        // opened, and the new file is readable by its owner only.
        fd_ = ::openat(dirFd_, partialName_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) return true;
        if (errno != EEXIST) break;
    }
    partialName_.clear();
    return fail(errnoText("cannot create the file"));
}

bool DownloadFile::write(const char* bytes, size_t n) {
    if (fd_ < 0) {
        error_ = QStringLiteral("file not open");
        return false;
    }
    while (n > 0) {
        const ssize_t w = ::write(fd_, bytes, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error_ = errno == ENOSPC ? QStringLiteral("not enough space") : errnoText("write error");
            return false;
        }
        bytes += w;
        n -= size_t(w);
    }
    return true;
}

QString DownloadFile::commit() {
    if (fd_ < 0) return {};
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        error_ = errnoText("write error");
        abort();
        return {};
    }
    ::close(fd_);
    fd_ = -1;
    // n 0 tries the plain name first. Each EEXIST moves on to the next numbered name, and any
    // other error stops the loop.
    for (int n = 0; n < 10000; ++n) {
        const QString candidate = numberedName(name_, n);
        const int err = renameNoReplace(dirFd_, partialName_.constData(), candidate.toUtf8().constData());
        if (err == 0) {
            partialName_.clear();
            return QDir(folder_).filePath(candidate);
        }
        if (err != EEXIST) {
            errno = err;
            error_ = errnoText("cannot name the file");
            break;
        }
    }
    if (error_.isEmpty()) error_ = QStringLiteral("no free name");
    abort();
    return {};
}

void DownloadFile::abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // A second abort, or an abort after a successful commit, does nothing, because fd_ and
    // partialName_ are cleared by then; dirFd_ stays open for the destructor.
    if (!partialName_.isEmpty() && dirFd_ >= 0) ::unlinkat(dirFd_, partialName_.constData(), 0);
    partialName_.clear();
}

} // namespace filetransfer
