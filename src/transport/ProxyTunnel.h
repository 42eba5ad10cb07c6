#pragma once
// HTTP CONNECT through a proxy: the request, the Basic credentials, and the
// bounded reading and parsing of the proxy's (and the relay's) answer head.
//
// The request is built only for a valid target (a host name, an IPv4
// address or an IPv6 address, port 1 to 65535), so nothing the target text
// holds can add lines to it, and only when it fits the 1024-byte request
// buffer. Credentials are the UTF-8 bytes of "user:password" in Base64, so
// any password works; they never reach the log.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

namespace transport {

class SecureSocket;

class ProxyTunnel {
public:
    static constexpr int kRequestBufferSize = 1024;
    static constexpr int kAnswerBufferSize = 1024;
    static constexpr int kTimeoutSeconds = 60;
    static constexpr int kAuthenticationRequired = -407;

    // Sends the CONNECT request on sock (plain, connected to the proxy) and
    // reads the answer head. Returns the head's size (> 0) when the proxy
    // answered 200, -407 when it asked for credentials, 0 otherwise.
    static int SingleStreamSetupProxy(SecureSocket& sock, const QString& withIp, int withPort,
                                      const QString& withUser, const QString& withPass);

    // Base64 of the UTF-8 bytes of user, ":" and password.
    static QString base64encode(const QString& user, const QString& andPass);

    // A host name (letters, digits, "-", "_" in dot-separated labels of 1 to
    // 63 characters, 253 in all), an IPv4 address, or an IPv6 address with or
    // without brackets.
    static bool isValidTargetHost(const QString& host);
    // The request text, or nullopt for an invalid target or one that does not
    // fit the request buffer. Credentials go in only when both are non-empty.
    static std::optional<QByteArray> connectRequest(const QString& host, int port, const QString& user,
                                                    const QString& pass);

    // Of an answer head: 1 for " 200 " within its first 20 characters, -407
    // for " 407 ", else 0.
    static int parseProxyAnswer(const char* data, size_t size);
    // Offset just past the first "\r\n\r\n" in data, or 0 when there is none.
    static size_t headEnd(const char* data, size_t size);

    // Reads an answer head one byte at a time (each wait up to timeoutSeconds)
    // into buf (capacity bytes) until "\r\n\r\n", and zero-terminates it.
    // Returns its size; 0 when a read failed; -1 when capacity - 1 bytes came
    // without the end of the head (nothing more is read).
    static int readAnswerHead(SecureSocket& sock, char* buf, int capacity, int timeoutSeconds);
};

} // namespace transport
