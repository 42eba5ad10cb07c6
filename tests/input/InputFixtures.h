#pragma once
// A control sink that records packets, key events built from evdev codes, and
// marker files that exist for the life of a test.

#include "input/ControlPacket.h"
#include "input/ControlSink.h"
#include "input/KeyboardInput.h"

#include <QString>
#include <Qt>

#include <cstdint>
#include <ostream>
#include <vector>

namespace input {
void PrintTo(const ControlPacket& p, std::ostream* os);
}

namespace inputtest {

using input::ControlPacket;

class RecordingSink : public input::ControlSink {
public:
    void sendControlData(const std::uint8_t* bytes, int withSize) override;
    std::vector<ControlPacket> packets;
    bool badSize = false;
    // Packets since the last take(), then forgets them.
    std::vector<ControlPacket> take();
};

// The X11 keycode of an evdev key.
constexpr std::uint32_t x11(std::uint32_t evdev) { return evdev + 8; }

// Key-down/up packets of one VeskCode to a Windows streamer.
ControlPacket winDown(std::uint32_t vesk);
ControlPacket winUp(std::uint32_t vesk);

// A physical key going down and up as Qt delivers it on X11.
void pressKey(input::KeyboardInput& keyboard, std::uint32_t evdev, int qtKey, const QString& text,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// A marker file in the test's marker folder, removed again at scope exit.
class ScopedMarker {
public:
    explicit ScopedMarker(const QString& name);
    ~ScopedMarker();
    ScopedMarker(const ScopedMarker&) = delete;
    ScopedMarker& operator=(const ScopedMarker&) = delete;

private:
    QString path_;
};

} // namespace inputtest
