#pragma once
// The lowest layer of every connection to a streamer: plain functions over
// non-blocking TCP sockets. "Blocking" transfers are built from a readiness
// wait before every system call, so a time-out bounds each single wait (whole
// seconds; negative waits without limit, 0 does not wait at all) and a
// transfer that keeps making progress never times out.
//
// Waits use poll(), so descriptors above 1023 work too. Sends never raise
// SIGPIPE: they pass MSG_NOSIGNAL, and the first socket this layer creates
// sets SIGPIPE to ignored for the whole process (TLS writes go through
// write(), which has no such flag).
//
// No state is kept: any thread may call these. One thread may read a socket
// while another writes it. Failed transfers never close the socket; the
// caller owns it.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

struct addrinfo;

namespace transport {

// Status codes of the waits; the logged transfers write them as "0x%08X".
inline constexpr uint32_t kStreamReady = 0;
inline constexpr uint32_t kStreamWaitFailed = 0x84000006;   // the wait itself failed
inline constexpr uint32_t kStreamReadFailed = 0x84000100;   // closed, error, pending error, socket -1
inline constexpr uint32_t kStreamReadTimeout = 0x84000101;
inline constexpr uint32_t kStreamWriteFailed = 0x84000120;
inline constexpr uint32_t kStreamWriteTimeout = 0x84000121;

inline constexpr int kDefaultConnectTimeout = 15;

// Resolves host (IPv4 only, first result), connects non-blocking with
// TCP_NODELAY and keep-alive (idle 60 s) and waits up to timeoutSeconds for
// the connection. Returns the socket, or -1 (the socket is closed then).
// Ports outside 1..65535 fail without a look-up.
// A host name (not a numeric address) is looked up on a helper thread and
// waited for up to the same time-out: a name server that does not answer
// never holds the caller longer, and a look-up that outlasts its caller ends
// on its own.
int StreamConnect(const QString& host, int port, int timeoutSeconds = kDefaultConnectTimeout);

// Same set-up, but returns as soon as connect() succeeded or is in progress;
// StreamWaitWrite_test completes it (0 when writable without pending error,
// else -1). The look-up of a name is waited for up to resolveTimeoutSeconds
// (15 in the two-argument form), and not at all once abortFd (when not -1)
// becomes readable.
int StreamConnect_withouttest(const QString& host, int port);
int StreamConnect_withouttest(const QString& host, int port, int resolveTimeoutSeconds, int abortFd);

// The name look-up the connects use, with getaddrinfo's arguments and
// results; empty restores getaddrinfo. For tests (a resolver that stalls).
using NameResolver = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;
void setNameResolverForTesting(NameResolver resolver);
int StreamWaitWrite_test(int sock, int timeoutSeconds);

// Waits for readability or writability, then checks the socket's pending
// error. Returns kStreamReady or a status code.
uint32_t StreamWaitRead(int sock, int timeoutSeconds);
uint32_t StreamWaitWrite(int sock, int timeoutSeconds);

// Exact transfers: return length when all bytes moved, 0 on any failure
// (the bytes that did arrive stay in buffer). A length below 1 is returned
// unchanged without touching the socket. Failures are logged with their code.
int StreamRead(int sock, void* buffer, int length, int timeoutSeconds);
int StreamWrite(int sock, const void* buffer, int length, int timeoutSeconds);
// The clock of StreamReadShared: steady milliseconds.
int64_t StreamActivityClockMs();

// StreamRead for one of several channels of a session that share
// lastReceivedMs, the time (StreamActivityClockMs) of the last bytes any of
// them received. The time-out counts from the later of the start of this wait
// and lastReceivedMs, so a quiet channel does not time out while the others
// carry data (its own data may be held back longer by TCP's retransmission
// back-off after an outage); when every channel is quiet it times out as
// StreamRead does. Every byte received moves lastReceivedMs on. Same results
// and log line as StreamRead.
int StreamReadShared(int sock, void* buffer, int length, int timeoutSeconds, std::atomic<int64_t>& lastReceivedMs);
// StreamRead without a time-out.
int StreamBlockRead(int sock, void* buffer, int length);

// The same transfers without logging, for the discovery probe.
int StreamReadForDiscovery(int sock, void* buffer, int length, int timeoutSeconds);
int StreamWriteForDiscovery(int sock, const void* buffer, int length, int timeoutSeconds);

// The client's protocol version ("1.0.7" packed one byte per component,
// 0x00010007) and device code (3).
uint32_t getVersion();
uint16_t getDeviceId();

} // namespace transport
