#pragma once
// The keyboard half of the video view: local key events become key-down and
// key-up control packets of the physical keys (VeskCodes), characters without
// a key and text committed by an input method become Unicode packets when the
// streamer granted Unicode keys. Every key sent down is remembered so that it
// can be released on the remote side when the window loses focus or when a
// modifier was let go while another window had the keyboard.
//
// Typed characters are never written to the log: key codes are logged at the
// detail level, Unicode packets and committed text not at all.
//
// Main thread only.

#include "input/ControlPacket.h"
#include "input/ControlSink.h"

#include <QString>
#include <Qt>

#include <cstdint>
#include <functional>
#include <vector>

class QKeyEvent;
class QInputMethodEvent;

namespace input {

class KeyboardInput {
public:
    // Texts that, committed as a whole, drive the client instead of the
    // remote computer.
    enum class TextCommand { Roll, ZoomIn, Console };
    using TextCommandHandler = std::function<void(TextCommand)>;

    // Reads the keyboard marker files once (loadForceKeyboardType).
    explicit KeyboardInput(ControlSink& sink);

    // Copied from the connection when the view starts; nothing is sent while
    // not running. serverType is the streamer's platform (3 Mac, 5 Windows, ...).
    void setRunning(bool running) { running_ = running; }
    bool running() const { return running_; }
    void setServerType(std::uint8_t serverType) { serverType_ = serverType; }
    std::uint8_t serverType() const { return serverType_; }
    void setEnableUnicodeKey(bool granted) { enableUnicodeKey_ = granted; }
    bool enableUnicodeKey() const { return enableUnicodeKey_; }
    void setTextCommandHandler(TextCommandHandler handler) { textCommandHandler_ = std::move(handler); }

    // Keyboard type forced by a marker file: 0, 42 (JIS), 43 (ISO), 46 (US).
    void loadForceKeyboardType();
    std::uint32_t forceKeyboardType() const { return forceKeyboardType_; }
    // The VeskCode of an X11 keycode (QKeyEvent::nativeScanCode()).
    std::uint32_t getVeskKeyCodeMapping(std::uint32_t nativeScanCode) const;

    // With an input source that composes text itself (other than plain
    // layouts and Korean), keys are pressed and released at once instead of
    // being held. Identifiers are the input-method framework's engine names
    // ("xkb:us::eng", "keyboard-de", "hangul", "mozc-jp", ...); empty means
    // no input method.
    void checkIfUseInputText(const QString& inputSource);
    bool useInputText() const { return useInputText_; }

    // Events of the view.
    void keyDown(const QKeyEvent& event);
    void keyUp(const QKeyEvent& event);
    void inputMethodEvent(const QInputMethodEvent& event);
    // The same from the values the events carry; text is what the key types
    // without Control (empty for none).
    void keyDown(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers, const QString& text);
    void keyUp(std::uint32_t nativeScanCode, Qt::KeyboardModifiers modifiers);
    // What a key event types, ignoring Control and Alt: its text when
    // printable, otherwise the character of its key.
    static QString typedText(const QKeyEvent& event);

    // Committed text: one of the text commands, or typed on the remote side.
    void insertText(const QString& text);
    // Digits, tab and line feed as key presses, everything else as Unicode
    // packets, one per UTF-16 code unit (a surrogate pair as two).
    void textInputReceiveText(const QString& text);

    // Releases held modifier keys whose modifier the event says is no longer
    // down (it was let go while the keyboard was elsewhere). Called for every
    // pointer event and every key event except those of modifier keys.
    void syncModifiers(Qt::KeyboardModifiers modifiers);
    // Releases everything held: modifiers first, then the other keys oldest
    // first. The history is empty afterwards, sent or not.
    void restoreKeydownAndClearHistory();

    // One key packet (type 1 down, 2 up, 64 Unicode) with the history rules:
    // a down of a held key first sends its up, an up of a key not held is
    // dropped.
    void sendKeyboardEvent(std::uint32_t type, std::uint32_t code);
    void sendPressKeyDownAndUp(std::uint32_t code, bool delay = false);
    // Presses codes[in..] in order and releases them in reverse; false when in
    // is past the end.
    bool sendPressKeyCombinationDownAndUp(const std::vector<std::uint32_t>& codes, int in, bool delay = false);
    void sendSpecialKey(std::uint32_t code, std::uint32_t deviceType);
    void sendUniCode(std::uint16_t codeUnit);
    // Writes one packet through the sink when running.
    void sendControlData(const ControlPacket& packet);

    const std::vector<std::uint32_t>& keyDownHistory() const { return keyDownHistory_; }
    bool isHeld(std::uint32_t code) const;
    // Either Control key is held on the remote side.
    bool isControlHeld() const;

private:
    void sendKeyPacket(std::uint32_t type, std::uint32_t code);
    void sendFirstCharacter(const QString& text);

    ControlSink& sink_;
    bool running_ = false;
    std::uint8_t serverType_ = 5;
    bool enableUnicodeKey_ = false;
    bool unicodeRefusalLogged_ = false;
    std::uint32_t forceKeyboardType_ = 0;
    bool useInputText_ = true;
    QString origInputSource_;
    std::vector<std::uint32_t> keyDownHistory_;
    TextCommandHandler textCommandHandler_;
};

} // namespace input
