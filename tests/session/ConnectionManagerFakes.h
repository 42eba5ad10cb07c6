#pragma once
// What surrounds the connection manager in a test: session windows that
// record what they are told, and the hooks that create and close them.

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
    int pictures = 0;
    uint32_t lastDisplay = 0;
    std::vector<int> states;
};

// Windows created and closed through the manager's hooks, and the messages
// it gave the user (dismissed at once unless holdErrors).
struct ManagerWorld {
    struct Error {
        QString key;
        int code = 0;
        int index = 0;
        QString message;
    };

    session::ConnectionManager::Hooks hooks() {
        session::ConnectionManager::Hooks h;
        h.windows.createWindow = [this](const QString& key, const session::ConnectionRecord&) {
            auto* w = new CountingWindow;
            created.push_back(w);
            open.insert(w);
            createdFor.push_back(key);
            return w;
        };
        h.windows.showWindow = [this](session::SessionWindowDelegate* w, const QString&) { shown.push_back(w); };
        h.windows.closeWindow = [this](session::SessionWindowDelegate* w) {
            open.erase(static_cast<CountingWindow*>(w));
            delete w;
        };
        h.showError = [this](const QString& key, int code, int index, const QString& message,
                             std::function<void()> dismissed) {
            errors.push_back({key, code, index, message});
            if (holdErrors)
                pending.push_back(std::move(dismissed));
            else
                dismissed();
        };
        return h;
    }

    std::vector<CountingWindow*> created;  // may be deleted: compare, do not use, unless in open
    std::set<CountingWindow*> open;
    std::vector<QString> createdFor;
    std::vector<session::SessionWindowDelegate*> shown;
    std::vector<Error> errors;
    std::vector<std::function<void()>> pending;
    bool holdErrors = false;
};

struct OfflineAgent : session::ConnectionProbeAgent {};

} // namespace sessiontest
