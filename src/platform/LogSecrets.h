#pragma once
// Secrets that must never reach the log, and the digests that stand for them.
//
// Code that gets hold of a secret which may end up inside other text (a shared
// token is part of the connection key, and the key is in many log lines)
// remembers it here; the log replaces every remembered secret in each line by
// a short digest label before the line is written anywhere. Other code can ask
// whether a text carries a remembered secret, for example to store something
// under a digest of the text instead of the text itself.
//
// Thread-safe. Secrets shorter than kMinLength are not remembered: replacing
// every occurrence of a two-letter text would garble the log without hiding
// anything worth hiding.

#include <QString>

namespace platform::secrets {

constexpr qsizetype kMinLength = 4;

// Remembers a secret for the rest of the process.
void remember(const QString& secret);

// "sha256:" and the first 12 hexadecimal digits of the SHA-256 digest of the
// text's UTF-8 bytes: tells equal secrets apart in a log without showing them.
QString label(const QString& secret);

// "sha256:" and the full SHA-256 digest (64 hexadecimal digits).
QString digest(const QString& text);

// The text with every remembered secret replaced by its label.
QString hideIn(const QString& text);

// Whether the text holds a remembered secret.
bool appearIn(const QString& text);

// Forgets every secret (tests only).
void forgetAllForTesting();

} // namespace platform::secrets
