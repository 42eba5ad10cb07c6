#pragma once
// The session's view of the video receiver of the media library.

#include "session/SessionReceivers.h"

#include <memory>

namespace media {
class veskVideo;
}

namespace session {

class veskConnection;

class MediaVideo : public SessionVideo {
public:
    // Starts receiving at once; nullptr when the receiver could not start.
    // The receiver's threads share the benchmark collector.
    static std::unique_ptr<SessionVideo> create(veskConnection& connection, std::shared_ptr<SessionBench> bench);
    ~MediaVideo() override;

    void stop() override;
    void streamDecodePauseSwitch(bool paused) override;
    void screenSwitchNext() override;
    void screenSwitchPrevious() override;
    void switchSharpSmooth(bool sharp) override;
    void setChangeScaleRequest(int count) override;

private:
    explicit MediaVideo(std::unique_ptr<media::veskVideo> video);
    std::unique_ptr<media::veskVideo> video_;
};

} // namespace session
