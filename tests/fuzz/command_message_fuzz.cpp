// Command channel messages from the streamer, and the answers the client
// builds from them.
#include "session/CommandMessage.h"

#include <cstdlib>
#include <cstring>
#include <span>

using namespace session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const CommandMessage message = CommandMessage::fromBytes(bytes);
    const CommandAction action = parseCommandMessage(message);
    if (message.reserved() != 0 && action.kind != CommandAction::Skip) std::abort();

    if (action.kind == CommandAction::ClientInfoRequest) {
        // The answer's text comes from the rest of the input.
        const QString item = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(std::min<size_t>(size, 200)));
        const CommandMessage answer = CommandMessage::clientInfoAnswer(message, item);
        if (std::memcmp(answer.data(), message.data(), 12) != 0) std::abort();
        if (answer.data()[CommandMessage::kSize - 1] != 0) std::abort();
        const QString kindItem = clientInfoItem(action.value, {{"UUID", item}}, item, item);
        (void)kindItem;
    }
    return 0;
}
