/*
 * Makes throw-away certificates by running the openssl command line in dir_. Each run goes through
 * openssl(), which waits for it, checks it and leaves the failure text in error_. ca() creates the
 * CA once and caches it, and serverCert() calls ca() first, so a server certificate is never made
 * without its CA.
 */
#include "support/peers/TestPki.h"

#include "support/peers/PeerProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace testpeers {

namespace {
// An EC key on curve P-256, written without a passphrase (-nodes) so the peers can load it
// unattended.
const QStringList kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
}

TestPki::TestPki(const QString& dir) : dir_(dir) { QDir().mkpath(dir); }

bool TestPki::openssl(const QStringList& args) {
    // Looked up on each run; a missing tool makes every certificate fail with the missing-tool
    // message.
    const QString tool = findTool("openssl");
    if (tool.isEmpty()) {
        error_ = missingToolMessage("openssl");
        return false;
    }
    QProcess p;
    // Merged channels put openssl's error text into readAll() for error_.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir_);
    p.start(tool, args);
    // Each run gets thirty seconds; a crash, a timeout or a nonzero exit all count as failure.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = "openssl " + args.join(' ') + " failed: " + QString::fromUtf8(p.readAll());
        return false;
    }
    return true;
}

CertFiles TestPki::ca() {
    // A failed attempt leaves ca_ empty, so the next call tries again.
    if (ca_.ok()) return ca_;
    const QString cert = dir_ + "/ca.pem", key = dir_ + "/ca.key";
    if (!openssl(QStringList{"req", "-x509"} + kNewKey +
                 QStringList{"-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Field Desk test CA",
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}))
        return {};
    ca_ = {cert, key};
    return ca_;
}

CertFiles TestPki::serverCert(const QString& name, const QStringList& altNames) {
    const CertFiles authority = ca();
    if (!authority.ok()) return {};
    const QString base = dir_ + "/" + name;
    const QString ext = base + ".ext";
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly)) {
        error_ = "cannot write " + ext;
        return {};
    }
    f.write(("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + altNames.join(',') + "\n")
                .toUtf8());
    f.close();
    // First a key and a signing request are made, then the CA signs the request with the
    // extensions file; all files are named after name, so a repeated name overwrites them.
    if (!openssl(QStringList{"req"} + kNewKey +
                 QStringList{"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name}))
        return {};
    if (!openssl({"x509", "-req", "-in", base + ".csr", "-CA", authority.cert, "-CAkey", authority.key,
                  "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", ext}))
        return {};
    return {base + ".pem", base + ".key"};
}

CertFiles TestPki::selfSigned(const QString& name) {
    const QString base = dir_ + "/" + name;
    if (!openssl(QStringList{"req", "-x509"} + kNewKey +
                 QStringList{"-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + name}))
        return {};
    return {base + ".pem", base + ".key"};
}

} // namespace testpeers
