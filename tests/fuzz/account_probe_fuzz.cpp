// Account probe replies over TCP and UDP and the relay probe's answer: any
// bytes a host on the LAN or a relay may send back. Besides not crashing:
// nothing is read past the 1628-byte buffer, a header announcing more than
// the buffer holds is refused, an accepted reply has the right element type
// and signature, and the status line and key parsers stay in their ranges.
#include "cloud/AccountProbe.h"

#include <QString>

#include <cstdlib>
#include <cstring>
#include <span>

using namespace cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> wire(data, size);
    AccountProbeReply reply;

    // TCP: the header decides how much is read after it.
    if (size >= kAccountProbeHeaderSize) {
        const long body = tcpProbeBodyLength(wire.first<kAccountProbeHeaderSize>());
        const long announced = long(data[2]) | (long(data[3]) << 8);
        if (announced > long(kAccountProbeBufferSize - kAccountProbeHeaderSize) ? body != -1 : body != announced) abort();
        const ProbeReplyError e = parseTcpProbeReply(wire, reply);
        if (e == ProbeReplyError::None) {
            if (body < 0 || size != kAccountProbeHeaderSize + size_t(body) || data[0] != kAccountProbeTlvMark) abort();
            if (reply.uid.size() != 16 || reply.mac.size() != 6 || reply.name.size() > 64) abort();
        }
    }

    // UDP: the whole datagram is the element.
    const ProbeReplyError u = parseUdpProbeReply(wire, reply);
    if (u == ProbeReplyError::None) {
        if (size > kAccountProbeBufferSize - kAccountProbeHeaderSize || size < 8) abort();
        if (((size_t(data[2]) << 8) | data[3]) + 4 != size || data[0] != 0 || data[1] != kAccountProbeReplyType) abort();
    }

    // The relay probe's answer head and a relay key made of the same bytes.
    const int status = httpGetStatusCode(reinterpret_cast<const char*>(data), size);
    const int code = relayProbeCodeForStatus(status);
    if (code > 0 || (code != kRelayFree && code != kRelayBusy && code != kRelayForbidden && code != kRelayProxyAuth &&
                     code != kRelayOtherStatus))
        abort();
    const auto id = parseSessionIdFromKey(QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (id && (id->size() != 22 || id->at(0) > u'3')) abort();
    return 0;
}
