/*
 * Helpers that give transport tests real TLS peers. makeSocketPair wires everything together: it
 * gets two connected descriptors from loopbackPair or socketpair, wraps each in a SecureSocket
 * and, when TLS is asked for, builds the server context from the in-memory certificate and the
 * client context without verification. It then runs both handshakes at once and hands each SSL
 * object and its context to its socket. Every failure path releases what was created so far and
 * returns an empty SocketPair.
 */
#include "transport/TlsTestSupport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace testsupport {

SSL_CTX* makeSelfSignedServerContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SSL_CTX* ctx = nullptr;
    if (key && cert) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // The certificate is valid from now until 3600 seconds later, which covers a test run.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Setting the issuer to the subject is what makes the certificate self-signed; X509_sign
        // below then signs it with the same key.
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            ctx = SSL_CTX_new(TLS_server_method());
            if (ctx && (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)) {
                SSL_CTX_free(ctx);
                ctx = nullptr;
            }
        }
    }
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so freeing
    // here leaves the context's copies alive. Both free calls also accept nullptr after a failed
    // EVP_EC_gen or X509_new.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

SSL_CTX* makeTestClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

bool loopbackPair(int fds[2]) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed address has port 0, so bind lets the kernel pick a free port. getsockname then
    // writes that port back into addr, which connect uses.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // A backlog of 1 lets the kernel complete the connect before accept is called, so one thread
    // can open both ends in sequence.
    int client = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int server = ok ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (!ok || server < 0) {
        if (client >= 0) ::close(client);
        return false;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds[0] = client;
    fds[1] = server;
    return true;
}

SocketPair makeSocketPair(bool tls, bool useTcp) {
    int fds[2];
    // With useTcp false, a Unix socketpair is used instead. Either failure returns a pair whose
    // two pointers are null.
    if (useTcp ? !loopbackPair(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
    SocketPair pair;
    // fds[0] is always the client end and fds[1] the server end; the SSL_set_fd calls below rely
    // on the same order.
    pair.client = std::make_unique<transport::SecureSocket>(fds[0]);
    pair.server = std::make_unique<transport::SecureSocket>(fds[1]);
    if (!tls) return pair;

    SSL_CTX* serverCtx = makeSelfSignedServerContext();
    SSL_CTX* clientCtx = makeTestClientContext();
    SSL* serverSsl = serverCtx ? SSL_new(serverCtx) : nullptr;
    SSL* clientSsl = clientCtx ? SSL_new(clientCtx) : nullptr;
    // SSL_free and SSL_CTX_free accept nullptr, so this one cleanup covers any mix of failed and
    // successful creations.
    if (!serverSsl || !clientSsl) {
        SSL_free(serverSsl);
        SSL_free(clientSsl);
        SSL_CTX_free(serverCtx);
        SSL_CTX_free(clientCtx);
        return {};
    }
    SSL_set_fd(serverSsl, fds[1]);
    SSL_set_accept_state(serverSsl);
    SSL_set_fd(clientSsl, fds[0]);
    SSL_set_connect_state(clientSsl);

    int serverResult = 0;
    // A TLS handshake needs both ends to exchange messages at the same time, so the server end
    // runs on its own thread. Done in sequence on one thread, each end would wait for the other.
    // serverResult is only read after join.
    std::thread serverSide([&] { serverResult = pair.server->handshake(serverSsl, 10); });
    const int clientResult = pair.client->handshake(clientSsl, 10);
    serverSide.join();
    // The sockets own the sessions from here, also on failure.
    pair.server->attachTls(serverSsl, serverCtx);
    pair.client->attachTls(clientSsl, clientCtx);
    // Success means both handshakes returned 1. Returning an empty pair destroys both sockets,
    // together with the sessions just attached to them.
    if (clientResult != 1 || serverResult != 1) return {};
    return pair;
}

} // namespace testsupport
