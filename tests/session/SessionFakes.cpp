/*
 * Test doubles for what surrounds a veskConnection. TestHost records mapped error codes and
 * password prompts and forwards the mapping to app::ErrorMessage. RecordingWindow turns each
 * delegate call into a text line and copies incoming pictures. TestFactory creates a FakeVideo
 * whose worker thread drives the connection's video read loop and counts frames.
 * NotificationRecorder subscribes to named notifications. Every class guards its recorded state
 * with its own mutex, because calls arrive from connection and worker threads, and every getter
 * returns a copy.
 */
#include "session/SessionFakes.h"

#include "app/ErrorMessage.h"

#include <cstring>

namespace sessiontest {

// The pair is recorded under the lock, but the lock is released before the real mapping runs.
// mapped_ is mutable because this method is const.
int TestHost::mapErrCode(int code, int withStep) const {
    {
        std::lock_guard lock(mutex_);
        mapped_.emplace_back(code, withStep);
    }
    return app::ErrorMessage::mapErrCode(code, withStep);
}

// Only withError is recorded. The result is whatever the test put in promptOpens, and the
// connection and window are not used.
bool TestHost::showInputPassword(session::veskConnection&, session::SessionWindowDelegate*, int withError) {
    std::lock_guard lock(mutex_);
    prompts_.push_back(withError);
    return promptOpens;
}

// Starts from the base dictionary and overwrites three keys with fixed values, so tests can
// compare them exactly.
QVariantMap TestHost::clientInfoDict() const {
    QVariantMap info = SessionHost::clientInfoDict();
    info["UUID"] = "0123456789abcdef0123456789abcdef";
    info["BUNDLEID"] = "com.quenlo.fielddesk";
    info["APPVERSION"] = "1.2.3";
    return info;
}

// Counts starts minus stops after the base call. For example, true, true, false leaves 1.
void TestHost::setSessionRunning(bool running) {
    SessionHost::setSessionRunning(running);
    running_ += running ? 1 : -1;
}

std::vector<std::pair<int, int>> TestHost::mapped() const {
    std::lock_guard lock(mutex_);
    return mapped_;
}

std::vector<int> TestHost::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

// Records only whether the pointer was null.
void RecordingWindow::setIC(session::veskConnection* connection) {
    std::lock_guard lock(mutex_);
    calls_.push_back(connection ? "setIC" : "setIC(null)");
}

void RecordingWindow::updateSessionState(int state) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("updateSessionState %1").arg(state));
}

void RecordingWindow::startRemoteSessionWindowWithSize(bool andStart, int width, int height) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("startRemoteSessionWindowWithSize %1 %2x%3").arg(andStart).arg(width).arg(height));
}

void RecordingWindow::startRemoteVideoView() {
    std::lock_guard lock(mutex_);
    calls_.push_back("startRemoteVideoView");
}

void RecordingWindow::setRemoteCursorBlendingCap(bool capable) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("setRemoteCursorBlendingCap %1").arg(capable));
}

// Every frame is counted, but copying is skipped once keepPictures pictures are stored. With the
// default 200 and 250 frames, pictureCount is 250 and 200 pictures are kept. The copy itself runs
// outside the lock.
void RecordingWindow::setVideoFrame(const media::VideoPicture& picture) {
    {
        std::lock_guard lock(mutex_);
        ++pictureCount_;
        if (pictures_.size() >= keepPictures) return;
    }
    Picture p;
    p.width = picture.width;
    p.height = picture.height;
    p.displayID = picture.displayID;
    p.ts = picture.ts;
    // Takes width bytes from each row and drops the stride padding. A null plane leaves the output
    // empty, so FakeVideo's pictures have empty u and v.
    auto copyPlane = [&](int plane, int width, int height, QByteArray& out) {
        if (!picture.planes[plane]) return;
        for (int row = 0; row < height; ++row)
            out.append(reinterpret_cast<const char*>(picture.planes[plane] + row * picture.strides[plane]), width);
    };
    copyPlane(0, picture.width, picture.height, p.y);
    // Chroma dimensions are halved and rounded up: a width of 5 gives 3.
    copyPlane(1, (picture.width + 1) / 2, (picture.height + 1) / 2, p.u);
    copyPlane(2, (picture.width + 1) / 2, (picture.height + 1) / 2, p.v);
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(p));
}

void RecordingWindow::connectionError(int code) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("connectionError %1").arg(code));
}

void RecordingWindow::updateVideoNotice(const media::VideoNotice& notice) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("updateVideoNotice %1").arg(int(notice.kind)));
}

void RecordingWindow::updateUACStatus(int status) {
    std::lock_guard lock(mutex_);
    calls_.push_back(QString("updateUACStatus %1").arg(status));
}

void RecordingWindow::forceDisconnect() {
    std::lock_guard lock(mutex_);
    calls_.push_back("forceDisconnect");
}

void RecordingWindow::waitForPermission() {
    std::lock_guard lock(mutex_);
    calls_.push_back("waitForPermission");
}

void RecordingWindow::streamerClientCountChanged() {
    std::lock_guard lock(mutex_);
    calls_.push_back("streamerClientCountChanged");
}

void RecordingWindow::streamerNoControl() {
    std::lock_guard lock(mutex_);
    calls_.push_back("streamerNoControl");
}

std::vector<QString> RecordingWindow::callsStartingWith(const QString& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<QString> out;
    for (const QString& c : calls_)
        if (c.startsWith(prefix)) out.push_back(c);
    return out;
}

std::vector<QString> RecordingWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordingWindow::Picture> RecordingWindow::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

size_t RecordingWindow::pictureCount() const {
    std::lock_guard lock(mutex_);
    return pictureCount_;
}

// The thread starts right away. run reads connection_ through the atomic.
FakeVideo::FakeVideo(session::veskConnection& connection, std::atomic<int>* frames)
    : connection_(&connection), frames_(frames) {
    thread_.start("fake video", [this](const std::atomic<bool>& cancelled) { run(cancelled); });
}

FakeVideo::~FakeVideo() { stop(); }

// The pointer is cleared before cancelling, so the loop's next load sees null and returns. The
// join waits up to 15 seconds.
void FakeVideo::stop() {
    connection_ = nullptr;
    thread_.cancel();
    thread_.join(15);
}

// Order: a start token with display 0, then the pre state is posted. The post state and
// firstFrameGet follow only after the first payload is read. Each frame ends with a next token for
// its display. Any failed read, stream error, or zero return from sendToken ends the thread.
void FakeVideo::run(const std::atomic<bool>& cancelled) {
    session::veskConnection* c = connection_.load();
    if (!c) return;
    c->sendToken(0x12340001, 0);
    int pre = 0, post = 0;
    c->getConnectionStateFirstFramePre(&pre, &post);
    c->postEstablishState(pre);
    bool first = true;
    while (!cancelled) {
        c = connection_.load();
        if (!c || c->streamError()) return;
        uint32_t size = 0, ts = 0, display = 0;
        if (!c->readVideoHeader(0, &size, &ts, &display)) return;
        // Headers announcing more than 1 MiB (1048576 bytes) end the loop before any allocation.
        if (size > (1u << 20)) return;
        QByteArray payload(int(size), '\0');
        // A zero-size payload skips the data read but still produces a picture.
        if (size && c->readVideoData(0, reinterpret_cast<uint8_t*>(payload.data()), int(size)) == 0) return;
        if (first) {
            c->postEstablishState(post);
            c->firstFrameGet();
            first = false;
        }
        if (frames_) ++*frames_;
        // A 4 x 2 picture made of the payload's first 8 bytes.
        uint8_t luma[8] = {};
        // Short payloads leave the remaining luma bytes at zero; a 3-byte payload gives 5 zeros.
        std::memcpy(luma, payload.constData(), std::min<size_t>(8, size_t(payload.size())));
        media::VideoPicture picture;
        picture.planes[0] = luma;
        picture.strides[0] = 4;
        picture.width = 4;
        picture.height = 2;
        picture.displayID = display;
        picture.ts = ts;
        c->setWinVideoFrame(picture);
        if (c->sendToken(0x12340000, display) == 0) return;
    }
}

// The bench is ignored. framesRead becomes the frame counter. With waitForVideoEnd set, this waits
// up to 5 seconds for the receiver thread to end.
std::unique_ptr<session::SessionVideo> TestFactory::createVideo(session::veskConnection& connection,
                                                                const std::shared_ptr<session::SessionBench>&) {
    ++videosCreated;
    auto video = std::make_unique<FakeVideo>(connection, &framesRead);
    if (waitForVideoEnd) video->waitEnded(5);
    return video;
}

// Each name gets an observer for any object (nullptr). The guards are kept for the recorder's
// lifetime, and each posting stores its name, object and userInfo.
NotificationRecorder::NotificationRecorder(const std::vector<QString>& names) {
    for (const QString& name : names) {
        guards_.emplace_back(platform::NotificationCenter::shared().addObserver(
            name, nullptr, [this](const platform::Notification& n) {
                std::lock_guard lock(mutex_);
                entries_.push_back({n.name, n.object, n.userInfo});
            }));
    }
}

std::vector<NotificationRecorder::Entry> NotificationRecorder::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Exact name match over a copy taken under the lock. count relies on this method.
std::vector<NotificationRecorder::Entry> NotificationRecorder::named(const QString& name) const {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
        if (e.name == name) out.push_back(e);
    return out;
}

// A loopback record with only these fields set; everything else keeps its default.
session::ConnectionRecord recordFor(int port, const QString& password) {
    session::ConnectionRecord r;
    r.name = "Office";
    r.address = "127.0.0.1";
    r.port = port;
    r.password = password;
    r.resolution = 1;
    return r;
}

} // namespace sessiontest
