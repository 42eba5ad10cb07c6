#pragma once
// What the streamer pushes to a client on the data channel (--push): files,
// pushed records (display and session lists, settings, chat, clipboard text,
// cursor image, or any record from a file) and print notices. The packets
// are built here from the protocol (1460 bytes: 24-byte little-endian header
// and payload), independently of the client's code.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace streamer {

struct PushSpec {
    enum Kind { File, Clipboard, Print, Displays, Sessions, Settings, Chat, Cursor, Record };
    int afterMs = 0;
    Kind kind = File;
    std::string path;   // File, Cursor, Record: the bytes to send
    std::string text;   // the file's announced name, the text, the JSON, the printed file's name
    uint32_t hotX = 0, hotY = 0;
};

// "MS:KIND:ARGS" (see --help); false when it does not parse.
bool parsePushSpec(const char* text, PushSpec& out);
const char* pushKindName(PushSpec::Kind kind);

constexpr size_t kDataPacket = 1460;
constexpr size_t kDataPayload = 1436;

using PacketWriter = std::function<bool(const uint8_t* packet)>;

// Sends one push as its packets through write (false from write stops it).
// The transfer ID is given; every 127th data packet asks for an
// acknowledgement. Returns false when the push's file cannot be read or a
// write failed; *bytes gets the data bytes sent.
bool sendPush(const PushSpec& push, uint32_t transferId, const PacketWriter& write, uint64_t* bytes,
              std::string* error);

} // namespace streamer
