#pragma once
// Stand-ins for what surrounds a connection in the program: the application
// host, the session window, a video receiver that reads frames the way the
// real one does, and a recorder of notifications.

#include "platform/NotificationCenter.h"
#include "platform/WorkerThread.h"
#include "session/ReceiverFactory.h"
#include "session/SessionHost.h"
#include "session/SessionNotifications.h"
#include "session/SessionWindowDelegate.h"
#include "session/veskConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sessiontest {

class TestHost : public session::SessionHost {
public:
    int mapErrCode(int code, int withStep) const override;
    bool showInputPassword(session::veskConnection& connection, session::SessionWindowDelegate* window,
                           int withError) override;
    QString computerName() const override { return computerName_; }
    QVariantMap clientInfoDict() const override;
    QString getClientDisplayName(const session::ConnectionRecord&) const override { return "Desk Tester"; }
    QString accountUserName() const override { return "Tester@Example.com"; }
    QString accountPassword() const override { return "account-secret"; }
    void setSessionRunning(bool running) override;

    std::vector<std::pair<int, int>> mapped() const;  // (code, step) pairs asked for
    std::vector<int> prompts() const;
    int runningCount() const { return running_.load(); }

    bool promptOpens = false;
    QString computerName_ = "test-client";

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<int, int>> mapped_;
    std::vector<int> prompts_;
    std::atomic<int> running_{0};
};

class RecordingWindow : public session::SessionWindowDelegate {
public:
    void setIC(session::veskConnection* connection) override;
    void updateSessionState(int state) override;
    void startRemoteSessionWindowWithSize(bool andStart, int width, int height) override;
    void startRemoteVideoView() override;
    void setRemoteCursorBlendingCap(bool capable) override;
    void setVideoFrame(const media::VideoPicture& picture) override;
    // The session's events, recorded as "connectionError 6",
    // "updateVideoNotice 3", "updateUACStatus 2", "forceDisconnect", ...
    void connectionError(int code) override;
    void updateVideoNotice(const media::VideoNotice& notice) override;
    void updateUACStatus(int status) override;
    void forceDisconnect() override;
    void waitForPermission() override;
    void streamerClientCountChanged() override;
    void streamerNoControl() override;

    std::vector<QString> calls() const;
    // The calls that begin with prefix.
    std::vector<QString> callsStartingWith(const QString& prefix) const;
    struct Picture {
        int width = 0;
        int height = 0;
        uint32_t displayID = 0;
        uint32_t ts = 0;
        QByteArray y, u, v;  // the planes, row after row without padding
    };
    // The first keepPictures pictures are kept whole; all are counted.
    std::vector<Picture> pictures() const;
    size_t pictureCount() const;
    size_t keepPictures = 200;

private:
    mutable std::mutex mutex_;
    std::vector<QString> calls_;
    std::vector<Picture> pictures_;
    size_t pictureCount_ = 0;
};

// Reads frames like the real receiver (start token, header, payload, next
// token) and hands each payload on as a tiny grey picture whose luma is the
// payload's first bytes.
class FakeVideo : public session::SessionVideo {
public:
    FakeVideo(session::veskConnection& connection, std::atomic<int>* frames);
    ~FakeVideo() override;
    void stop() override;
    void streamDecodePauseSwitch(bool) override {}
    void screenSwitchNext() override {}
    void screenSwitchPrevious() override {}
    void switchSharpSmooth(bool) override {}
    void setChangeScaleRequest(int) override {}
    bool waitEnded(double seconds) { return thread_.join(seconds); }

private:
    void run(const std::atomic<bool>& cancelled);
    std::atomic<session::veskConnection*> connection_;
    std::atomic<int>* frames_;
    platform::WorkerThread thread_;
};

class TestFactory : public session::ReceiverFactory {
public:
    std::unique_ptr<session::SessionVideo> createVideo(session::veskConnection& connection,
                                                       const std::shared_ptr<session::SessionBench>& bench) override;
    std::atomic<int> framesRead{0};
    std::atomic<int> videosCreated{0};
    // Return from createVideo only once the receiver's thread has ended
    // (it ends at its first failed read).
    bool waitForVideoEnd = false;
};

// Records every posting of the given names, from any thread.
class NotificationRecorder {
public:
    explicit NotificationRecorder(const std::vector<QString>& names);
    struct Entry {
        QString name;
        const void* object;
        QVariantMap userInfo;
    };
    std::vector<Entry> entries() const;
    std::vector<Entry> named(const QString& name) const;
    size_t count(const QString& name) const { return named(name).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<platform::ObserverGuard> guards_;
};

// A record pointing at the fake streamer.
session::ConnectionRecord recordFor(int port, const QString& password = QString(40, u'a'));

} // namespace sessiontest
