#pragma once
// A throw-away self-signed certificate for 127.0.0.1 (EC P-256, two days),
// written as PEM files into a folder: the relay's identity in the tests, and
// the CA file the streamer verifies it with.

#include <QString>

namespace streamertest {

struct CertificateFiles {
    QString cert, key;
};

bool makeSelfSignedCertificate(const QString& dir, CertificateFiles& out);

} // namespace streamertest
