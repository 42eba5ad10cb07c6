/*
 * Adapts the media library's audio receiver to SessionAudio. create copies the connection's
 * settings into the receiver's Settings and gives it a LinkedAudioConnection over the connection's
 * video link instead of the connection itself. This means the audio threads lose access to the
 * connection once the link is revoked. Each session call is then forwarded to the receiver.
 */
#include "session/MediaAudio.h"

#include "media/audio/veskAudio.h"
#include "session/veskConnection.h"

namespace session {

namespace {
// The audio threads reach the connection through its video link, which the
// connection revokes before it goes: after that every call answers as a
// failed channel.
class LinkedAudioConnection : public media::AudioConnection {
public:
    explicit LinkedAudioConnection(std::shared_ptr<media::VideoLink> link) : link_(std::move(link)) {}
    int readAudioData(void* buffer, int size) override {
        // Each call takes a fresh use of the link and holds it only for that call; an empty use
        // means the link is revoked, answered here with 0 bytes read.
        auto use = link_->use();
        return use ? connection(use)->readAudioData(buffer, size) : 0;
    }
    bool streamError() const override {
        auto use = link_->use();
        // After revocation this reports a stream error.
        return use ? use->streamError() : true;
    }
    void raiseStreamError() override {
        // Once the link is revoked, raising an error does nothing.
        if (auto use = link_->use()) connection(use)->handleStreamError();
    }
    uint32_t videoMS() const override {
        auto use = link_->use();
        return use ? connection(use)->videoMS.load() : 0;
    }

private:
    static veskConnection* connection(const media::VideoLink::Use& use) {
        return static_cast<veskConnection*>(use.get());
    }
    std::shared_ptr<media::VideoLink> link_;
};
} // namespace

std::unique_ptr<SessionAudio> MediaAudio::create(veskConnection& connection) {
    media::veskAudio::Settings settings;
    settings.connKey = connection.connKey();
    // Jingle is used only when the connection's audio data protocol is 1.
    settings.useJingle = connection.audioDataProtocol() == 1;
    settings.enableAVSync = connection.enableAVSync();
    settings.lanMode = connection.useLanConnMode();
    auto audio = media::veskAudio::initWithConnection(
        std::make_shared<LinkedAudioConnection>(connection.videoLink()), std::move(settings));
    // A receiver that failed to initialise yields nullptr, so every constructed MediaAudio holds a
    // non-null receiver and the forwarding methods do not check it.
    if (!audio) return nullptr;
    return std::unique_ptr<SessionAudio>(new MediaAudio(std::move(audio)));
}

MediaAudio::MediaAudio(std::unique_ptr<media::veskAudio> audio) : audio_(std::move(audio)) {}

MediaAudio::~MediaAudio() {
    // Stops the receiver on destruction, whether or not stop() was called before.
    if (audio_) audio_->stop();
}

void MediaAudio::setAudioFramesInPacket(int frames) { audio_->setFramesInPacket(frames); }
void MediaAudio::start() { audio_->start(); }
void MediaAudio::stopping() { audio_->setIsStopping(true); }
void MediaAudio::stop() { audio_->stop(); }
void MediaAudio::setAudioMute(bool mute) { audio_->setMute(mute); }
void MediaAudio::setAudioVolume(double volume) { audio_->setVolume(volume); }

} // namespace session
