#pragma once
// Throw-away certificates for TLS tests, made with the openssl command line
// in a folder of the test sandbox: a CA, server certificates it signs, and
// self-signed streamer certificates. EC P-256 keys, valid for two days.

#include <QString>
#include <QStringList>

namespace testpeers {

struct CertFiles {
    QString cert;  // PEM certificate
    QString key;   // PEM private key
    bool ok() const { return !cert.isEmpty(); }
};

class TestPki {
public:
    // Works in dir (created when missing). error() tells what failed.
    explicit TestPki(const QString& dir);

    // The CA (made once per object).
    CertFiles ca();
    // A server certificate signed by the CA, for the given subjectAltName
    // entries ("DNS:localhost", "IP:127.0.0.1").
    CertFiles serverCert(const QString& name, const QStringList& altNames);
    // A self-signed certificate, as streamers have.
    CertFiles selfSigned(const QString& name);

    const QString& error() const { return error_; }

private:
    bool openssl(const QStringList& args);
    QString dir_;
    CertFiles ca_;
    QString error_;
};

} // namespace testpeers
