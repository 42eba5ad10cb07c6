/*
 * Builds the three OpenSSL contexts the streamer uses: loadServer makes the LAN and tunnel server
 * contexts, sharing one identity from PEM files or a freshly made self-signed certificate, and
 * loadRelayClient makes the client context for the relay link. The contexts are owned here and
 * freed by the destructor.
 */
#include "TlsContexts.h"

#include "StreamerLog.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace streamer {

namespace {

// Returns the earliest queued OpenSSL error as text and drops the rest, so a later report does not
// pick up stale errors.
std::string lastError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "no detail";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

void commonModes(SSL_CTX* ctx) {
    // Writes are retried after a wait with whatever is left of the buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Every context made here refuses anything older than TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

// A self-signed certificate as streamers carry: EC P-256, valid 30 days.
bool makeSelfSigned(EVP_PKEY*& keyOut, X509*& certOut) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // Version value 2 marks an X.509 v3 certificate; the serial is the current Unix time.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), long(time(nullptr)));
        // Valid from an hour before creation to 30 days after.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fielddesk-test-streamer"), -1, -1, 0);
        // Issuer equal to subject, signed with its own key, makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (!ok) {
        // On failure whatever was made is freed; both free functions accept null.
        EVP_PKEY_free(key);
        X509_free(cert);
        return false;
    }
    keyOut = key;
    certOut = cert;
    return true;
}

bool useIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile, EVP_PKEY* key, X509* cert) {
    // Files, when given, win over the in-memory identity, and the key is checked to match the
    // certificate.
    if (!certFile.empty()) {
        return SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx) == 1;
    }
    // The context takes its own reference to cert and key, which lets loadServer free its copies
    // once both contexts are set.
    return SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
}

} // namespace

// SSL_CTX_free ignores null, so contexts that were never loaded are fine here.
TlsContexts::~TlsContexts() {
    SSL_CTX_free(lan_);
    SSL_CTX_free(tunnel_);
    SSL_CTX_free(relay_);
}

bool TlsContexts::loadServer(const std::string& certFile, const std::string& keyFile) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (certFile.empty()) {
        if (!makeSelfSigned(key, cert)) {
            logf("TLS: cannot make a self-signed certificate: %s", lastError().c_str());
            return false;
        }
        logf("TLS: made a self-signed certificate (CN fielddesk-test-streamer)");
    }
    lan_ = SSL_CTX_new(TLS_server_method());
    tunnel_ = SSL_CTX_new(TLS_server_method());
    bool ok = lan_ && tunnel_;
    if (ok) {
        commonModes(lan_);
        commonModes(tunnel_);
        SSL_CTX_set_max_proto_version(tunnel_, TLS1_2_VERSION);
        // No tickets and no renegotiation: in tunnel mode the relay switches
        // the client's side to raw bytes right after the server's Finished.
        SSL_CTX_set_options(tunnel_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_num_tickets(tunnel_, 0);
        SSL_CTX_set_options(lan_, SSL_OP_NO_RENEGOTIATION);
        ok = useIdentity(lan_, certFile, keyFile, key, cert) && useIdentity(tunnel_, certFile, keyFile, key, cert);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!ok) logf("TLS: cannot set up the server certificate: %s", lastError().c_str());
    return ok;
}

bool TlsContexts::loadRelayClient(const std::string& caFile) {
    relay_ = SSL_CTX_new(TLS_client_method());
    if (!relay_) return false;
    commonModes(relay_);
    if (caFile.empty()) {
        logf("TLS: the relay's certificate is not verified (no --relay-ca)");
        // TlsStream::connect sets a host to check only under VERIFY_PEER, so with this mode no
        // host check happens either.
        SSL_CTX_set_verify(relay_, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    if (SSL_CTX_load_verify_locations(relay_, caFile.c_str(), nullptr) != 1) {
        logf("TLS: cannot load the relay CA file: %s", lastError().c_str());
        return false;
    }
    // Verifies the chain against the CA file; TlsStream::connect adds the check of the relay's
    // name or address.
    SSL_CTX_set_verify(relay_, SSL_VERIFY_PEER, nullptr);
    return true;
}

} // namespace streamer
