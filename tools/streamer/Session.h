#pragma once
// One session once its channels are open: a thread that answers each video
// token with one frame, a control reader, a data reader and the command
// channel. The first channel failure (or the client's disconnect) ends the
// whole session: every channel is closed, so every thread ends by itself.

#include "ChannelSet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace streamer {

class AnnexBFile;
class CommandChannel;
class DesktopState;
class Recorder;
struct StreamerOptions;

class Session {
public:
    static constexpr uint32_t kTokenNext = 0x12340000;
    static constexpr uint32_t kTokenStart = 0x12340001;
    static constexpr uint32_t kTokenKeyFrame = 0x12340011;
    static constexpr uint32_t kTokenScreenPrevious = 0x12340021;
    static constexpr uint32_t kTokenScreenNext = 0x12340022;
    static constexpr size_t kDataPacketSize = 1460;

    struct Context {
        const StreamerOptions& options;
        Recorder& recorder;
        std::shared_ptr<const AnnexBFile> file;  // null: the synthetic desktop
    };

    Session(int id, uint16_t requestType, uint32_t granted, ChannelSet channels, Context context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Ends the session; announceExit first tells the client the streamer goes away.
    void stop(const std::string& why, bool announceExit);
    bool ended() const { return ended_.load(); }
    // Waits for every thread of the session (after it ended).
    void join();
    int id() const { return id_; }

private:
    void end(const std::string& why);
    void videoLoop();
    void controlLoop();
    void dataLoop();
    void pushLoop();
    void audioLoop();
    bool sendAudioPacket(const std::vector<uint8_t>& bytes, uint32_t stamp);
    bool sendFrame(const std::vector<uint8_t>& bytes, uint32_t stamp);
    uint32_t timeStamp();
    uint16_t bandwidthKbps();
    bool pace(std::chrono::steady_clock::time_point& due);

    const int id_;
    const uint16_t requestType_;
    const uint32_t granted_;
    ChannelSet channels_;
    Context context_;
    std::shared_ptr<DesktopState> desktop_;
    std::unique_ptr<CommandChannel> command_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> probePending_{false};
    std::atomic<bool> keyWanted_{false};
    std::mutex endMutex_;
    std::condition_variable endWake_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<uint64_t> videoBytes_{0};
    std::mutex rateMutex_;
    uint64_t rateBytes_ = 0;
    std::chrono::steady_clock::time_point rateStart_;
    uint16_t rateKbps_ = 0;
    std::thread video_, control_, data_, push_, audio_;
};

} // namespace streamer
