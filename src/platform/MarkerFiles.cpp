/*
 * Decides whether a named marker file counts and reads its bytes. It checks that both the folder
 * and the file are owned by root or the current user and are not writable by group or others.
 * openTrusted does both checks and returns an open descriptor, so exists and read use the very
 * file that was checked instead of reopening the path.
 */
#include "platform/MarkerFiles.h"

#include "platform/PlatformLog.h"
#include "platform/Preferences.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::markers {

namespace {

// Owned by root or by us, and not writable by anybody else.
bool trusted(const struct stat& st) {
    uid_t me = ::getuid();
    // getuid gives the real user id, so a set-user-id run is still compared against the invoking
    // user.
    if (st.st_uid != 0 && st.st_uid != me) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool validName(const QString& name) {
    // Rejects any name that could step out of the folder, such as "a/b" or "..".
    return !name.isEmpty() && !name.contains('/') && name != "." && name != "..";
}

// Opens the marker read-only after checking folder and file; -1 when it does not count.
int openTrusted(const QString& name) {
    if (!validName(name)) return -1;
    const QByteArray dir = QFile::encodeName(folder());
    struct stat st {};
    // stat follows a symbolic link, so a linked folder is judged by its target.
    if (::stat(dir.constData(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || !trusted(st)) {
        platform::log(QString("marker folder %1 ignored: wrong owner or writable by others")
                          .arg(folder()));
        return -1;
    }
    const QByteArray path = dir + "/" + QFile::encodeName(name);
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO placed
    // under the name from blocking the open.
    int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // The checks run on the open descriptor, so the file cannot be swapped between the check and
    // the read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) {
        platform::log(QString("marker %1 ignored: not a regular file of root or this user, "
                              "or writable by others")
                          .arg(name));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString folder() {
    QString env = qEnvironmentVariable("FIELDDESK_MARKER_DIR");
    if (!env.isEmpty()) return env;
    QString pref = Preferences::shared().stringValue("MarkerFolder");
    return pref.isEmpty() ? QStringLiteral("/etc/fielddesk") : pref;
}

bool exists(const QString& name) {
    int fd = openTrusted(name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<QByteArray> read(const QString& name, qint64 maxBytes) {
    int fd = openTrusted(name);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The size can still change after fstat; the loop below stops at end of file, and the buffer
    // is cut to what was actually read.
    if (::fstat(fd, &st) != 0 || st.st_size > maxBytes) {
        platform::log(QString("marker %1 ignored: larger than %2 bytes").arg(name).arg(maxBytes));
        ::close(fd);
        return std::nullopt;
    }
    QByteArray out(qsizetype(st.st_size), '\0');
    qsizetype got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, size_t(out.size() - got));
        // Zero means end of file and a negative value means an error; either way, the bytes read
        // so far are returned.
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    out.truncate(got);
    return out;
}

} // namespace platform::markers
