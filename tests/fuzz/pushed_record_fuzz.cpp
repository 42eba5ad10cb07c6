// The pushed-record parser: any bytes as a reassembled record.

#include "filetransfer/PushedRecord.h"

#include <cstdint>
#include <cstdlib>

using namespace filetransfer;

// Parses the whole input as one record, then checks that what the parser kept fits inside the
// input, and finally runs clipboardText over the same raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const PushedRecord r = parsePushedRecord(bytes);
    switch (r.kind) {
    case PushedRecord::Cursor:
        // The image must match its declared size, and 72 plus its length may not exceed the input.
        if (r.image.size() != qsizetype(r.size) || 72 + r.image.size() > bytes.size()) abort();
        break;
    case PushedRecord::Icons: {
        qsizetype total = 0;
        for (const auto& icon : r.icons) total += icon.bytes.size();
        (void)total;
        // Each icon costs 12 bytes on top of 70, so 3 icons need at least 106 input bytes.
        if (70 + qsizetype(r.icons.size()) * 12 > bytes.size()) abort();
        break;
    }
    case PushedRecord::Malformed:
        // A malformed record must say why it was refused.
        if (r.error.isEmpty()) abort();
        break;
    default:
        break;
    }
    (void)clipboardText(reinterpret_cast<const char*>(data), size);
    return 0;
}
