#include "platform/NotificationCenter.h"

namespace platform {

struct NotificationCenter::Entry {
    Token token;
    QString name;
    const void* object;
    Callback cb;
    // Held while the callback runs, so removeObserver() can wait for a running
    // call on another thread to finish before it returns.
    std::recursive_mutex running;
    bool removed = false;
};

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const void* object,
                                                          Callback cb) {
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->object = object;
    e->cb = std::move(cb);
    std::lock_guard lock(mutex_);
    e->token = nextToken_++;
    entries_.push_back(e);
    return e->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Entry> found;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->token == token) {
                found = *it;
                entries_.erase(it);
                break;
            }
        }
    }
    if (!found) return;
    // Waits for a callback running on another thread; on the same thread the
    // recursive lock lets an observer remove itself from inside its callback.
    std::lock_guard running(found->running);
    found->removed = true;
}

void NotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_)
            if (e->name == name && (!e->object || e->object == object)) targets.push_back(e);
    }
    Notification n{name, object, userInfo};
    for (auto& e : targets) {
        std::lock_guard running(e->running);
        if (!e->removed) e->cb(n);
    }
}

} // namespace platform
