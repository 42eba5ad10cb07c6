/*
 * Keeps the process-wide list of remembered secrets behind one mutex and rewrites text by
 * replacing each secret with its short digest label. remember keeps the list ordered longest
 * first, and hideIn and appearIn walk it in that order.
 */
#include "platform/LogSecrets.h"

#include <QCryptographicHash>
#include <QList>

#include <algorithm>
#include <mutex>

namespace platform::secrets {

namespace {

struct Remembered {
    QString secret;
    QString label;
};

std::mutex& secretsMutex() {
    static std::mutex m;
    return m;
}

// Longest first, so that a secret holding a shorter one is replaced whole.
QList<Remembered>& remembered() {
    static QList<Remembered> list;
    return list;
}

QByteArray sha256Hex(const QString& text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

} // namespace

void remember(const QString& secret) {
    // Secrets that are too short are dropped silently, with no log line.
    if (secret.size() < kMinLength) return;
    // The hash is computed before the lock is taken, which keeps hashing out of the critical
    // section.
    const QString name = label(secret);
    std::lock_guard lock(secretsMutex());
    QList<Remembered>& list = remembered();
    for (const Remembered& r : list)
        if (r.secret == secret) return;
    // Inserts before the first shorter entry, so entries of equal length keep their arrival order;
    // for example, lengths 9 and 5 plus a new 7 give 9, 7, 5.
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const Remembered& r) { return r.secret.size() < secret.size(); });
    list.insert(at, {secret, name});
}

QString label(const QString& secret) {
    return QStringLiteral("sha256:") + QString::fromLatin1(sha256Hex(secret).left(12));
}

QString digest(const QString& text) { return QStringLiteral("sha256:") + QString::fromLatin1(sha256Hex(text)); }

QString hideIn(const QString& text) {
    std::lock_guard lock(secretsMutex());
    QString out = text;
    for (const Remembered& r : remembered())
        if (out.contains(r.secret)) out.replace(r.secret, r.label);
    return out;
}

bool appearIn(const QString& text) {
    std::lock_guard lock(secretsMutex());
    for (const Remembered& r : remembered())
        if (text.contains(r.secret)) return true;
    return false;
}

void forgetAllForTesting() {
    std::lock_guard lock(secretsMutex());
    remembered().clear();
}

} // namespace platform::secrets
