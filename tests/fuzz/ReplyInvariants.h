#pragma once

// What every handshake reply must keep, whichever way it arrived (direct or
// wrapped on a single stream): the remote-control reading keeps the status as
// the outcome's code and the picture size within 16 bits, and the JSON
// reading keeps the status byte. Aborts (for the fuzzer) when one breaks.
#include "session/Handshake.h"

#include <cstdlib>

namespace fuzzsupport {

inline void checkReplyInvariants(const session::veskMsg& reply, int choice) {
    using namespace session;
    using namespace session::handshake;
    SessionFeatures features;
    features.imageWidth = 1024;
    features.imageHeight = 768;
    const AuthReply parsed = readAuthReply(reply);
    const ReplyOutcome outcome = interpretAuthReply(parsed, choice, features);
    if (parsed.status != 0 && outcome.code != parsed.status) std::abort();
    if (parsed.status == 0 && outcome.code != 0 && outcome.code != 3) std::abort();
    if (features.imageWidth < 0 || features.imageWidth > 0xffff) std::abort();
    if (features.imageHeight < 0 || features.imageHeight > 0xffff) std::abort();
    if (features.audioFramesInPacket != 0 && features.audioFramesInPacket != 8) std::abort();

    const JsonReply json = readJsonReply(reply);
    if (json.status != reply.data()[4]) std::abort();
}

} // namespace fuzzsupport
