#pragma once
// All channels of a session over one socket (usually TLS): every write
// becomes a frame tagged with its channel type, queued for one send thread;
// one receive thread reads the peer's frames and files their payload into a
// ring of 1500-byte nodes per channel, from which the channel's reader takes
// whole nodes. A reader already waiting on an empty ring gets the bytes read
// straight into its buffer, with the same node rules.
//
// Frame (both directions): type (33-40), 0, payload length (LE16), payload.
//
// Lifecycle: the relay/TLS set-up hands over its socket (adoptSocket), the
// authentication exchange uses SingleStreamReceive/SingleStreamSend, then the
// connection creates the rings (InitStreamSB) and calls startStream. At the
// end stopStream wakes and joins both threads; nothing is freed while either
// still runs.
//
// Failures: the first socket or protocol failure on either thread, or a
// SingleStreamError call, latches the error, wakes every waiting reader and
// writer, shuts the socket down and raises the owner's stream error once;
// from then on writes return 0 and queue nothing, reads return 0.
//
// Channels without a reader: a channel has a reader once someone has read it
// (SingleStreamRead) or announced a reader (attachReader). Until then its
// ring keeps what fits, and a frame that does not fit is read off the socket
// and dropped (counted; the first drop of a channel is logged), so a channel
// nobody reads never holds up the others. A channel whose reader stops
// taking data fails alone: the receive thread waits for room in its ring for
// at most readerStallMs, then marks the channel failed (logged), drops its
// frames from then on and lets its reads return 0; the other channels go on.
// Filed data is never overwritten.

#include "transport/SecureSocket.h"
#include "transport/StreamRing.h"
#include "transport/StreamType.h"

#include "platform/WorkerThread.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace transport {

// The session connection as the multiplexer sees it (it lives above the
// transport layer). raiseStreamError() is called at most once, from one of
// the multiplexer's threads or from the caller of SingleStreamError; it must
// not destroy the multiplexer. The feature flags are read when the stream
// starts (the handshake has granted them by then).
class SingleStreamOwner {
public:
    virtual ~SingleStreamOwner() = default;
    virtual void raiseStreamError() = 0;
    virtual bool enableLowerBW() const = 0;
    virtual bool enableMultiVideoStream() const = 0;
};

class veskSingleStream {
public:
    // initWithConnection: no socket, flags cleared, an empty send queue.
    explicit veskSingleStream(SingleStreamOwner* connection = nullptr);
    ~veskSingleStream();  // stopStream(), then frees rings, queue and socket
    // Forgets the owning connection: nothing is raised on it from now on
    // (it may be going away while a thread of this stream still ends).
    void detachOwner();
    veskSingleStream(const veskSingleStream&) = delete;
    veskSingleStream& operator=(const veskSingleStream&) = delete;

    // ---- Socket ------------------------------------------------------------
    // Takes over the set-up socket (TLS sessions included). Refused (false)
    // while the stream runs.
    bool adoptSocket(std::unique_ptr<SecureSocket> socket);
    // The socket, for the set-up code; valid until this object goes.
    SecureSocket* secureSocket() const;
    // The socket's descriptor, -1 when none.
    int stream_sock() const;

    // Set-up choices kept for the relay/TLS set-up code.
    bool useSSLTunnel = false;
    bool lanConnMode = false;
    bool useSafeSSL = false;

    // ---- Rings -------------------------------------------------------------
    static bool isStreamType(int type) { return isSessionStreamType(type); }
    static int ringNodeCount(int type);

    // Clears the error latch; creates the type's ring when missing and
    // empties it. Call before startStream (a ring being read must not be reset).
    void InitStreamSB(int type);
    // Frees the type's ring; a reader waiting on it gives up.
    void DestoryStreamSB(int type);
    // The type's ring, or nothing for a type outside 33-40 or without one.
    std::shared_ptr<StreamRing> GetSSBbyStreamType(int type) const;

    // ---- Readers ------------------------------------------------------------
    // Longest wait of the receive thread for room in a reader's full ring.
    static constexpr int kReaderStallMs = 4000;
    // Announces the type's reader: from now on its frames are kept for it
    // (a full ring makes the receive thread wait, up to the stall limit).
    // Reading the channel does the same.
    void attachReader(int type);
    // The type's reader stopped taking data and the channel was given up.
    bool channelFailed(int type) const;
    // Frames of the type thrown away (no reader and no room, or failed).
    long long droppedFrames(int type) const;
    // The stall limit, for tests and callers that know their readers better.
    void setReaderStallMs(int ms);

    // ---- Threads -----------------------------------------------------------
    // Clears the error latch and starts the receive and send threads; false
    // when they already run or could not be created.
    bool startStream();
    // Stops both threads (waking them by shutting the socket down) and waits
    // up to 15 seconds for each. A stop is not a stream error.
    void stopStream();

    // ---- Channels ----------------------------------------------------------
    // Queues withSize bytes as frames of the channel type and returns the
    // bytes queued: withSize + 4 (a write above 65535 bytes goes out as
    // several frames, 4 more bytes each). 0 for a size below 1, a type
    // outside 33-40, or after an error. The socket argument is not used.
    int SingleStreamWrite(int sock, const void* withBuff, int withSize, int withStreamType);
    // Fills withBuff from the channel's ring, consuming whole nodes, and
    // returns the bytes copied; waits while the ring is empty and gives up
    // (returning what was copied) when the error latch is set or the stream
    // stops. 0 after an error, for a type without a ring, or once the
    // channel has failed. The first read attaches the channel's reader.
    int SingleStreamRead(int sock, void* withBuff, int withSize, int withStreamType);

    // Exact transfers on the socket itself (authentication before the stream
    // starts): the size, or 0 after a logged failure. The socket argument is
    // not used; the adopted socket carries the bytes.
    int SingleStreamReceive(int sock, void* withBuff, int withSize, int withTimeout);
    int SingleStreamSend(int sock, const void* withBuff, int withSize, int withTimeout);

    // Latches the error; the first call logs, wakes everything and raises the
    // owner's stream error.
    void SingleStreamError();
    bool singleStreamError() const;

    // Quiet teardown of the TLS sessions (the socket stays open).
    void SingleStreamDestroySSL();
    // Closes the socket and tears TLS down; the running threads fail out.
    void SingleStreamDestroyRelayStream(int sock);

    // Bytes waiting in the send queue.
    size_t queuedSendBytes() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    platform::WorkerThread streamRecvThread;
    platform::WorkerThread streamSendThread;
};

} // namespace transport
