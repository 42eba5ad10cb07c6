#pragma once
// fielddesk-test-streamer run by a test: started on a free loopback port
// (or registered with a relay) with its wire record and source-picture dump
// in a fresh folder, read back as JSON lines, and ended (or killed) when the
// test says so.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QProcess;

namespace e2e {

class StreamerProcess {
public:
    // Starts the streamer with --port 0, --record and --dump-yuv plus args;
    // nullptr (with the reason in *error) when it did not come up.
    static std::unique_ptr<StreamerProcess> start(const QStringList& args, QString* error);
    // Starts the streamer with --record and --dump-yuv plus args (which name
    // the relay) and waits until it has registered there; it has no port.
    static std::unique_ptr<StreamerProcess> startViaRelay(const QStringList& args, QString* error);
    ~StreamerProcess();  // SIGTERM, then SIGKILL
    StreamerProcess(const StreamerProcess&) = delete;
    StreamerProcess& operator=(const StreamerProcess&) = delete;

    int port() const { return port_; }
    QString dumpPath() const { return folder_ + "/source.yuv"; }

    // The record's lines so far, all or of one event.
    std::vector<QJsonObject> records() const;
    std::vector<QJsonObject> records(const QString& event) const;
    bool waitForRecords(const std::function<bool(const std::vector<QJsonObject>&)>& pred, int timeoutMs) const;
    // Until there are at least n lines of the event.
    bool waitForRecords(const QString& event, size_t n, int timeoutMs) const;

    // The streamer's log (standard error).
    QString log() const;
    // Gone without a goodbye: SIGKILL.
    void kill();

private:
    StreamerProcess() = default;
    static std::unique_ptr<StreamerProcess> launch(const QStringList& args, bool viaRelay, QString* error);
    std::unique_ptr<QProcess> process_;
    QString folder_;
    int port_ = 0;
};

} // namespace e2e
