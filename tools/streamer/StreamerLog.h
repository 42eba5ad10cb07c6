#pragma once
// One line per event on standard error, prefixed with the program name and
// the wall-clock time. Security codes, digests and keys never appear in a line.

namespace streamer {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Per-frame and per-token lines, only with --verbose.
void setVerbose(bool on);
bool verbose();

} // namespace streamer
