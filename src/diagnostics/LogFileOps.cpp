/*
 * Thin POSIX helpers for the log's rotation: open a path only when it is a regular file, measure
 * it, and copy or cut byte ranges by descriptor. Reads use pread at explicit offsets, so a copy
 * never moves the source descriptor's position, while appends go through write at the
 * destination's position. Each loop retries on EINTR and moves at most 64 KiB per step. Callers
 * release returned descriptors with closeFd.
 */
#include "diagnostics/LogFileOps.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace diagnostics::logfiles {

namespace {
constexpr std::size_t kChunk = 64 * 1024;

// Returns the bytes read, fewer than size only when end of file came first, or -1 on a read error.
ssize_t preadFull(int fd, char* buf, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool pwriteAll(int fd, const char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

int openRegular(const QString& path, int flags) {
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        // O_NOFOLLOW makes a symbolic link as the last path component fail the open, and
        // O_NONBLOCK keeps a FIFO from hanging the open before the type check below rejects it; a
        // created file gets mode 0600.
        fd = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool isRegularFile(const QString& path) {
    struct stat st {};
    // lstat, so a link to a regular file does not count.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool appendRange(int srcFd, std::int64_t srcOffset, std::int64_t length, int dstFd) {
    std::vector<char> buf(kChunk);
    std::int64_t done = 0;
    while (done < length) {
        // For length 150000 the chunks are 65536, 65536 and 18928 bytes.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, length - done));
        const ssize_t n = preadFull(srcFd, buf.data(), want, static_cast<off_t>(srcOffset + done));
        if (n < 0) return false;
        if (n == 0) break; // the source got shorter; what was there is copied
        if (!writeAll(dstFd, buf.data(), static_cast<std::size_t>(n))) return false;
        done += n;
    }
    return true;
}

bool keepTail(int fd, std::int64_t cap) {
    // A negative cap is treated as zero, which empties the file.
    if (cap < 0) cap = 0;
    const std::int64_t size = sizeOf(fd);
    if (size < 0) return false;
    if (size <= cap) return true;
    // Moving forward is safe: every read position lies past the write position.
    const std::int64_t from = size - cap;
    std::vector<char> buf(kChunk);
    std::int64_t done = 0;
    while (done < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, cap - done));
        const ssize_t n = preadFull(fd, buf.data(), want, static_cast<off_t>(from + done));
        if (n <= 0) return false;
        if (!pwriteAll(fd, buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(done))) return false;
        done += n;
    }
    if (::ftruncate(fd, static_cast<off_t>(cap)) != 0) return false;
    ::fsync(fd);
    return true;
}

} // namespace diagnostics::logfiles
