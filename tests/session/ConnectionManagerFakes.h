#pragma once
// What surrounds the connection manager in a test: session windows that
// record what they are told, and the manager delegate that creates and closes them.

#include "session/ConnectionManager.h"
#include "session/SessionWindowDelegate.h"

#include <QString>

#include <functional>
#include <set>
#include <vector>

namespace sessiontest {

class CountingWindow : public session::SessionWindowDelegate {
public:
    void setVideoFrame(const media::VideoPicture& picture) override {
        ++pictures;
        lastDisplay = picture.displayID;
    }
    void updateSessionState(int state) override { states.push_back(state); }
    void connectionError(int code) override { errors.push_back(code); }
    void updateUACStatus(int status) override { uacStatus.push_back(status); }
    void forceDisconnect() override { ++forcedDisconnects; }
    int pictures = 0;
    uint32_t lastDisplay = 0;
    std::vector<int> states;
    std::vector<int> errors;
    std::vector<int> uacStatus;
    int forcedDisconnects = 0;
};

// Windows created and closed through the manager's delegate, and the messages
// it gave the user (dismissed at once unless holdErrors).
struct ManagerWorld {
    struct Error {
        QString key;
        int code = 0;
        int index = 0;
        QString message;
    };

    // The manager's delegate: it records windows and messages.
    struct Delegate : session::ConnectionManagerDelegate {
        explicit Delegate(ManagerWorld& w) : world(w) {}
        session::SessionWindowDelegate* createSessionWindow(const QString& key,
                                                            const session::ConnectionRecord&) override {
            auto* w = new CountingWindow;
            world.created.push_back(w);
            world.open.insert(w);
            world.createdFor.push_back(key);
            return w;
        }
        void showSessionWindow(session::SessionWindowDelegate* w, const QString&) override { world.shown.push_back(w); }
        void closeSessionWindow(session::SessionWindowDelegate* w) override {
            world.open.erase(static_cast<CountingWindow*>(w));
            delete w;
        }
        bool showConnectionError(const QString& key, int code, int index, const QString& message,
                                 std::function<void()> dismissed) override {
            world.errors.push_back({key, code, index, message});
            if (world.holdErrors)
                world.pending.push_back(std::move(dismissed));
            else
                dismissed();
            return true;
        }
        void connectionEnded(const QString& key) override { world.ended.push_back(key); }
        ManagerWorld& world;
    };
    session::ConnectionManagerDelegate* delegate() { return &delegate_; }

    std::vector<CountingWindow*> created;  // may be deleted: compare, do not use, unless in open
    std::set<CountingWindow*> open;
    std::vector<QString> createdFor;
    std::vector<session::SessionWindowDelegate*> shown;
    std::vector<Error> errors;
    std::vector<QString> ended;  // connectionEnded, in order
    std::vector<std::function<void()>> pending;
    bool holdErrors = false;
    Delegate delegate_{*this};
};

struct OfflineAgent : session::ConnectionProbeAgent {};

} // namespace sessiontest
