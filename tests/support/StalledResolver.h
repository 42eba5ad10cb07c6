#pragma once

// A name server that does not answer: the look-up of "stalled.test" stalls
// until released (or a minute has passed, so that a faulty connect cannot hang
// a test for ever) and then answers 127.0.0.1; every other name answers
// 127.0.0.1 at once. Installed for the lifetime of the object; the destructor
// releases every stalled look-up and waits for it before it restores
// getaddrinfo.

#include "transport/StreamSocket.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>

namespace testsupport {

class StalledResolver {
public:
    StalledResolver() {
        transport::setNameResolverForTesting([this](const char* host, const char* service, const addrinfo* hints,
                                                    addrinfo** result) {
            const bool stall = std::strcmp(host, "stalled.test") == 0;
            {
                std::unique_lock lock(mutex_);
                ++entered_;
                changed_.notify_all();
                if (stall) changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            }
            addrinfo numeric = *hints;
            numeric.ai_flags |= AI_NUMERICHOST;
            const int rc = ::getaddrinfo("127.0.0.1", service, &numeric, result);
            std::lock_guard lock(mutex_);
            ++returned_;
            changed_.notify_all();
            return rc;
        });
    }
    ~StalledResolver() {
        release();
        waitReturned(entered());
        transport::setNameResolverForTesting(nullptr);
    }
    StalledResolver(const StalledResolver&) = delete;
    StalledResolver& operator=(const StalledResolver&) = delete;

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    int returned() const {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    bool waitEntered(int n = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    bool waitReturned(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(70), [&] { return returned_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int entered_ = 0;
    int returned_ = 0;
};

} // namespace testsupport
