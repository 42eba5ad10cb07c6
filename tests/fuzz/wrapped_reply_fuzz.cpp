// Wrapped handshake replies on the single stream of a cloud connection: the
// 4-byte outer header, the inner reply header and whatever payload follows,
// read in the order the connection reads them off the stream, then the
// reply's fields as the remote-control, JSON and file checks read them.
#include "session/FileAuthentication.h"
#include "session/Handshake.h"
#include "ReplyInvariants.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

using namespace session;
using namespace session::handshake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the record's resolution choice.
    const int choice = data[0] & 3;
    const std::span<const uint8_t> wire(data + 1, size - 1);

    // The outer header arrives first and its tag is checked on its own.
    const std::span<const uint8_t> outer = wire.first(std::min(wire.size(), kWrappedHeaderSize));
    const std::span<const uint8_t> rest = wire.subspan(outer.size());
    const std::span<const uint8_t> inner = rest.first(std::min(rest.size(), veskMsg::kHeaderSize));

    WrappedHeader header;
    const WrappedCheck check = checkWrappedReplyHeader(outer, inner, header);
    const bool tagOk = outer.size() == kWrappedHeaderSize && outer[0] == kWrappedReplyTag;
    if ((check == WrappedCheck::BadTag) == tagOk) std::abort();
    if (check == WrappedCheck::BadTag) return 0;
    if (check == WrappedCheck::TooLong) {
        if (inner.size() == veskMsg::kHeaderSize && header.inner.length <= veskMsg::kMaxPayload) std::abort();
        return 0;
    }
    if (header.inner.length > veskMsg::kMaxPayload) std::abort();
    if (header.outerSize != int(outer[2] | outer[3] << 8)) std::abort();
    const bool sizesAgree = header.outerSize == int(veskMsg::kHeaderSize + header.inner.length);
    if ((check == WrappedCheck::Ok) != sizesAgree) std::abort();
    if (check != WrappedCheck::Ok) return 0;

    // The inner header, then exactly the payload it announces (or what arrived).
    veskMsg reply;
    std::memcpy(reply.data(), inner.data(), veskMsg::kHeaderSize);
    const std::span<const uint8_t> body = rest.subspan(inner.size());
    const size_t payload = std::min<size_t>(header.inner.length, body.size());
    std::memcpy(reply.payload(), body.data(), payload);

    fuzzsupport::checkReplyInvariants(reply, choice);
    (void)FileAuthentication::isFile64(readJsonReply(reply));
    return 0;
}
