// The parsers of what relays and proxies send during the set-up: the relay's
// answer head and tunnel offer, the proxy's status, the end of an answer head,
// the relay program's tracking of the inner handshake records, and the
// CONNECT request built from a target text that came from the proxy settings.
#include "transport/ProxyTunnel.h"
#include "transport/RelaySetup.h"

#include "InnerRecordTracker.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    const transport::RelayAnswer answer = transport::parseRelayAnswer(text, size);
    if (answer.status != transport::RelayAnswer::Status::Other && size < 12) abort();
    const int proxy = transport::ProxyTunnel::parseProxyAnswer(text, size);
    if (proxy != 0 && proxy != 1 && proxy != transport::ProxyTunnel::kAuthenticationRequired) abort();
    const size_t end = transport::ProxyTunnel::headEnd(text, size);
    if (end > size || (end > 0 && end < 4)) abort();
    if (size >= size_t(transport::RelaySetup::kTokenSize)) (void)transport::isToken(text, "ZRS:Ready");

    // The same bytes in two pieces, split where the first byte says.
    relay::InnerRecordTracker tracker;
    const size_t cut = size ? data[0] % (size + 1) : 0;
    size_t taken = tracker.feed(data, cut);
    if (taken > cut) abort();
    if (tracker.state() == relay::InnerRecordTracker::State::Handshake) {
        const size_t more = tracker.feed(data + cut, size - cut);
        if (more > size - cut) abort();
        taken += more;
    }
    if (tracker.state() == relay::InnerRecordTracker::State::Handshake && taken != size) abort();

    // A target that passes the check can never add lines to the request.
    const QString host = QString::fromUtf8(text, qsizetype(size < 300 ? size : 300));
    if (const auto request = transport::ProxyTunnel::connectRequest(host, 443, "user", "pass")) {
        if (request->size() >= transport::ProxyTunnel::kRequestBufferSize) abort();
        if (request->count('\n') != 4 || request->count('\r') != 4 || request->contains('\0')) abort();
    }
    return 0;
}
