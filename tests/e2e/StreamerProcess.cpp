/*
 * Runs the test streamer as a child process and reads back what it recorded. launch gives it a
 * fresh folder for its log, its JSON-lines wire record and its YUV dump. It then learns from the
 * first line on standard output either the streamer's port or that the streamer registered with a
 * relay. Every records call re-reads and re-parses the whole record file, so polling waits see
 * lines as the streamer appends them.
 */
#include "e2e/StreamerProcess.h"

#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <csignal>

namespace e2e {

std::unique_ptr<StreamerProcess> StreamerProcess::start(const QStringList& args, QString* error) {
    return launch(args, false, error);
}

std::unique_ptr<StreamerProcess> StreamerProcess::startViaRelay(const QStringList& args, QString* error) {
    return launch(args, true, error);
}

std::unique_ptr<StreamerProcess> StreamerProcess::launch(const QStringList& args, bool viaRelay, QString* error) {
    // On any failure below, returning nullptr destroys s, and its destructor stops a streamer that
    // is still running.
    std::unique_ptr<StreamerProcess> s(new StreamerProcess());
    s->folder_ = testsupport::freshDir("streamer");
    s->process_ = std::make_unique<QProcess>();
    s->process_->setStandardErrorFile(s->folder_ + "/streamer.log");
    QStringList all{"--record", s->folder_ + "/wire.jsonl", "--dump-yuv", s->dumpPath()};
    // Port 0 lets the streamer choose a free port, which it then prints; the caller's args come
    // after these defaults.
    if (!viaRelay) all << "--port" << "0";
    all += args;
    s->process_->start(QStringLiteral(FIELDDESK_STREAMER_PROGRAM), all);
    if (!s->process_->waitForStarted(10000)) {
        if (error) *error = "the streamer did not start: " + s->process_->errorString();
        return nullptr;
    }
    // The first line on standard output is the handshake port, or
    // "registered" once the relay took the streamer's registration.
    QByteArray out;
    QDeadlineTimer deadline(20000);
    // Reads in 200 ms slices until a full line has arrived, 20 seconds have passed or the streamer
    // has exited; after an exit, whatever was already read is still checked.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (s->process_->waitForReadyRead(200)) out += s->process_->readAllStandardOutput();
        if (s->process_->state() != QProcess::Running) break;
    }
    const QByteArray line = out.left(out.indexOf('\n')).trimmed();
    if (viaRelay) {
        if (line != "registered") {
            if (error) *error = "the streamer did not register with the relay; its log:\n" + s->log();
            return nullptr;
        }
        return s;
    }
    bool ok = false;
    s->port_ = line.toInt(&ok);
    // A first line of "0", a negative number or plain text fails here, with the log attached to
    // show why.
    if (!ok || s->port_ <= 0) {
        if (error) *error = "the streamer printed no port; its log:\n" + s->log();
        return nullptr;
    }
    return s;
}

StreamerProcess::~StreamerProcess() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    // The streamer gets 10 seconds to end after terminate before the hard kill.
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void StreamerProcess::kill() {
    if (!process_) return;
    process_->kill();
    process_->waitForFinished(5000);
}

QString StreamerProcess::log() const {
    return QString::fromUtf8(testsupport::readFile(folder_ + "/streamer.log"));
}

std::vector<QJsonObject> StreamerProcess::records() const {
    std::vector<QJsonObject> out;
    const QByteArray all = testsupport::readFile(folder_ + "/wire.jsonl");
    for (const QByteArray& line : all.split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject()) out.push_back(doc.object());  // a line still being written is skipped
    }
    return out;
}

std::vector<QJsonObject> StreamerProcess::records(const QString& event) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& r : records())
        if (r.value("event").toString() == event) out.push_back(r);
    return out;
}

// Each poll re-reads the whole record file and hands every parsed line to pred.
bool StreamerProcess::waitForRecords(const std::function<bool(const std::vector<QJsonObject>&)>& pred,
                                     int timeoutMs) const {
    // The event loop keeps running meanwhile: the session hands its pictures
    // to the main thread.
    return testsupport::waitUntil([&] { return pred(records()); }, timeoutMs);
}

bool StreamerProcess::waitForRecords(const QString& event, size_t n, int timeoutMs) const {
    return testsupport::waitUntil([&] { return records(event).size() >= n; }, timeoutMs);
}

} // namespace e2e
