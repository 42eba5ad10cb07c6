/*
 * Answers one handshake per serve call on a stream, either bare or wrapped in a 4-byte outer
 * header. readRequest reads and checks the frames, and parse decodes them. serve then checks the
 * digest, applies any forced answer, records the request with secrets blanked and builds the
 * reply. When a session follows, it calls beforeReply before writing. forcedLeft_ is shared by
 * concurrent serve calls and decremented atomically.
 */
#include "HandshakeServer.h"

#include "ByteStream.h"
#include "Recorder.h"
#include "StreamerLog.h"
#include "StreamerOptions.h"

#include <QJsonDocument>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace streamer {

namespace {

// Bits of the granted mask: the command channel, the data channel and the lower-bandwidth option.
constexpr uint32_t kCommandChannel = 0x10;
constexpr uint32_t kDataChannel = 0x20;
constexpr uint32_t kLowerBandwidth = 0x2000;

// Any character that is not a hex digit counts as 0.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

const char* typeName(uint16_t type) {
    switch (type) {
    case HandshakeMessage::kRemoteControl: return "remote-control";
    case HandshakeMessage::kCommand: return "command";
    case HandshakeMessage::kChat: return "chat";
    case HandshakeMessage::kFile: return "file";
    case HandshakeMessage::kCommandPrompt: return "command-prompt";
    default: return "unknown";
    }
}

// Values that are secrets or stand for one never reach the record file.
bool maskSecrets(QJsonObject& o) {
    bool masked = false;
    for (const char* key : {"osPwd", "pCode"}) {
        if (o.contains(key) && !o.value(key).toString().isEmpty()) {
            o.insert(key, "***");
            masked = true;
        }
    }
    return masked;
}

} // namespace

HandshakeServer::HandshakeServer(const StreamerOptions& options, Recorder& recorder)
    : options_(options), recorder_(recorder), forcedLeft_(options.forcedAnswerCount) {
    // Computed once; request digests are compared against this 20-byte SHA-1.
    SHA1(reinterpret_cast<const unsigned char*>(options.securityCode.data()), options.securityCode.size(), codeDigest_);
    // Without an account digest, account-checked requests pass and their digest is recorded as
    // unchecked.
    if (!options.accountDigestHex.empty()) {
        checkAccount_ = true;
        for (int i = 0; i < 20; ++i)
            accountDigest_[i] = uint8_t(hexDigit(options.accountDigestHex[size_t(2 * i)]) << 4 |
                                        hexDigit(options.accountDigestHex[size_t(2 * i + 1)]));
    }
}

uint32_t HandshakeServer::grant(uint32_t offered, bool wrapped) const {
    // For example, offered 0x2030 with a mask keeping every bit grants 0x2030 when wrapped and
    // 0x0030 when not.
    uint32_t g = offered & options_.grantMask;
    // Packed sub-headers exist only on the single stream.
    if (!wrapped) g &= ~kLowerBandwidth;
    return g;
}

int HandshakeServer::takeForcedAnswer() {
    // Zero means no forced answer; a negative count forces it on every handshake.
    if (!options_.forcedAnswer) return 0;
    if (options_.forcedAnswerCount < 0) return options_.forcedAnswer;
    int left = forcedLeft_.load();
    // Compare-exchange lets concurrent handshakes share the count. With a count of 2, exactly two
    // handshakes get the forced status and later ones get 0.
    while (left > 0)
        if (forcedLeft_.compare_exchange_weak(left, left - 1)) return options_.forcedAnswer;
    return 0;
}

bool HandshakeServer::readRequest(ByteStream& s, bool wrapped, uint8_t outer[4], HandshakeRequest& request,
                                  std::string& error) {
    size_t outerSize = 0;
    if (wrapped) {
        if (!s.readExact(outer, 4, kReadTimeoutMs)) {
            error = "no outer header";
            return false;
        }
        if (outer[0] != kOuterTag) {
            error = "outer header tag " + std::to_string(outer[0]) + ", 0x20 expected";
            return false;
        }
        // Unlike the big-endian inner header, the outer size is little-endian. It must equal 4
        // plus the inner payload length, so 64 payload bytes need 0x44 0x00.
        outerSize = size_t(outer[2]) | size_t(outer[3]) << 8;
    }
    uint8_t header[4];
    if (!s.readExact(header, 4, kReadTimeoutMs)) {
        error = "no request header";
        return false;
    }
    const size_t length = HandshakeMessage::headerLength(header);
    // Checked before the payload buffer is allocated, so a header never reserves more than 1616
    // bytes.
    if (length > HandshakeMessage::kMaxPayload) {
        error = "payload length " + std::to_string(length) + " over 1616";
        return false;
    }
    if (wrapped && outerSize != 4 + length) {
        error = "outer size " + std::to_string(outerSize) + " for an inner message of " + std::to_string(4 + length);
        return false;
    }
    std::vector<uint8_t> payload(length);
    if (length && !s.readExact(payload.data(), length, kReadTimeoutMs)) {
        error = "request cut short";
        return false;
    }
    return HandshakeMessage::parse(header, payload, request, error);
}

HandshakeOutcome HandshakeServer::serve(ByteStream& s, bool wrapped, int session, const char* transport,
                                        const std::function<void(const HandshakeOutcome&)>& beforeReply) {
    HandshakeOutcome outcome;
    uint8_t outer[4] = {};
    HandshakeRequest request;
    std::string error;
    if (!readRequest(s, wrapped, outer, request, error)) {
        logf("session %d: handshake refused (%s): %s", session, transport, error.c_str());
        QJsonObject e{{"event", "handshake-error"}, {"session", session}, {"transport", transport},
                      {"error", QString::fromStdString(error)}};
        recorder_.write(e);
        return outcome;
    }
    outcome.requestType = request.type;

    // Command, chat and command-prompt requests are checked against the account digest;
    // remote-control and file requests against the security code's.
    const bool byAccount = request.type == HandshakeMessage::kCommand || request.type == HandshakeMessage::kChat ||
                           request.type == HandshakeMessage::kCommandPrompt;
    const char* digestState = "ok";
    uint8_t status = 0;
    if (byAccount) {
        if (!checkAccount_) digestState = "unchecked";
        else if (CRYPTO_memcmp(request.digest, accountDigest_, 20) != 0) digestState = "wrong", status = 1;
    } else if (CRYPTO_memcmp(request.digest, codeDigest_, 20) != 0) {
        digestState = "wrong", status = 1;
    }
    // A forced answer replaces only a successful status; a wrong digest keeps status 1.
    if (status == 0) status = uint8_t(takeForcedAnswer());

    QJsonObject event{{"event", "handshake"},
                      {"session", session},
                      {"transport", transport},
                      {"type", request.type},
                      {"kind", typeName(request.type)},
                      {"length", request.length},
                      {"bytes", int(request.raw.size())},
                      {"digest", digestState},
                      {"status", status}};
    if (wrapped) event.insert("outer", Recorder::hex(outer, 4));

    std::vector<uint8_t> recorded = request.raw;
    // The record keeps the request's layout but zeroes the digest at bytes 4 to 23.
    std::memset(recorded.data() + 4, 0, 20);  // the digest stands for the code itself
    std::vector<uint8_t> reply;
    if (request.type == HandshakeMessage::kRemoteControl) {
        // Features are granted only on success; a refused request is answered with 0.
        outcome.granted = status == 0 ? grant(request.optionalFeatures, wrapped) : 0;
        event.insert("width", request.width);
        event.insert("height", request.height);
        event.insert("optionalFeatures", double(request.optionalFeatures));
        event.insert("requiredFeatures", double(request.requiredFeatures));
        event.insert("device", request.device);
        event.insert("native", request.native);
        event.insert("bestFit", request.bestFit);
        event.insert("computerName", QString::fromUtf8(request.computerName.c_str()));
        event.insert("cmdline", QString::fromUtf8(request.cmdline.c_str()));
        event.insert("granted", double(outcome.granted));
        reply = HandshakeMessage::remoteReply(status, uint8_t(options_.serverOs), outcome.granted, options_.version,
                                              uint16_t(options_.width), uint16_t(options_.height));
        outcome.session = status == 0;
    } else {
        QJsonParseError parseError;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(request.json.data(), int(request.json.size())), &parseError);
        QJsonObject fields = doc.object();
        if (!doc.isObject()) event.insert("jsonError", parseError.errorString());
        if (maskSecrets(fields)) {
            // The text itself carries the secret: keep its place, not its bytes.
            std::memset(recorded.data() + 24, 0, recorded.size() - 24);
            event.insert("jsonMasked", true);
        }
        event.insert("json", fields);
        QJsonObject answer;
        // Command requests echo command and type with a result, and accepted file requests return
        // the file64 flag. All others get an empty object.
        if (request.type == HandshakeMessage::kCommand) {
            answer = {{"command", fields.value("command")}, {"type", fields.value("type")},
                      {"result", status == 0 ? "ok" : "refused"}};
        } else if (request.type == HandshakeMessage::kFile && status == 0) {
            answer.insert("file64", fields.value("file64").toBool(false));
        }
        const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        reply = HandshakeMessage::jsonReply(status, std::string(text.constData(), size_t(text.size())));
        // A command request never opens a session; other accepted JSON requests open one with the
        // command and data channels.
        outcome.session = status == 0 && request.type != HandshakeMessage::kCommand;
        outcome.granted = outcome.session ? kCommandChannel | kDataChannel : 0;
    }
    event.insert("hex", Recorder::hex(recorded.data(), recorded.size()));
    recorder_.write(event);

    if (wrapped) {
        // The outer header carries the reply size little-endian in bytes 2 and 3.
        uint8_t o[4] = {kOuterTag, 0, uint8_t(reply.size()), uint8_t(reply.size() >> 8)};
        reply.insert(reply.begin(), o, o + 4);
    }
    // Called before the write so the listener can register the session before the client reads the
    // reply and connects its channels.
    if (outcome.session && beforeReply) beforeReply(outcome);
    const bool sent = s.writeAll(reply.data(), reply.size());
    logf("session %d: %s request (%s, %u bytes, digest %s) answered status %u%s", session, typeName(request.type),
         transport, unsigned(request.raw.size()), digestState, status, sent ? "" : ", reply not sent");
    // The caller sees no session when the reply could not be written.
    if (!sent) outcome.session = false;
    return outcome;
}

} // namespace streamer
