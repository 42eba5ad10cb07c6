#pragma once
// The summary of one connection attempt (kept for the session-stop report)
// and the last statistics of a session's benchmark collector.

#include <array>
#include <cstdint>

namespace session {

struct ConnectStatusRecord {
    uint16_t connection_type = 0;       // 1 for a repeated attempt
    double connection_start_time = 0;   // seconds since 2001-01-01
    uint16_t nic_type = 0;
    std::array<uint8_t, 16> streamer_uuid{};
    uint16_t available_host = 0;
    uint16_t connection_status = 0;     // 0 normal end, 1 failure or cancel
    uint16_t connection_ret_code = 0;
    std::array<char, 128> connection_ret_msg{};
    uint32_t duration = 0;
    uint32_t session_setup_network = 0; // ms until the authentication connection was up
    uint32_t session_setup_total = 0;   // ms until the first video frame
    uint16_t client_connection_type = 0; // 0 LAN, 6 relay
    std::array<char, 6> client_video_channel_info{};
    std::array<char, 6> client_audio_channel_info{};
    std::array<char, 6> client_control_channel_info{};
    std::array<char, 6> client_command_channel_info{};
    std::array<char, 128> comments{};
};

// The 25 figures of the benchmark collector, in their wire order.
struct BenchStatus {
    enum Index {
        fps, fpsTotal, fpsMin, fpsMax, fpsAvg,
        bps, bpsTotal, bpsMin, bpsMax, bpsAvg,
        rtt, rttTotal, rttMin, rttMax, rttAvg, rttCount,
        ping, pingTotal, pingMin, pingMax, pingAvg, pingCount,
        timeElapsed, framesReceiveTime, bandwidth,
        kCount
    };
    std::array<uint32_t, kCount> values{};
    uint32_t operator[](Index i) const { return values[i]; }
};

} // namespace session
