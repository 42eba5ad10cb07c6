#pragma once
// Where the input translation writes its control packets. The session window
// implements it: it tells the connection entry which display the input belongs
// to, then hands the bytes to the connection's control channel. Tests record
// the packets instead.

#include <cstdint>

namespace input {

class ControlSink {
public:
    virtual ~ControlSink() = default;
    // One whole control packet (withSize is always 12).
    virtual void sendControlData(const std::uint8_t* bytes, int withSize) = 0;
};

} // namespace input
