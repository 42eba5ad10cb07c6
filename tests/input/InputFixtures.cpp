/*
 * Implements the test helpers. RecordingSink parses each control write back into a packet and
 * buffers it. winDown and winUp build the Windows key packets a test expects from the keymap.
 * pressKey feeds a KeyboardInput one press and release on an X11 keycode, and ScopedMarker ties a
 * marker file to an object's lifetime. Tests drive a keyboard into the sink and compare take()
 * with winDown and winUp packets.
 */
#include "InputFixtures.h"

#include "input/VeskCode.h"
#include "platform/MarkerFiles.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QKeyEvent>

#include <iomanip>
#include <span>

namespace input {
// Pads only lparam to eight hex digits, so gtest failure output reads like the expected literals;
// std::dec restores the stream afterwards.
void PrintTo(const ControlPacket& p, std::ostream* os) {
    *os << std::hex << "(" << p.type << ", 0x" << p.wparam << ", 0x" << std::setw(8) << std::setfill('0')
        << p.lparam << ")" << std::dec;
}
} // namespace input

namespace inputtest {

// A write that parse rejects sets badSize and records nothing, so a test can tell a malformed
// write from a missing one.
void RecordingSink::sendControlData(const std::uint8_t* bytes, int withSize) {
    auto packet = ControlPacket::parse(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(withSize)));
    if (!packet) {
        badSize = true;
        return;
    }
    packets.push_back(*packet);
}

// Swapping leaves packets empty, so each take returns only what arrived since the previous one.
std::vector<ControlPacket> RecordingSink::take() {
    std::vector<ControlPacket> out;
    out.swap(packets);
    return out;
}

ControlPacket winDown(std::uint32_t vesk) {
    const auto k = input::keymapEntry(vesk);
    // Server type 5 is the type the keyboard fixture selects, so these words match what the
    // keyboard sends there.
    return {ControlPacket::kKeyDown, k.virtualKey, input::scanCodeWord(k.scan, vesk, 5)};
}

ControlPacket winUp(std::uint32_t vesk) {
    // The up packet keeps the down word's scan bits and only ORs the up flags on top.
    ControlPacket p = winDown(vesk);
    p.type = ControlPacket::kKeyUp;
    p.lparam |= ControlPacket::kKeyUpFlags;
    return p;
}

void pressKey(input::KeyboardInput& keyboard, std::uint32_t evdev, int qtKey, const QString& text,
              Qt::KeyboardModifiers modifiers) {
    // The native scan code is the X11 keycode, the same conversion the tests pass to
    // getVeskKeyCodeMapping.
    QKeyEvent down(QEvent::KeyPress, qtKey, modifiers, x11(evdev), 0, 0, text);
    keyboard.keyDown(down);
    QKeyEvent up(QEvent::KeyRelease, qtKey, modifiers, x11(evdev), 0, 0, text);
    keyboard.keyUp(up);
}

ScopedMarker::ScopedMarker(const QString& name) : path_(platform::markers::folder() + "/" + name) {
    testsupport::writeFile(path_, QByteArray());
    // Copying is deleted in the header, so the destructor removes each file exactly once.
    QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner);
}

ScopedMarker::~ScopedMarker() { QFile::remove(path_); }

} // namespace inputtest
