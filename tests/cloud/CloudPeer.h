#pragma once
// The fielddesk-cloud program of tools/cloud on 127.0.0.1 with a throw-away
// CA, and the client settings that point at it.

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace cloudtest {

class CloudPeer {
public:
    // Starts the service with these accounts ("email:password") and extra
    // arguments. ok() tells whether it runs; error() why not.
    explicit CloudPeer(const QStringList& accounts, const QStringList& extraArgs = {});
    ~CloudPeer();

    bool ok() const { return process_ != nullptr; }
    const QString& error() const { return error_; }
    int port() const;
    // "https://127.0.0.1:<port>": the text setServerUrl takes.
    QString url() const;
    const QString& caFile() const { return caFile_; }

    // Writes the fault file: one "<route> <fault>" per entry; empty clears it.
    void setFaults(const QStringList& lines);
    // The requests recorded so far, oldest first.
    QList<QJsonObject> requests() const;
    const QString& recordFile() const { return recordFile_; }
    QString output() const;

    // Sets "CloudCAFile" and the status server settings to this service.
    void configureClientSettings() const;

private:
    std::unique_ptr<testpeers::PeerProcess> process_;
    QString error_, caFile_, recordFile_, faultFile_;
};

} // namespace cloudtest
