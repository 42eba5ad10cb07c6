// The streamer's TLS records as tunnel mode reads them from the relay
// session: a 5-byte header, then the body it announces, one record after the
// other, read exactly as the set-up loop asks for them into a buffer of the
// largest record, until a short read or a refused header.
#include "transport/RelaySetup.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

using transport::kMaxTunnelRecord;
using transport::kTunnelRecordHeaderSize;
using transport::readTunnelRecord;
using State = transport::TunnelRecordStep::State;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(kMaxTunnelRecord);
    size_t at = 0;
    for (;;) {
        size_t have = 0;
        transport::TunnelRecordStep step = readTunnelRecord({});
        if (step.state != State::NeedMore || step.size != kTunnelRecordHeaderSize) std::abort();
        while (step.state == State::NeedMore) {
            // Every step asks for more than it has, and never past the buffer.
            if (step.size <= have || step.size > record.size()) std::abort();
            const size_t want = step.size - have;
            if (size - at < want) return 0;  // the relay session ended
            std::memcpy(record.data() + have, data + at, want);
            at += want;
            have = step.size;
            step = readTunnelRecord({record.data(), have});
        }
        const uint8_t* header = record.data();
        const size_t length = size_t(header[3]) << 8 | header[4];
        if (step.length != length || step.type != header[0]) std::abort();
        const bool acceptable = header[1] == 3 && length > 0 && kTunnelRecordHeaderSize + length <= kMaxTunnelRecord;
        if (step.state == State::Bad) {
            if (acceptable) std::abort();
            return 0;
        }
        if (!acceptable || step.size != kTunnelRecordHeaderSize + length || step.size != have) std::abort();

        // The same record read from all the bytes at once, trailing ones included.
        const std::span<const uint8_t> whole(data + at - have, size - (at - have));
        const transport::TunnelRecordStep once = readTunnelRecord(whole);
        if (once.state != State::Complete || once.size != step.size || once.type != step.type) std::abort();
        // And a byte short of it still waits for the rest.
        if (readTunnelRecord(whole.first(step.size - 1)).state != State::NeedMore) std::abort();
    }
}
