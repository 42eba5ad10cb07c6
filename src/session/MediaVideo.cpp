/*
 * Wraps the media library's video receiver as SessionVideo; create hands it the connection by
 * pointer and the shared benchmark collector, and each session call is forwarded unchanged.
 */
#include "session/MediaVideo.h"

#include "media/veskVideo.h"
#include "session/veskConnection.h"

namespace session {

std::unique_ptr<SessionVideo> MediaVideo::create(veskConnection& connection, std::shared_ptr<SessionBench> bench) {
    auto video = media::veskVideo::initWithConnection(&connection, std::move(bench));
    // Returns nullptr on failure, so a constructed MediaVideo always holds a receiver.
    if (!video) return nullptr;
    return std::unique_ptr<SessionVideo>(new MediaVideo(std::move(video)));
}

MediaVideo::MediaVideo(std::unique_ptr<media::veskVideo> video) : video_(std::move(video)) {}

MediaVideo::~MediaVideo() {
    if (video_) video_->stop();
}

void MediaVideo::stop() { video_->stop(); }
void MediaVideo::streamDecodePauseSwitch(bool paused) { video_->streamDecodePauseSwitch(paused); }
void MediaVideo::screenSwitchNext() { video_->screenSwitchNext(); }
void MediaVideo::screenSwitchPrevious() { video_->screenSwitchPrevious(); }
// The receiver takes sharpness as an integer: 1 for sharp, 0 for smooth.
void MediaVideo::switchSharpSmooth(bool sharp) { video_->switchSharpSmooth(sharp ? 1 : 0); }
void MediaVideo::setChangeScaleRequest(int count) { video_->setChangeScaleRequest(count); }

} // namespace session
