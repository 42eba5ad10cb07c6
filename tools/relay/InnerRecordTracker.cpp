/*
 * Parses the 5-byte record headers of the inner TLS stream as it arrives in chunks, and skips each
 * body by its length without reading it. feed() builds a header in header_, even across chunks,
 * and hands it to takeHeader(), which checks it and sets the ChangeCipherSpec and Finished flags.
 * feed() then counts bodyLeft_ down. The state leaves Handshake for good at the end of the first
 * handshake record after ChangeCipherSpec, or at the first bad header.
 */
#include "InnerRecordTracker.h"

#include <algorithm>

namespace relay {

namespace {
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
} // namespace

bool InnerRecordTracker::takeHeader() {
    const uint8_t type = header_[0];
    // The length is big-endian in bytes 3 and 4: header bytes 16 03 03 00 28 make a handshake
    // record of 40 body bytes. Of the version, only byte 1 is checked.
    const size_t length = (size_t(header_[3]) << 8) | header_[4];
    if (header_[1] != 3) {
        error_ = "inner record with a version that is not TLS";
        return false;
    }
    if (length == 0 || length > kMaxRecord) {
        error_ = "inner record length out of range";
        return false;
    }
    switch (type) {
    case kChangeCipherSpec:
        if (sawChangeCipherSpec_) {
            error_ = "second ChangeCipherSpec in the inner handshake";
            return false;
        }
        sawChangeCipherSpec_ = true;
        break;
    case kHandshake:
        // Any handshake record after ChangeCipherSpec is taken as the Finished one; before it, the
        // flag stays false.
        currentIsFinished_ = sawChangeCipherSpec_;
        break;
    case kAlert:
        if (sawChangeCipherSpec_) {
            error_ = "inner handshake ended with an alert";
            return false;
        }
        break;
    case kApplicationData:
        error_ = sawChangeCipherSpec_ ? "inner session is not TLS 1.2 (encrypted records after ChangeCipherSpec)"
                                      : "application data before the inner handshake ended";
        return false;
    default:
        error_ = "unknown inner record type " + std::to_string(type);
        return false;
    }
    bodyLeft_ = length;
    inRecord_ = true;
    return true;
}

size_t InnerRecordTracker::feed(const uint8_t* data, size_t n) {
    size_t i = 0;
    while (i < n && state_ == State::Handshake) {
        if (!inRecord_) {
            const size_t take = std::min(sizeof header_ - headerHave_, n - i);
            std::copy(data + i, data + i + take, header_ + headerHave_);
            headerHave_ += take;
            i += take;
            // A header split across chunks waits here until the next feed() call completes it.
            if (headerHave_ < sizeof header_) break;
            headerHave_ = 0;
            if (!takeHeader()) {
                state_ = State::Failed;
                // The count returned includes the five bytes of the refused header.
                return i;
            }
            continue;
        }
        const size_t take = std::min(bodyLeft_, n - i);
        i += take;
        bodyLeft_ -= take;
        if (bodyLeft_ == 0) {
            inRecord_ = false;
            // The loop stops after this because the state is no longer Handshake, so i counts up
            // to the Finished record's last byte: if that ends 45 bytes into a 100-byte chunk,
            // feed returns 45. Later calls return 0.
            if (currentIsFinished_) state_ = State::Switched;
        }
    }
    return i;
}

} // namespace relay
