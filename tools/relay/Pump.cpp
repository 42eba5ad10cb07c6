/*
 * Runs the forwarding loop for one paired client and streamer on the calling thread. Each
 * Direction holds one chunk read from its source until the other endpoint has taken all of it, and
 * a new chunk is read only when the buffer is empty, so at most 16 KiB per direction is in flight.
 * The inner loop repeats read and write steps until none of them moves a byte, then one poll()
 * waits on the events each endpoint last asked for. In tunnel mode the tracker decides how much of
 * each streamer chunk still goes through the client's TLS session before dropTls makes the socket
 * raw.
 */
#include "Pump.h"

#include "Endpoint.h"
#include "InnerRecordTracker.h"
#include "RelayLog.h"

#include <poll.h>

#include <vector>

namespace relay {

namespace {

constexpr int kChunk = 16384;

struct Direction {
    Endpoint* from;
    Endpoint* to;
    std::vector<char> buf;
    size_t off = 0;
    bool fromClosed = false;
    // True while the bytes from off to the end of buf still wait to be written.
    bool pending() const { return off < buf.size(); }
};

} // namespace

std::string pumpPair(Endpoint& client, Endpoint& streamer, bool tunnel) {
    Direction up{&client, &streamer, {}, 0, false};    // client -> streamer
    Direction down{&streamer, &client, {}, 0, false};  // streamer -> client
    InnerRecordTracker tracker;
    bool tracking = tunnel;
    size_t tlsBytesLeft = 0;  // of down.buf, still to go through the client's TLS session
    // Set once the tracker finds the end of the Finished record, and cleared when dropTls runs.
    bool switchDue = false;
    std::vector<char> chunk(kChunk);

    for (;;) {
        if (g_stop.load()) return "relay stopping";
        bool progress = true;
        while (progress) {
            progress = false;
            // streamer -> client
            if (!down.pending() && !down.fromClosed) {
                const int r = streamer.readSome(chunk.data(), kChunk);
                if (r < 0) down.fromClosed = true;
                if (r > 0) {
                    down.buf.assign(chunk.begin(), chunk.begin() + r);
                    down.off = 0;
                    if (tracking) {
                        // While tracking, feed returns r until the Finished record ends; then it
                        // returns only the bytes up to that end, and the rest of this chunk must
                        // go raw.
                        tlsBytesLeft = tracker.feed(reinterpret_cast<const uint8_t*>(chunk.data()), size_t(r));
                        if (tracker.state() == InnerRecordTracker::State::Failed)
                            return "tunnel refused: " + tracker.error();
                        if (tracker.state() == InnerRecordTracker::State::Switched) {
                            tracking = false;
                            switchDue = true;
                        }
                    } else {
                        // In plain mode usesTls() stays true, so the general write below still
                        // goes through the client's session; after the switch the same write goes
                        // raw.
                        tlsBytesLeft = 0;
                    }
                    progress = true;
                }
            }
            while (down.pending()) {
                if (tracking || tlsBytesLeft > 0) {
                    // Still inside the relay's session with the client.
                    const size_t want = tracking ? down.buf.size() - down.off : tlsBytesLeft;
                    const int w = client.writeSome(down.buf.data() + down.off, int(want));
                    if (w < 0) return "client closed";
                    if (w == 0) break;
                    down.off += size_t(w);
                    if (!tracking) tlsBytesLeft -= size_t(w);
                    progress = true;
                    continue;
                }
                if (switchDue) {
                    // Bytes the client sent that its TLS session already holds would be stranded
                    // once the session is bypassed, so the tunnel is refused instead.
                    if (client.tlsHasBuffered()) return "tunnel refused: client sent data after its Finished";
                    client.dropTls();
                    switchDue = false;
                    logf("[%s] tunnel handshake done, client socket now raw", client.peer().c_str());
                }
                const int w = client.writeSome(down.buf.data() + down.off, int(down.buf.size() - down.off));
                if (w < 0) return "client closed";
                if (w == 0) break;
                down.off += size_t(w);
                progress = true;
            }
            // Covers a Finished record that ends exactly at the end of a chunk: no bytes are left
            // for the raw branch, so the switch happens here once the chunk is fully written.
            if (switchDue && !down.pending()) {
                if (client.tlsHasBuffered()) return "tunnel refused: client sent data after its Finished";
                client.dropTls();
                switchDue = false;
                logf("[%s] tunnel handshake done, client socket now raw", client.peer().c_str());
            }
            // The streamer's close ends the pair only after everything read from it has reached
            // the client.
            if (!down.pending() && down.fromClosed) return "streamer closed";

            // client -> streamer
            if (!up.pending() && !up.fromClosed) {
                const int r = client.readSome(chunk.data(), kChunk);
                if (r < 0) up.fromClosed = true;
                if (r > 0) {
                    up.buf.assign(chunk.begin(), chunk.begin() + r);
                    up.off = 0;
                    progress = true;
                }
            }
            while (up.pending()) {
                const int w = streamer.writeSome(up.buf.data() + up.off, int(up.buf.size() - up.off));
                if (w < 0) return "streamer closed";
                if (w == 0) break;
                up.off += size_t(w);
                progress = true;
            }
            if (!up.pending() && up.fromClosed) return "client closed";
        }

        pollfd fds[2] = {{client.fd(), 0, 0}, {streamer.fd(), 0, 0}};
        if (!up.pending()) fds[0].events |= client.readWants();
        // Write events are asked for only while a buffer waits, and read events only while it is
        // empty, which matches when the steps above would read.
        if (down.pending()) fds[0].events |= client.writeWants();
        if (!down.pending()) fds[1].events |= streamer.readWants();
        if (up.pending()) fds[1].events |= streamer.writeWants();
        // The result is not checked: the next pass simply retries every step, and the 250 ms limit
        // lets g_stop be seen.
        poll(fds, 2, 250);
    }
}

} // namespace relay
