/*
 * Builds an EC P-256 key and a certificate signed by that same key, then writes both as PEM files
 * into dir. The subject name is also set as the issuer, which makes the certificate self-signed,
 * and the CA flag lets the same certificate file act as the verifier's trust anchor. Either file
 * path is set in out even when false is returned.
 */
#include "tools/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace streamertest {

bool makeSelfSignedCertificate(const QString& dir, CertificateFiles& out) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // The field is zero-based, so 2 means X.509 v3, which the extensions added below require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting the validity an hour in the past lets a peer whose clock runs slightly behind
        // still accept it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test relay"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
        ok = san && basic && X509_add_ext(cert, san, -1) == 1 && X509_add_ext(cert, basic, -1) == 1 &&
             X509_sign(cert, key, EVP_sha256()) > 0;
        X509_EXTENSION_free(san);
        X509_EXTENSION_free(basic);
    }
    out.cert = dir + "/cert.pem";
    out.key = dir + "/key.pem";
    // After an earlier failure no file is opened, so ok stays false below; the key is written
    // without a passphrase.
    FILE* c = ok ? fopen(out.cert.toLocal8Bit().constData(), "w") : nullptr;
    FILE* k = ok ? fopen(out.key.toLocal8Bit().constData(), "w") : nullptr;
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) fclose(c);
    if (k) fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace streamertest
