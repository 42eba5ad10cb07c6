#pragma once
// Follows the record layer of the end-to-end TLS session that a streamer
// sends towards the client in tunnel mode, to find where the handshake ends.
// The relay cannot read the records (they are the client's and the
// streamer's), but their 5-byte headers are plain: type, version, length.
//
// In a TLS 1.2 full handshake the server's last flight ends with a
// ChangeCipherSpec record (type 20) and one encrypted handshake record
// (type 22, the Finished message). Everything up to the end of that record
// still travels inside the relay's own TLS session; everything after it goes
// raw on the client's socket. TLS 1.3 (ChangeCipherSpec followed by
// application-data records) and anything else unexpected is refused.

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

class InnerRecordTracker {
public:
    enum class State { Handshake, Switched, Failed };

    // Takes bytes the streamer sent, in order. Returns how many of them belong
    // before the switch-over: all of them while the handshake goes on, fewer
    // once the Finished record ends inside this chunk (state Switched), or the
    // bytes accepted before a fault (state Failed, see error()).
    size_t feed(const uint8_t* data, size_t n);

    State state() const { return state_; }
    const std::string& error() const { return error_; }

    // Largest record TLS allows: 2^14 bytes of plaintext plus the expansion allowance.
    static constexpr size_t kMaxRecord = 16384 + 2048;

private:
    bool takeHeader();

    State state_ = State::Handshake;
    std::string error_;
    uint8_t header_[5] = {};
    size_t headerHave_ = 0;
    size_t bodyLeft_ = 0;
    bool inRecord_ = false;
    bool sawChangeCipherSpec_ = false;
    bool currentIsFinished_ = false;
};

} // namespace relay
