#pragma once
// Process-wide named notifications. Observers are called synchronously on the
// posting thread, in the order they were added. Names are matched exactly.
// An observer may be removed from any thread, including from inside its own
// callback; once removeObserver() returns, the callback is not entered again.

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

struct Notification {
    QString name;
    const void* object = nullptr;  // the sender, compared by address only
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& shared();

    // object == nullptr observes every sender of that name.
    Token addObserver(const QString& name, const void* object, Callback cb);
    void removeObserver(Token token);

    void post(const QString& name, const void* object = nullptr,
              const QVariantMap& userInfo = {});

private:
    struct Entry;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
};

// Removes its observer when it goes out of scope.
class ObserverGuard {
public:
    ObserverGuard() = default;
    explicit ObserverGuard(NotificationCenter::Token t) : token_(t) {}
    ~ObserverGuard() { reset(); }
    ObserverGuard(ObserverGuard&& o) noexcept : token_(o.token_) { o.token_ = 0; }
    ObserverGuard& operator=(ObserverGuard&& o) noexcept {
        if (this != &o) { reset(); token_ = o.token_; o.token_ = 0; }
        return *this;
    }
    void reset() {
        if (token_) NotificationCenter::shared().removeObserver(token_);
        token_ = 0;
    }

private:
    NotificationCenter::Token token_ = 0;
};

} // namespace platform
