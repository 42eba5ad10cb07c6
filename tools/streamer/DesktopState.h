#pragma once
// What the client's input did to the synthetic desktop: the last keys typed
// and where the pointer was last. Written by the control reader, read by the
// video thread.

#include <mutex>
#include <string>

namespace streamer {

class DesktopState {
public:
    struct Snapshot {
        std::string keys;
        bool hasPointer = false;
        int x = 0, y = 0;
    };

    static constexpr size_t kKeysKept = 40;

    void addKeyText(const std::string& text);
    void setPointer(int x, int y);
    void movePointer(int dx, int dy);
    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

} // namespace streamer
