// Handshake replies: whatever a streamer (or something posing as one) sends
// back on the authentication connection.
#include "session/Handshake.h"
#include "ReplyInvariants.h"

#include <cstdlib>
#include <cstring>
#include <span>

using namespace session;
using namespace session::handshake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the resolution choice and the kind of connection.
    const int choice = data[0] & 3;
    const bool direct = (data[0] & 4) == 0;
    const std::span<const uint8_t> wire(data + 1, size - 1);

    ReplyHeader header;
    const HeaderCheck check = checkReplyHeader(wire, direct, header);
    if (check != HeaderCheck::Ok) {
        if (wire.size() >= 4 && check == HeaderCheck::TooLong && header.length <= veskMsg::kMaxPayload) std::abort();
        return 0;
    }
    if (header.length > veskMsg::kMaxPayload) std::abort();
    if (direct && header.type != 0 && header.type != 26) std::abort();

    // As the exchange does: the header, then the payload that arrived.
    veskMsg reply;
    std::memcpy(reply.data(), wire.data(), 4);
    const size_t payload = std::min<size_t>(header.length, wire.size() - 4);
    std::memcpy(reply.payload(), wire.data() + 4, payload);

    fuzzsupport::checkReplyInvariants(reply, choice);
    return 0;
}
