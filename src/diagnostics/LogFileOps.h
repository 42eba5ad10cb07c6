#pragma once
// Plain POSIX file work for the connection log. Every open refuses symbolic
// links and anything that is not a regular file (a FIFO put in place of the log
// must not block a writer), and every copy streams in small chunks so that a
// big history never sits in memory. All calls report failure by their result;
// none throws.

#include <QString>

#include <cstdint>
#include <sys/types.h>

namespace diagnostics::logfiles {

// Opens a regular file with the given flags (O_CREAT files get mode 0600).
// Returns the descriptor or -1.
int openRegular(const QString& path, int flags);
void closeFd(int fd);

// True when path names a regular file (not following a symbolic link).
bool isRegularFile(const QString& path);
// Size of an open file, -1 on failure.
std::int64_t sizeOf(int fd);

bool writeAll(int fd, const char* data, std::size_t size);
// Copies length bytes starting at srcOffset to the end of an O_APPEND file.
bool appendRange(int srcFd, std::int64_t srcOffset, std::int64_t length, int dstFd);
// Keeps only the last cap bytes of an open file, moving them to its start.
bool keepTail(int fd, std::int64_t cap);

} // namespace diagnostics::logfiles
