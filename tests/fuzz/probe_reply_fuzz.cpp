// Discovery probe replies: any bytes a host on the LAN may send back.
#include "transport/DiscoveryProbe.h"

#include <cstdlib>
#include <cstring>
#include <span>

using transport::ProbeRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> wire(data, size);
    ProbeRecord record;
    const long need = transport::probeReplyWireLength(wire);
    const int rc = transport::parseProbeReply(record, wire);

    if (rc == 0) {
        // Accepted: complete, within the record, header copied as sent.
        if (need < 4 || static_cast<size_t>(need) > size || static_cast<size_t>(need) > ProbeRecord::kSize) std::abort();
        if (std::memcmp(record.data(), data, 4) != 0) std::abort();
        if (record.kind() != 0 || record.payloadLength() > ProbeRecord::kMaxPayload) std::abort();
        if (record.hasExtendedPart() && record.extendedLength() > ProbeRecord::kMaxExtended) std::abort();
        // One UTF-16 unit at most per byte, even for bytes that are not UTF-8.
        if (record.computerName().size() > static_cast<qsizetype>(ProbeRecord::kNameSize)) std::abort();
    } else if (rc != -1) {
        std::abort();
    }

    // An expected identifier can only turn success into failure.
    const ProbeRecord::Uid zeros{};
    const int withUid = transport::parseProbeReply(record, wire, &zeros);
    if (withUid == 0 && rc != 0) std::abort();
    return 0;
}
