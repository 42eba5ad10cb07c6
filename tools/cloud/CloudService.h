#pragma once
// The test cloud service: an HTTPS server (QSslServer) that answers the
// client's API requests with XML, checks what the client sends, records each
// request as one JSON line and injects the faults it is told to.

#include "CloudXml.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

class QSslServer;
class QSslSocket;

namespace cloudsvc {

struct Options {
    QString listen = QStringLiteral("127.0.0.1");
    int port = 0;
    QString certFile, keyFile;
    QMap<QString, QString> accounts;   // e-mail -> password
    Fixture fixture;
    QString recordFile;                // JSON lines; empty: none
    QMap<QString, QString> faults;     // route -> fault, from the command line
    QString faultFile;                 // "<route> <fault>" lines, read at every request
    int stallSeconds = 30;
    qsizetype hugeBytes = 8 * 1024 * 1024;
};

// Every fault a test can ask for.
QStringList faultNames();

struct Request {
    QByteArray method, target, path, query, body;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
};

class CloudService : public QObject {
    Q_OBJECT
public:
    explicit CloudService(Options options, QObject* parent = nullptr);
    // Listens; false with the reason in *error.
    bool start(QString* error);
    quint16 port() const;

private:
    void accept();
    void onReadable(QSslSocket* socket);
    void handle(QSslSocket* socket, const Request& request);
    void answer(QSslSocket* socket, int status, const QByteArray& body,
                const QByteArray& contentType = "text/xml; charset=utf-8", const QByteArray& extraHeaders = {});
    void applyFault(QSslSocket* socket, const QString& fault, const QString& route, const QByteArray& host);
    QString faultFor(const QString& route) const;
    void record(const QVariantMap& line);

    Options options_;
    QSslServer* server_ = nullptr;
    QFile recordFile_;
    int sequence_ = 0;
};

} // namespace cloudsvc
