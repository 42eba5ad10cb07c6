/*
 * Declares the audio receiver wrapper; its constructor is private, so only create can make one.
 */
#pragma once
// The session's view of the audio receiver of the media library.

#include "session/SessionReceivers.h"

#include <memory>

namespace media {
class veskAudio;
}

namespace session {

class veskConnection;

class MediaAudio : public SessionAudio {
public:
    // Returns nullptr when the media receiver could not be initialised.
    static std::unique_ptr<SessionAudio> create(veskConnection& connection);
    ~MediaAudio() override;

    void setAudioFramesInPacket(int frames) override;
    void start() override;
    void stopping() override;
    void stop() override;
    void setAudioMute(bool mute) override;
    void setAudioVolume(double volume) override;

private:
    explicit MediaAudio(std::unique_ptr<media::veskAudio> audio);
    std::unique_ptr<media::veskAudio> audio_;
};

} // namespace session
