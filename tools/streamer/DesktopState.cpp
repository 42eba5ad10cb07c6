/*
 * Guards the input-driven desktop state with one mutex. Writers change it in place and snapshot
 * returns a copy, so the reader never holds the lock while drawing.
 */
#include "DesktopState.h"

namespace streamer {

void DesktopState::addKeyText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.keys += text;
    // Keeps only the newest 40 characters: a string of 45 after the append loses its oldest 5.
    if (state_.keys.size() > kKeysKept) state_.keys.erase(0, state_.keys.size() - kKeysKept);
}

void DesktopState::setPointer(int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.hasPointer = true;
    state_.x = x;
    state_.y = y;
}

void DesktopState::movePointer(int dx, int dy) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.hasPointer = true;
    state_.x += dx;
    state_.y += dy;
}

DesktopState::Snapshot DesktopState::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

} // namespace streamer
