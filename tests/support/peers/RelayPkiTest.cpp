/*
 * Supplies the fixture for relay tests. SetUpTestSuite makes the test CA, a CA-signed relay
 * certificate and two self-signed streamer certificates once per suite. SetUp points the client's
 * relay CA preference at the CA for each test, TearDown removes it, and startRelayPeer launches
 * the relay with the shared relay certificate. The helpers hash a PEM certificate for pin checks
 * and read the client log.
 */
#include "support/peers/RelayPkiTest.h"

#include "platform/Preferences.h"
#include "platform/XdgPaths.h"
#include "support/TestSupport.h"
#include "support/peers/RelayPeer.h"
#include "transport/TlsContext.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace testpeers {

// Reads only the first certificate of the file; a file that cannot be opened or holds no PEM
// certificate gives an empty array, and a SHA-256 digest is 32 bytes.
QByteArray sha256OfPem(const QString& path) {
    FILE* f = fopen(path.toLocal8Bit().constData(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

// Rereads the whole file on each call.
QByteArray clientLog() { return testsupport::readFile(platform::xdg::logsDir() + "/QLClient.log"); }

TestPki* RelayPkiTest::pki_ = nullptr;
CertFiles RelayPkiTest::relayCert_, RelayPkiTest::streamerCert_, RelayPkiTest::otherStreamerCert_;

// The certificates live in a fresh sandbox folder and are shared by every test of the suite; a
// failure here is only reported by SetUp.
void RelayPkiTest::SetUpTestSuite() {
    pki_ = new TestPki(testsupport::freshDir("pki"));
    relayCert_ = pki_->serverCert("relay", {"DNS:localhost", "IP:127.0.0.1"});
    streamerCert_ = pki_->selfSigned("streamer");
    otherStreamerCert_ = pki_->selfSigned("streamer-other");
}

void RelayPkiTest::TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
}

void RelayPkiTest::SetUp() {
    // Fatal, so no test body runs without all three certificates; pki_->error() holds the last
    // openssl or file failure.
    ASSERT_TRUE(relayCert_.ok() && streamerCert_.ok() && otherStreamerCert_.ok()) << pki_->error().toStdString();
    platform::Preferences::shared().setValue(transport::TlsContext::kRelayCAFilePreference, pki_->ca().cert);
}

void RelayPkiTest::TearDown() {
    // Removed after each test so later tests do not trust the test CA.
    platform::Preferences::shared().remove(transport::TlsContext::kRelayCAFilePreference);
}

std::unique_ptr<PeerProcess> RelayPkiTest::startRelayPeer(const QStringList& keys, const QStringList& extraArgs,
                                                          bool tls) {
    QString error;
    // An empty CertFiles is not ok(), so startRelay falls back to --no-tls. EXPECT_TRUE does not
    // stop the test: callers still get nullptr and must check it.
    auto p = startRelay({tls ? relayCert_ : CertFiles{}, keys, extraArgs}, &error);
    EXPECT_TRUE(p) << error.toStdString();
    return p;
}

} // namespace testpeers
