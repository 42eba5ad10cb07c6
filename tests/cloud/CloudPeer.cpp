#include "CloudPeer.h"

#include "cloud/ZezaZodar.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace cloudtest {

CloudPeer::CloudPeer(const QStringList& accounts, const QStringList& extraArgs) {
    const QString dir = testsupport::freshDir("cloud");
    testpeers::TestPki pki(dir + "/pki");
    const testpeers::CertFiles cert = pki.serverCert("cloud", {"IP:127.0.0.1", "DNS:localhost"});
    if (!cert.ok()) {
        error_ = pki.error();
        return;
    }
    caFile_ = pki.ca().cert;
    recordFile_ = dir + "/requests.jsonl";
    faultFile_ = dir + "/faults";
    testsupport::writeFile(faultFile_, {});
    const QString program = QStringLiteral(FIELDDESK_CLOUD_PROGRAM);
    if (!QFileInfo(program).isExecutable()) {
        error_ = program + " is missing: build the fielddesk-cloud target";
        return;
    }
    const int port = testpeers::freeLoopbackPort();
    QStringList args{"--listen", "127.0.0.1", "--port", QString::number(port), "--cert", cert.cert,
                     "--key", cert.key, "--record", recordFile_, "--fault-file", faultFile_};
    for (const QString& a : accounts) args << "--account" << a;
    args << extraArgs;
    process_ = testpeers::PeerProcess::start(program, args, port, &error_);
}

CloudPeer::~CloudPeer() = default;

int CloudPeer::port() const { return process_ ? process_->port() : 0; }

QString CloudPeer::url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }

void CloudPeer::setFaults(const QStringList& lines) {
    testsupport::writeFile(faultFile_, lines.join('\n').toUtf8() + (lines.isEmpty() ? "" : "\n"));
}

QList<QJsonObject> CloudPeer::requests() const {
    QList<QJsonObject> out;
    for (const QByteArray& line : testsupport::readFile(recordFile_).split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

QString CloudPeer::output() const { return process_ ? process_->output() : error_; }

void CloudPeer::configureClientSettings() const {
    auto& prefs = platform::Preferences::shared();
    prefs.setValue(cloud::kCloudCAFileKey, caFile_);
    prefs.setValue(cloud::kCloudStatusServerHostKey, "127.0.0.1");
    prefs.setValue(cloud::kCloudStatusServerPortKey, port());
    prefs.sync();
}

} // namespace cloudtest
