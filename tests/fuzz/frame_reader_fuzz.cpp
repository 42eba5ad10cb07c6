// The multiplexer's receive path: any bytes the peer may send on the single
// stream. The input's first byte picks the session's features (bits 0-1),
// the readers' request sizes (bits 2-3) and the channels nobody reads (bits
// 4-7: bit 4 + k leaves types 33 + k and 37 + k unread); the rest is written
// to the far end of a socketpair, which is then closed. Whatever the bytes,
// the stream must end with exactly one stream error, no channel may yield
// more bytes than the peer sent for it, an unread channel may not stall the
// others and drops no more frames than were sent for it, and every thread
// must end. (The framing alone is fuzzed much faster by frame_plan.)
#include "transport/SecureSocket.h"
#include "transport/veskSingleStream.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

class FuzzOwner : public transport::SingleStreamOwner {
public:
    void raiseStreamError() override { ++errors; }
    bool enableLowerBW() const override { return lowerBW; }
    bool enableMultiVideoStream() const override { return multiVideo; }
    std::atomic<int> errors{0};
    bool lowerBW = false;
    bool multiVideo = false;
};

constexpr int kFirst = transport::kStreamControl;
constexpr int kChannels = transport::kStreamDataIn - transport::kStreamControl + 1;

// Payload bytes and frames per channel as a plain reading of the frames gives
// them, up to the first frame of an unknown type or the end of the input.
void payloadPerChannel(const uint8_t* p, size_t n, size_t out[kChannels], size_t frames[kChannels]) {
    size_t pos = 0;
    while (n - pos >= 4) {
        const int type = p[pos];
        const size_t len = size_t(p[pos + 2]) | size_t(p[pos + 3]) << 8;
        if (type < kFirst || type >= kFirst + kChannels) return;
        pos += 4;
        ++frames[type - kFirst];
        out[type - kFirst] += std::min(len, n - pos);
        if (len > n - pos) return;
        pos += len;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The connection log goes to a scratch folder, never the user's.
    static char dir[] = "/tmp/fielddesk-fuzz-XXXXXX";
    if (mkdtemp(dir)) setenv("XDG_STATE_HOME", dir, 1);
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const uint8_t* stream = data + 1;
    const size_t streamSize = size - 1;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const int sndbuf = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    FuzzOwner owner;
    owner.lowerBW = options & 1;
    owner.multiVideo = options & 2;
    auto mux = std::make_unique<transport::veskSingleStream>(&owner);
    mux->adoptSocket(std::make_unique<transport::SecureSocket>(fds[0]));
    for (int t = kFirst; t < kFirst + kChannels; ++t) mux->InitStreamSB(t);
    if (!mux->startStream()) std::abort();

    // Request sizes: small, a node, or large, depending on the options.
    const int requestSizes[4] = {4, 320, 1500, 70000};
    const int request = requestSizes[(options >> 2) & 3];
    size_t readBytes[kChannels] = {};
    auto unread = [&](int c) { return (options >> (4 + c % 4)) & 1; };
    std::vector<std::thread> readers;
    for (int c = 0; c < kChannels; ++c) {
        if (unread(c)) continue;
        readers.emplace_back([&, c] {
            std::vector<uint8_t> buf(static_cast<size_t>(request));
            for (;;) {
                const int n = mux->SingleStreamRead(-1, buf.data(), request, kFirst + c);
                if (n <= 0) return;
                if (n > request) std::abort();
                readBytes[c] += size_t(n);
            }
        });
    }

    // The peer's bytes, then the end of the connection.
    for (size_t off = 0; off < streamSize;) {
        const ssize_t w = ::send(fds[1], stream + off, streamSize - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += size_t(w);
    }
    ::shutdown(fds[1], SHUT_WR);

    // The stream error lets every reader go; a hang here is a finding. The
    // receive thread reaches the end of the input even when nobody reads.
    for (auto& r : readers) r.join();
    while (!mux->singleStreamError()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mux->stopStream();
    if (owner.errors != 1 || !mux->singleStreamError()) std::abort();
    long long dropped[kChannels];
    for (int c = 0; c < kChannels; ++c) dropped[c] = mux->droppedFrames(kFirst + c);
    mux.reset();
    ::close(fds[1]);

    size_t sent[kChannels] = {}, frames[kChannels] = {};
    payloadPerChannel(stream, streamSize, sent, frames);
    for (int c = 0; c < kChannels; ++c) {
        if (readBytes[c] > sent[c]) std::abort();
        if (dropped[c] < 0 || size_t(dropped[c]) > frames[c]) std::abort();
        if (unread(c) && readBytes[c] != 0) std::abort();
    }
    return 0;
}
