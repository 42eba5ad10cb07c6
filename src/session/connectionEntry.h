#pragma once
// One live connection of the connection manager: its own copy of the record,
// the connection, and the session windows (the main one and one more per
// further remote display). Lives and is used on the main thread only; the
// connection reaches it through SessionEntry, always on the main thread.

#include "platform/WorkerThread.h"
#include "session/ConnectionManagerDelegate.h"
#include "session/ConnectionRecord.h"
#include "session/SessionEntry.h"

#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace session {

class SessionWindowDelegate;
class veskConnection;

// What an entry needs from the window side. The window object itself is the
// session window's business; the entry only creates, shows, and closes it.
class connectionEntry : public SessionEntry {
public:
    static constexpr uint32_t kAllDisplays = uint32_t(-2);
    static constexpr uint32_t kNoDisplay = uint32_t(-1);

    // initWithKey:withRecord:
    connectionEntry(const QString& key, ConnectionRecord record, ConnectionManagerDelegate& windows);
    ~connectionEntry() override;
    connectionEntry(const connectionEntry&) = delete;
    connectionEntry& operator=(const connectionEntry&) = delete;

    // SessionEntry (main thread).
    void setVideoFrame(const media::VideoPicture& picture) override;
    std::shared_ptr<media::FrameSink> frameSinkForDisplay(uint32_t displayID) override;
    void clearRetryStartTime() override { retryStartTime = 0; }
    void setStreamerControlDisplayID(uint32_t displayID) override { streamerControlDisplayID = displayID; }
    // The main window and the extra windows.
    std::vector<SessionWindowDelegate*> sessionWindows() const override;

    // The window that shows displayID, opening a free extra window for it
    // when all displays are shown at once; nullptr when there is none.
    SessionWindowDelegate* getStreamWindowForDisplayID(uint32_t displayID, int withWidth, int andHeight);
    // Windows now show other displays (or none): pictures are routed anew.
    // Whoever changes currentDisplayID calls it too.
    void displaysReassigned();
    // Makes n-1 extra windows exist, all hidden and showing no display.
    void initStreamWindowsFromDisplayCount(int n);
    // Opens the main window (once); false when the factory gave none.
    bool createStreamWindow();
    // The main window stops showing the session (it stays open).
    void stopWindow();
    // Every window of the entry goes away.
    void closeWindow();
    void closeExternalDisplayWindows();
    void hideExternalWindows();
    void bringToFront();
    QString getDisplayNameForDisplayID(uint32_t displayID) const;
    int getSessionType() const { return record.sessionType; }

    // Cancels the probe thread and drops pending delayed calls (retry timer).
    void cancelDelayedCalls();
    // A delayed call on the main thread that is dropped when the entry
    // cancels its delayed calls or goes away first.
    void afterDelay(int ms, std::function<void()> fn);

    QString conn_key;
    ConnectionRecord record;
    std::shared_ptr<veskConnection> ic;
    SessionWindowDelegate* windowController = nullptr;
    platform::WorkerThread relayConnectThread;
    bool started = false;
    std::vector<SessionWindowDelegate*> streamWindowControllers;
    QVariantList displayArray;
    uint32_t currentDisplayID = 0;
    uint32_t streamerControlDisplayID = 0;
    uint32_t clientControlDisplayID = 0;
    uint32_t retryStartTime = 0;

private:
    void release(SessionWindowDelegate* window);
    void bindWindow(SessionWindowDelegate* window);

    ConnectionManagerDelegate& windows_;
    uint32_t mainDisplay_ = kNoDisplay;
    std::vector<uint32_t> extraDisplays_;  // the display of each extra window
    std::shared_ptr<int> delayedGeneration_ = std::make_shared<int>(0);
};

} // namespace session
