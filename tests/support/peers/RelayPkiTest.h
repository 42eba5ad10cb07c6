#pragma once
// A fixture for tests that reach a streamer through fielddesk-relay: the
// throw-away certificates are made once per suite (the relay's, signed by a
// test CA, and two self-signed streamer certificates), and while each test
// runs the client trusts relays signed by that CA. Also the certificate and
// log look-ups such tests check their results with.

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace testpeers {

// SHA-256 of the certificate in a PEM file (the value pins hold); empty when
// the file holds none.
QByteArray sha256OfPem(const QString& path);

// Everything the client logged so far in this test process.
QByteArray clientLog();

class RelayPkiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // fielddesk-relay on 127.0.0.1 with the relay certificate (or without
    // TLS), accepting these keys; fails the test when it does not come up.
    std::unique_ptr<PeerProcess> startRelayPeer(const QStringList& keys, const QStringList& extraArgs,
                                                bool tls = true);

    static TestPki* pki_;
    // For 127.0.0.1 and localhost, signed by the CA.
    static CertFiles relayCert_;
    // What the streamer shows, and a different one for a changed streamer.
    static CertFiles streamerCert_, otherStreamerCert_;
};

} // namespace testpeers
