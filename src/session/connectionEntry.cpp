/*
 * Keeps an entry's session windows and which remote display each one shows. The main window is
 * paired with mainDisplay_, and each extra window in streamWindowControllers with the
 * extraDisplays_ slot of the same index. Every change to those pairings ends in
 * displaysReassigned, so the connection reroutes its pictures through resetFrameSinks. Delayed
 * calls hold a weak token to delayedGeneration_, so replacing or destroying that token drops them.
 * The destructor runs in this order: cancel delayed calls, detach the connection, then close every
 * window.
 */
#include "session/connectionEntry.h"

#include "platform/MainThread.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskConnection.h"

#include <QVariantMap>

#include <utility>

namespace session {

connectionEntry::connectionEntry(const QString& key, ConnectionRecord rec, ConnectionManagerDelegate& windows)
    : conn_key(key), record(std::move(rec)), windows_(windows) {}

connectionEntry::~connectionEntry() {
    // Cancelled first so that no pending retry runs against an entry that is being destroyed. The
    // connection is then detached before the windows go away.
    cancelDelayedCalls();
    if (ic) ic->setEntry(nullptr);
    closeWindow();
}

std::vector<SessionWindowDelegate*> connectionEntry::sessionWindows() const {
    std::vector<SessionWindowDelegate*> windows;
    // The main window comes first, then each extra window that is not null.
    if (windowController) windows.push_back(windowController);
    for (SessionWindowDelegate* w : streamWindowControllers)
        if (w) windows.push_back(w);
    return windows;
}

void connectionEntry::cancelDelayedCalls() {
    relayConnectThread.cancel();
    // Pending calls hold weak references to the old int. Replacing the shared_ptr frees it, so
    // their lock() fails. For example, a call scheduled for 3000 ms that is cancelled after 1000
    // ms never runs.
    delayedGeneration_ = std::make_shared<int>(0);  // earlier calls see their token expire
}

void connectionEntry::afterDelay(int ms, std::function<void()> fn) {
    std::weak_ptr<int> token = delayedGeneration_;
    platform::runOnMainAfter(ms, [token, fn = std::move(fn)] {
        // The token also expires when the entry itself is destroyed, because the member shared_ptr
        // dies with it.
        if (token.lock()) fn();
    });
}

void connectionEntry::release(SessionWindowDelegate* window) {
    if (!window) return;
    // The window is unbound from the connection before the delegate closes it.
    window->setIC(nullptr);
    windows_.closeSessionWindow(window);
}

void connectionEntry::bindWindow(SessionWindowDelegate* window) {
    if (ic && window) window->setIC(ic.get());
}

bool connectionEntry::createStreamWindow() {
    // Calling this a second time keeps the existing window and does not show it again.
    if (windowController) return true;
    windowController = windows_.createSessionWindow(conn_key, record);
    if (!windowController) return false;
    bindWindow(windowController);
    windows_.showSessionWindow(windowController, record.name);
    return true;
}

void connectionEntry::bringToFront() {
    if (windowController) windows_.showSessionWindow(windowController, record.name);
}

void connectionEntry::stopWindow() {
    if (windowController) windowController->updateSessionState(0);
    // With no main display, the next picture in all-displays mode claims the main window anew.
    mainDisplay_ = kNoDisplay;
    displaysReassigned();
}

void connectionEntry::closeExternalDisplayWindows() {
    // The list is swapped out first, so streamWindowControllers is already empty and routing is
    // reset before any window is released.
    auto windows = std::exchange(streamWindowControllers, {});
    extraDisplays_.clear();
    displaysReassigned();
    for (SessionWindowDelegate* w : windows) release(w);
}

void connectionEntry::hideExternalWindows() {
    // The windows stay in the list for reuse by getStreamWindowForDisplayID; only their display
    // assignment is cleared.
    for (size_t i = 0; i < streamWindowControllers.size(); ++i) {
        windows_.hideSessionWindow(streamWindowControllers[i]);
        extraDisplays_[i] = kNoDisplay;
    }
    displaysReassigned();
}

void connectionEntry::closeWindow() {
    closeExternalDisplayWindows();
    // The connection must not call a window that is gone.
    if (ic && windowController && ic->sessionWindowDelegate() == windowController)
        ic->setSessionWindowDelegate(nullptr, conn_key);
    // The member is nulled before release runs, so nothing reaches the window while it closes.
    release(std::exchange(windowController, nullptr));
    mainDisplay_ = kNoDisplay;
    displaysReassigned();
}

void connectionEntry::initStreamWindowsFromDisplayCount(int n) {
    // Example: n = 3 displays ensures two extra windows, and n ≤ 1 creates none. Existing windows
    // are never removed. A factory that returns null stops the loop early.
    while (int(streamWindowControllers.size()) < n - 1) {
        SessionWindowDelegate* w = windows_.createSessionWindow(conn_key, record);
        if (!w) break;
        streamWindowControllers.push_back(w);
        extraDisplays_.push_back(kNoDisplay);
    }
    // Every extra window ends up hidden and unassigned, including ones that were showing a display
    // before.
    hideExternalWindows();
}

SessionWindowDelegate* connectionEntry::getStreamWindowForDisplayID(uint32_t displayID, int withWidth,
                                                                     int andHeight) {
    // In single-display mode the main window always answers. Otherwise the lookup tries, in order,
    // an existing assignment, a free main window, then the first free extra window, which is
    // bound, sized and shown. Example with one extra window: display 7 claims the main window, 9
    // claims the extra one, and 11 gets nullptr.
    if (currentDisplayID != kAllDisplays) return windowController;
    if (windowController && mainDisplay_ == displayID) return windowController;
    for (size_t i = 0; i < streamWindowControllers.size(); ++i)
        if (extraDisplays_[i] == displayID) return streamWindowControllers[i];
    if (windowController && mainDisplay_ == kNoDisplay) {
        mainDisplay_ = displayID;
        return windowController;
    }
    for (size_t i = 0; i < streamWindowControllers.size(); ++i) {
        if (extraDisplays_[i] != kNoDisplay) continue;
        SessionWindowDelegate* w = streamWindowControllers[i];
        extraDisplays_[i] = displayID;
        bindWindow(w);
        w->startRemoteSessionWindowWithSize(true, withWidth, andHeight);
        windows_.showSessionWindow(w, record.name);
        return w;
    }
    return nullptr;
}

std::shared_ptr<media::FrameSink> connectionEntry::frameSinkForDisplay(uint32_t displayID) {
    // The window getStreamWindowForDisplayID has just chosen, found again
    // without assigning anything.
    SessionWindowDelegate* w = nullptr;
    if (currentDisplayID != kAllDisplays) {
        w = windowController;
    } else if (displayID != kNoDisplay) {
        if (windowController && mainDisplay_ == displayID) w = windowController;
        for (size_t i = 0; !w && i < streamWindowControllers.size(); ++i)
            if (extraDisplays_[i] == displayID) w = streamWindowControllers[i];
    }
    // A display that has not been assigned yet yields nullptr, as does the kNoDisplay id in
    // all-displays mode.
    return w ? w->frameSink() : nullptr;
}

void connectionEntry::displaysReassigned() {
    if (ic) ic->resetFrameSinks();
}

void connectionEntry::setVideoFrame(const media::VideoPicture& picture) {
    // In all-displays mode a picture without a display id cannot be placed and is dropped. In
    // single-display mode it still goes to the main window.
    if (currentDisplayID == kAllDisplays && picture.displayID == kNoDisplay) return;
    if (SessionWindowDelegate* w = getStreamWindowForDisplayID(picture.displayID, picture.width, picture.height))
        w->setVideoFrame(picture);
}

QString connectionEntry::getDisplayNameForDisplayID(uint32_t displayID) const {
    // The first map in displayArray whose "id" matches wins; an empty name is returned when none
    // matches.
    for (const QVariant& v : displayArray) {
        const QVariantMap d = v.toMap();
        if (d.value("id").toUInt() == displayID) return d.value("name").toString();
    }
    return {};
}

} // namespace session
