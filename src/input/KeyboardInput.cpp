/*
 * Turns Qt key events and committed text into control packets written to the ControlSink. keyDown
 * and keyUp map the X11 keycode to a VeskCode and release held modifiers that the event shows as
 * up. The key is then held, pressed and released at once, or replaced by a Unicode packet of its
 * character. Every down and up passes through sendKeyboardEvent, which keeps keyDownHistory_ in
 * step with what the remote side holds. sendKeyPacket then builds wparam and lparam from the key
 * tables. Nothing leaves while running_ is false, and Unicode packets also need enableUnicodeKey_.
 */
#include "input/KeyboardInput.h"

#include "input/KeycodeMap.h"
#include "input/VeskCode.h"
#include "platform/MarkerFiles.h"
#include "platform/PlatformLog.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include <algorithm>
#include <array>
#include <thread>

namespace input {

namespace {

// The serverType of a Mac streamer. It selects the Mac variant of the JIS table.
constexpr std::uint8_t kMacStreamer = 3;

// Pads with zeros to width; for example hex(0x1E, 8) gives "0000001E".
QString hex(std::uint32_t v, int width = 0) {
    return QString::number(v, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

// A Control combination such as Ctrl+A yields the text "\x01", which fails here, so typedText
// falls back to the key's character.
bool printable(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() != 0x7F; });
}

// The modifier keys in the order they are released, each with the Qt
// modifier that shows it held. The right Alt key is the AltGr (third level)
// key under many layouts and shows as GroupSwitch there.
struct ModifierKey {
    std::uint32_t code;
    Qt::KeyboardModifiers shownBy;
};
// syncModifiers and restoreKeydownAndClearHistory release modifiers in this order.
const std::array<ModifierKey, 8> kModifierKeys = {{
    {vesk::LeftShift, Qt::ShiftModifier},
    {vesk::RightShift, Qt::ShiftModifier},
    {vesk::LeftAlt, Qt::AltModifier},
    {vesk::RightAlt, Qt::AltModifier | Qt::GroupSwitchModifier},
    {vesk::LeftControl, Qt::ControlModifier},
    {vesk::RightControl, Qt::ControlModifier},
    {vesk::LeftWindows, Qt::MetaModifier},
    {vesk::RightWindows, Qt::MetaModifier},
}};

// Keys that stay down on the remote side while held locally on either path:
// typing them as a press would lose what they modify.
bool holdsState(std::uint32_t code) {
    return isModifierKey(code) || code == vesk::CapsLock || code == vesk::NumLock;
}

} // namespace

KeyboardInput::KeyboardInput(ControlSink& sink) : sink_(sink) {
    loadForceKeyboardType();
}

void KeyboardInput::loadForceKeyboardType() {
    struct Marker {
        const char* name;
        std::uint32_t type;
        const char* label;
    };
    static constexpr Marker kMarkers[] = {
        {"com.quenlo-client.keyboard.JIS", keyboardtype::JIS, "JIS"},
        {"com.quenlo-client.keyboard.ISO", keyboardtype::ISO, "ISO"},
        {"com.quenlo-client.keyboard.US", keyboardtype::US, "US"},
    };
    // The value is reset first, so reloading with no marker present clears a previous force. The
    // first marker found in list order wins (JIS, then ISO, then US).
    forceKeyboardType_ = keyboardtype::None;
    for (const Marker& m : kMarkers) {
        if (!platform::markers::exists(QString::fromLatin1(m.name))) continue;
        forceKeyboardType_ = m.type;
        platform::log(QStringLiteral("%1 exists, switch to %2 keyboard type.")
                          .arg(QLatin1String(m.name), QLatin1String(m.label)));
        return;
    }
}

std::uint32_t KeyboardInput::getVeskKeyCodeMapping(std::uint32_t nativeScanCode) const {
    return veskCodeForKeycode(nativeScanCode, forceKeyboardType_);
}

void KeyboardInput::checkIfUseInputText(const QString& inputSource) {
    // Re-running with an unchanged source is a no-op, so the prefix tests run only when the source
    // switches.
    if (inputSource == origInputSource_) return;
    // Plain layouts of IBus ("xkb:...") and Fcitx ("keyboard-...") send keys;
    // so does the Korean input method, whose syllables the remote one builds.
    useInputText_ = inputSource.isEmpty() || inputSource.startsWith(QLatin1String("xkb:")) ||
                    inputSource.startsWith(QLatin1String("keyboard-")) ||
                    inputSource.contains(QLatin1String("hangul"));
    origInputSource_ = inputSource;
}

QString KeyboardInput::typedText(const QKeyEvent& event) {
    const QString text = event.text();
    if (!text.isEmpty() && printable(text)) return text;
    const int key = event.key();
    // Qt's key numbers below this are Unicode code points (letters upper case).
    if (key < 0x20 || key >= 0x01000000 || key == 0x7F || key > 0x10FFFF) return {};
    const char32_t codePoint = static_cast<char32_t>(key);
    QString fromKey = QString::fromUcs4(&codePoint, 1);
    if (!(event.modifiers() & Qt::ShiftModifier)) fromKey = fromKey.toLower();
    return fromKey;
}

void KeyboardInput::keyDown(const QKeyEvent& event) {
    keyDown(event.nativeScanCode(), event.modifiers(), typedText(event));
}

void KeyboardInput::keyUp(const QKeyEvent& event) {
    keyUp(event.nativeScanCode(), event.modifiers());
}

void KeyboardInput::keyDown(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers, const QString& text) {
    platform::log(QStringLiteral("[KeyEvent][Get Keydown] KeyCode:0x%1, Modifier:%2, KeyboardType:0x%3")
                      .arg(hex(nativeScanCode))
                      .arg(modifiers.toInt())
                      .arg(hex(forceKeyboardType_)),
                  3);
    const std::uint32_t code = getVeskKeyCodeMapping(nativeScanCode);
    // Qt flips a modifier key's own bit in its event, so such an event cannot
    // tell whether the key of the other side is still down.
    if (!isModifierKey(code)) syncModifiers(modifiers);
    // The input-mode keys toggle on the remote side; one press at key-up is
    // one toggle.
    if (isJisKey(code)) return;
    if (code != vesk::None) {
        // Modifiers and lock keys are always held. Other keys are held only when the input source
        // sends keys, and are otherwise pressed and released at once.
        if (useInputText_ || holdsState(code)) {
            sendKeyboardEvent(ControlPacket::kKeyDown, code);
        } else {
            sendPressKeyDownAndUp(code);
        }
        return;
    }
    // This is reached only for keys with no VeskCode.
    sendFirstCharacter(text);
}

void KeyboardInput::keyUp(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers) {
    const std::uint32_t code = getVeskKeyCodeMapping(nativeScanCode);
    if (!isModifierKey(code)) syncModifiers(modifiers);
    if (isJisKey(code)) {
        sendPressKeyDownAndUp(code);
        return;
    }
    if (code != vesk::None) sendKeyboardEvent(ControlPacket::kKeyUp, code);
}

void KeyboardInput::sendFirstCharacter(const QString& text) {
    if (text.isEmpty()) {
        // A key with neither a VeskCode nor a character (volume, media keys):
        // a character 0 would reach the remote application as a NUL.
        platform::log(QStringLiteral("[KeyEvent] key without a code or character not sent"), 3);
        return;
    }
    // A character outside the basic plane goes as its surrogate pair, never
    // as half of it.
    const int units = text.at(0).isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate() ? 2 : 1;
    if (units == 1 && text.at(0).isSurrogate()) return;
    for (int i = 0; i < units; ++i) sendUniCode(text.at(i).unicode());
}

void KeyboardInput::inputMethodEvent(const QInputMethodEvent& event) {
    // Compositions in progress stay local; the remote side gets the result.
    if (!event.commitString().isEmpty()) insertText(event.commitString());
}

void KeyboardInput::insertText(const QString& text) {
    static const struct {
        const char* text;
        TextCommand command;
    } kCommands[] = {
        {"Quenlo roll", TextCommand::Roll},
        {"Quenlo in", TextCommand::ZoomIn},
        {"Quenlo console", TextCommand::Console},
    };
    for (const auto& c : kCommands) {
        // Only a commit equal to a command in full is a command; any longer text is typed.
        if (text == QLatin1String(c.text)) {
            if (textCommandHandler_) textCommandHandler_(c.command);
            return;
        }
    }
    textInputReceiveText(text);
}

void KeyboardInput::textInputReceiveText(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        if (u >= u'1' && u <= u'9') {
            // For example, '5' maps to vesk::Digit1 + 4, so the codes for 1..9 are taken as
            // consecutive.
            sendPressKeyDownAndUp(vesk::Digit1 + (u - u'1'));
        } else if (u == u'0') {
            sendPressKeyDownAndUp(vesk::Digit0);
        } else if (u == u'\t') {
            sendPressKeyDownAndUp(vesk::Tab);
        } else if (u == u'\n') {
            sendPressKeyDownAndUp(vesk::Enter);
        } else if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            sendUniCode(u);
            // i is advanced past the low surrogate so the loop does not treat it again as an
            // unpaired one.
            sendUniCode(text.at(++i).unicode());
        } else if (ch.isSurrogate()) {
            // Half a pair would become a replacement character remotely.
            platform::log(QStringLiteral("[KeyEvent] unpaired surrogate in committed text not sent"), 3);
        } else {
            sendUniCode(u);
        }
    }
}

void KeyboardInput::syncModifiers(Qt::KeyboardModifiers modifiers) {
    for (const ModifierKey& m : kModifierKeys) {
        // RightAlt counts as shown when either Alt or GroupSwitch is set. For example, a held
        // LeftShift with no Shift bit in the event gets a key-up.
        if (!(modifiers & m.shownBy) && isHeld(m.code)) {
            platform::log(QStringLiteral("[KeyEvent] modifier 0x%1 was released elsewhere").arg(hex(m.code)), 3);
            sendKeyboardEvent(ControlPacket::kKeyUp, m.code);
        }
    }
}

void KeyboardInput::restoreKeydownAndClearHistory() {
    for (const ModifierKey& m : kModifierKeys) {
        if (isHeld(m.code)) sendKeyboardEvent(ControlPacket::kKeyUp, m.code);
    }
    // The loop works on a copy because each key-up erases from keyDownHistory_. When not running,
    // no up is sent and nothing is erased, so the clear below is what empties the history.
    const std::vector<std::uint32_t> held = keyDownHistory_;
    for (std::uint32_t code : held) sendKeyboardEvent(ControlPacket::kKeyUp, code);
    keyDownHistory_.clear();
}

bool KeyboardInput::isHeld(std::uint32_t code) const {
    return std::find(keyDownHistory_.begin(), keyDownHistory_.end(), code) != keyDownHistory_.end();
}

bool KeyboardInput::isControlHeld() const {
    return isHeld(vesk::LeftControl) || isHeld(vesk::RightControl);
}

void KeyboardInput::sendKeyboardEvent(std::uint32_t type, std::uint32_t code) {
    // The history is untouched while not running, so keys pressed then are never recorded or later
    // released.
    if (!running_) return;
    if (type == ControlPacket::kUnicode) {
        if (!enableUnicodeKey_) {
            if (!unicodeRefusalLogged_) {
                platform::log(QStringLiteral("[KeyEvent] the streamer did not grant Unicode keys; characters are not sent"));
                unicodeRefusalLogged_ = true;
            }
            return;
        }
        // The code is truncated to one UTF-16 unit.
        sendControlData(unicodePacket(static_cast<std::uint16_t>(code)));
        return;
    }
    if (type == ControlPacket::kSpecialKey) {
        sendSpecialKey(code, 0);
        return;
    }
    if (type != ControlPacket::kKeyDown && type != ControlPacket::kKeyUp) return;
    // JIS keys skip the key-map check because sendKeyPacket takes them from the JIS table instead.
    if (!isJisKey(code)) {
        const WinKey k = keymapEntry(code);
        if (k.virtualKey == 0 && k.scan == 0) {
            platform::log(QStringLiteral("[KeyEvent] VeskCode 0x%1 has no key; not sent").arg(hex(code)), 3);
            return;
        }
    }
    if (type == ControlPacket::kKeyDown) {
        // A repeated down first releases the key (erasing it), then records it again, so this path
        // keeps each code in the history at most once.
        if (isHeld(code)) sendKeyboardEvent(ControlPacket::kKeyUp, code);
        keyDownHistory_.push_back(code);
    } else {
        // Each side of a modifier is its own key here: releasing the left
        // Shift must not forget a right Shift that is still down remotely.
        const auto it = std::find(keyDownHistory_.rbegin(), keyDownHistory_.rend(), code);
        // An up for a key never recorded as down is dropped here, before any packet is built.
        if (it == keyDownHistory_.rend()) return;
        keyDownHistory_.erase(std::next(it).base());
    }
    sendKeyPacket(type, code);
}

void KeyboardInput::sendKeyPacket(std::uint32_t type, std::uint32_t code) {
    WinKey k;
    std::uint32_t lparam = 0;
    if (isJisKey(code)) {
        k = jisEntry(code, serverType_ == kMacStreamer);
        // The JIS lparam is the same (scan << 16) + 1, but without the extra bit of scanCodeWord.
        lparam = (std::uint32_t(k.scan) << 16) + 1;
        platform::log(QStringLiteral("send jis key,win_vkey:0x%1").arg(QString::number(k.virtualKey, 16)));
    } else {
        k = keymapEntry(code);
        lparam = scanCodeWord(k.scan, code, serverType_);
    }
    platform::log(QStringLiteral("[KeyEvent][Send Key%1] VeskCode:0x%2, ScanCode:0x%3, wparam:0x%4, lparam:0x%5")
                      .arg(type == ControlPacket::kKeyUp ? QLatin1String("up") : QLatin1String("down"))
                      .arg(hex(code))
                      .arg(hex(k.scan))
                      .arg(hex(k.virtualKey, 8))
                      .arg(hex(lparam, 8)),
                  3);
    // The up flags are added after logging, so the log shows the key-down lparam. For example,
    // 0x021E0001 is sent as 0xC21E0001.
    if (type == ControlPacket::kKeyUp) lparam |= ControlPacket::kKeyUpFlags;
    sendControlData(ControlPacket{type, k.virtualKey, lparam});
}

void KeyboardInput::sendPressKeyDownAndUp(std::uint32_t code, bool delay) {
    sendKeyboardEvent(ControlPacket::kKeyDown, code);
    // yield only gives up the time slice; the down and up packets still go out back to back.
    if (delay) std::this_thread::yield();
    sendKeyboardEvent(ControlPacket::kKeyUp, code);
}

bool KeyboardInput::sendPressKeyCombinationDownAndUp(const std::vector<std::uint32_t>& codes, int in, bool delay) {
    if (in < 0 || static_cast<std::size_t>(in) >= codes.size()) return false;
    for (std::size_t i = static_cast<std::size_t>(in); i < codes.size(); ++i)
        sendKeyboardEvent(ControlPacket::kKeyDown, codes[i]);
    if (delay) std::this_thread::yield();
    // The unsigned countdown stops at in without wrapping, even when in is 0. For example, codes
    // {Control, Alt, Delete} give downs Control, Alt, Delete, then ups Delete, Alt, Control.
    for (std::size_t i = codes.size(); i-- > static_cast<std::size_t>(in);)
        sendKeyboardEvent(ControlPacket::kKeyUp, codes[i]);
    return true;
}

void KeyboardInput::sendSpecialKey(std::uint32_t code, std::uint32_t deviceType) {
    if (!running_) return;
    platform::log(QStringLiteral("[KeyEvent][Send special key] code:%1, deviceType:%2").arg(code).arg(deviceType));
    sendControlData(specialKeyPacket(code, deviceType));
}

void KeyboardInput::sendUniCode(std::uint16_t codeUnit) {
    sendKeyboardEvent(ControlPacket::kUnicode, codeUnit);
}

void KeyboardInput::sendControlData(const ControlPacket& packet) {
    if (!running_) return;
    const auto bytes = packet.bytes();
    // Always 12 bytes, one whole packet per call.
    sink_.sendControlData(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace input
