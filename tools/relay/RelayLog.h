#pragma once
// One line per event on standard error, prefixed with the program name and a
// time stamp. Relay keys are secrets: no line ever carries one.

namespace relay {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace relay
