/*
 * Sets up an HTTP CONNECT tunnel on an already connected socket. authorityHost decides whether the
 * target may go into a request at all, and connectRequest builds the text from it.
 * SingleStreamSetupProxy sends that text, reads the answer head byte by byte through
 * readAnswerHead and classifies it with parseProxyAnswer. A failure before the head is parsed is
 * logged and returns 0.
 */
#include "transport/ProxyTunnel.h"

#include "diagnostics/ConnectionLog.h"
#include "transport/SecureSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace transport {

namespace {

void logLine(const QString& text) { diagnostics::ConnectionLog::justToDebugConsole(2, text); }

bool isIpv4(const QByteArray& text) {
    in_addr a;
    return inet_pton(AF_INET, text.constData(), &a) == 1;
}

bool isIpv6(const QByteArray& text) {
    in6_addr a;
    return inet_pton(AF_INET6, text.constData(), &a) == 1;
}

// Example: "host." splits into a final empty label and is refused, as is "-a.b"; "my_host.local"
// passes.
bool isHostName(const QString& host) {
    if (host.isEmpty() || host.size() > 253) return false;
    for (const QString& label : host.split('.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-')) return false;
        for (QChar c : label) {
            const char16_t u = c.unicode();
            const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                            u == '-' || u == '_';
            if (!ok) return false;
        }
    }
    return true;
}

// The target as it goes into the request: IPv6 addresses in brackets.
std::optional<QByteArray> authorityHost(const QString& host) {
    QString bare = host;
    const bool bracketed = bare.startsWith('[') && bare.endsWith(']');
    if (bracketed) bare = bare.mid(1, bare.size() - 2);
    // The Latin-1 round trip refuses characters outside Latin-1 instead of letting them become
    // other bytes. A zero byte is refused because inet_pton reads the text only up to it.
    const QByteArray text = bare.toLatin1();
    if (bare.isEmpty() || text.contains('\0') || QString::fromLatin1(text) != bare) return std::nullopt;
    if (isIpv6(text)) return "[" + text + "]";
    if (bracketed) return std::nullopt;
    if (isIpv4(text) || isHostName(bare)) return text;
    return std::nullopt;
}

} // namespace

QString ProxyTunnel::base64encode(const QString& user, const QString& andPass) {
    // Example: "u" and "p" give the bytes "u:p", encoded as "dTpw".
    return QString::fromLatin1((user + ":" + andPass).toUtf8().toBase64());
}

bool ProxyTunnel::isValidTargetHost(const QString& host) { return authorityHost(host).has_value(); }

std::optional<QByteArray> ProxyTunnel::connectRequest(const QString& host, int port, const QString& user,
                                                      const QString& pass) {
    const std::optional<QByteArray> target = authorityHost(host);
    if (!target || port < 1 || port > 65535) return std::nullopt;
    const QByteArray authority = *target + ":" + QByteArray::number(port);
    QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!user.isEmpty() && !pass.isEmpty()) request += "Proxy-Authorization:Basic " + base64encode(user, pass).toLatin1() + "\r\n";
    request += "\r\n";
    // The request buffer keeps a terminating zero byte as well.
    if (request.size() >= kRequestBufferSize) return std::nullopt;
    return request;
}

int ProxyTunnel::parseProxyAnswer(const char* data, size_t size) {
    if (!data) return 0;
    // Only the first 20 characters are searched: "HTTP/1.1 200 Connection established" has " 200 "
    // at offset 8.
    const std::string_view start(data, size < 20 ? size : 20);
    if (start.find(" 200 ") != std::string_view::npos) return 1;
    if (start.find(" 407 ") != std::string_view::npos) return kAuthenticationRequired;
    return 0;
}

size_t ProxyTunnel::headEnd(const char* data, size_t size) {
    if (!data) return 0;
    const size_t at = std::string_view(data, size).find("\r\n\r\n");
    // A head end found at offset 0 still gives 4, so 0 means only "not found".
    return at == std::string_view::npos ? 0 : at + 4;
}

int ProxyTunnel::readAnswerHead(SecureSocket& sock, char* buf, int capacity, int timeoutSeconds) {
    if (!buf || capacity < 2) return -1;
    int n = 0;
    buf[0] = '\0';
    // Stops at capacity - 1 bytes (1023 for the 1024-byte answer buffer), keeping the last byte
    // for the terminator.
    while (n < capacity - 1) {
        // One byte per receive, so nothing past the head's blank line is taken from the socket;
        // the bytes after it belong to the tunnel.
        if (sock.receive(buf + n, 1, timeoutSeconds) != 1) {
            buf[n] = '\0';
            return 0;
        }
        ++n;
        if (n >= 4 && memcmp(buf + n - 4, "\r\n\r\n", 4) == 0) {
            buf[n] = '\0';
            return n;
        }
    }
    buf[n] = '\0';
    return -1;
}

int ProxyTunnel::SingleStreamSetupProxy(SecureSocket& sock, const QString& withIp, int withPort,
                                        const QString& withUser, const QString& withPass) {
    const std::optional<QByteArray> request = connectRequest(withIp, withPort, withUser, withPass);
    if (!request) {
        // The target text itself stays out of the log: it may hold anything.
        logLine(QString("Proxy: no tunnel requested: the target is not a valid host and port %1, "
                        "or the request does not fit %2 bytes")
                    .arg(withPort)
                    .arg(kRequestBufferSize));
        return 0;
    }
    // Anything short of the full request counts as a failed send.
    if (sock.send(request->constData(), static_cast<int>(request->size()), kTimeoutSeconds) != request->size()) {
        logLine("Send Proxy Request error");
        return 0;
    }
    logLine("Send Proxy Request OK, Recieve proxy response");

    char answer[kAnswerBufferSize];
    const int n = readAnswerHead(sock, answer, kAnswerBufferSize, kTimeoutSeconds);
    if (n <= 0) {
        logLine(QString("Receive proxy response error, ret is %1").arg(n));
        if (n < 0) logLine(QString("Proxy: answer head longer than %1 bytes, refused").arg(kAnswerBufferSize - 1));
        return 0;
    }
    const int verdict = parseProxyAnswer(answer, static_cast<size_t>(n));
    // A 200 answer returns the head's size, at least 4 since it ends in the blank line, so it
    // cannot be confused with 0 or -407.
    if (verdict == 1) return n;
    return verdict;
}

} // namespace transport
