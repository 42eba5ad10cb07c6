#include "CloudService.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QUrlQuery>

#include <sys/socket.h>

#include <cstdio>

namespace cloudsvc {

namespace {

// A request head may grow to 16384 bytes before its blank line must appear; a body may have at
// most 65536 bytes.
constexpr int kMaxHead = 16 * 1024;
constexpr int kMaxBody = 64 * 1024;
const QByteArray kApiPrefix = "/api/varnok/v2/";
const QByteArray kStatusPrefix = "/be-status/quenlo2/";

void logLine(const QString& line) {
    std::fprintf(stderr, "fielddesk-cloud: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // The decoder is stateless, so hasError reflects only this input. An invalid sequence such as
    // a lone 0xff byte yields nullopt instead of a replacement character.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Form and query values: only unreserved characters, "%XX" and "=" / "&"
// separators may appear raw; decoded they must be UTF-8.
std::optional<QMap<QString, QString>> decodeForm(const QByteArray& raw, bool allowRawCommas) {
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9\\-._~%=&]*$"));
    static const QRegularExpression allowedWithCommas(QStringLiteral("^[A-Za-z0-9\\-._~%=&,]*$"));
    // Each byte is checked as one Latin-1 character. Raw spaces and "+" fail, so "a=b+c" is
    // rejected, and commas pass only when allowRawCommas is set. An empty string matches and
    // decodes to an empty map.
    if (!(allowRawCommas ? allowedWithCommas : allowed).match(QString::fromLatin1(raw)).hasMatch()) return std::nullopt;
    QMap<QString, QString> out;
    for (const QByteArray& pair : raw.split('&')) {
        // Empty pieces from "&&" or a trailing "&" are skipped.
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        // A piece without "=" becomes a key with an empty value. A repeated key keeps its last
        // value.
        const QByteArray key = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        const auto k = strictUtf8(QByteArray::fromPercentEncoding(key));
        const auto v = strictUtf8(QByteArray::fromPercentEncoding(value));
        if (!k || !v) return std::nullopt;
        out[*k] = *v;
    }
    return out;
}

void resetConnection(QSslSocket* socket) {
    // RST instead of an orderly close: the client sees the body cut off.
    const linger l{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // abort closes the descriptor at once. With a zero linger time the kernel then discards unsent
    // data and sends a reset.
    socket->abort();
}

} // namespace

// Every name here is one that applyFault handles: the numeric ones go through its status-code
// path, and the rest are matched by name.
QStringList faultNames() {
    return {"401", "403", "404", "407", "409", "422", "429", "500", "stall", "reset",
            "html", "nil", "huge", "bomb", "redirect", "redirect-same"};
}

CloudService::CloudService(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

// Before start() has created the server this is 0. With options_.port 0 it is the port the system
// picked.
quint16 CloudService::port() const { return server_ ? server_->serverPort() : 0; }

bool CloudService::start(QString* error) {
    QFile certFile(options_.certFile), keyFile(options_.keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read --cert %1 or --key %2").arg(options_.certFile, options_.keyFile);
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    // The key is tried as EC first and then as RSA; only if both fail is it rejected below.
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *error = QStringLiteral("no usable certificate or key in %1 / %2").arg(options_.certFile, options_.keyFile);
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients have no certificates

    if (!options_.recordFile.isEmpty()) {
        recordFile_.setFileName(options_.recordFile);
        // The record file is opened for appending and unbuffered, so each request's line reaches
        // the file as soon as it is written.
        if (!recordFile_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot write the record file %1").arg(options_.recordFile);
            return false;
        }
    }

    server_ = new QSslServer(this);
    server_->setSslConfiguration(tls);
    // A client that does not finish its TLS handshake within 10000 ms is dropped.
    server_->setHandshakeTimeout(10000);
    connect(server_, &QSslServer::pendingConnectionAvailable, this, &CloudService::accept);
    connect(server_, &QSslServer::errorOccurred, this, [](QSslSocket*, QAbstractSocket::SocketError e) {
        logLine(QStringLiteral("TLS connection failed (socket error %1)").arg(int(e)));
    });
    if (!server_->listen(QHostAddress(options_.listen), quint16(options_.port))) {
        *error = QStringLiteral("cannot listen on %1:%2: %3").arg(options_.listen).arg(options_.port).arg(server_->errorString());
        return false;
    }
    logLine(QStringLiteral("listening on %1:%2").arg(options_.listen).arg(port()));
    return true;
}

void CloudService::accept() {
    // Drains every pending connection in one call, since a single signal can stand for several.
    while (server_->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket) continue;
        // Each connection's partial request lives in this property until onReadable has a complete
        // one.
        socket->setProperty("buffer", QByteArray());
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Data that is already buffered is handled now rather than waiting for the next readyRead.
        if (socket->bytesAvailable()) onReadable(socket);
    }
}

void CloudService::onReadable(QSslSocket* socket) {
    // Only one request per connection is served; anything sent after it is read and dropped.
    if (socket->property("handled").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // Only "\r\n\r\n" ends the head. A head that uses bare "\n" line endings waits until the size
    // limit refuses it.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buffer.size() > kMaxHead) {
            logLine(QStringLiteral("request head over %1 bytes; refused").arg(kMaxHead));
            socket->setProperty("handled", true);
            answer(socket, 431, errorsAnswer(QStringLiteral("Request header too large")));
            return;
        }
        socket->setProperty("buffer", buffer);
        return;
    }
    Request r;
    // Splitting on '\n' leaves a '\r' at the end of each line, which the trimmed() calls remove.
    // Header names are lowercased so that lookups ignore case.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    bool lengthOk = true;
    // A missing Content-Length counts as 0. Text that is not a number is refused with 413, like a
    // body that is too large.
    const qsizetype length = r.headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > kMaxBody) {
        socket->setProperty("handled", true);
        answer(socket, 413, errorsAnswer(QStringLiteral("Request body too large")));
        return;
    }
    // The body starts 4 bytes after headEnd. With headEnd 196 and a length of 50, the buffer must
    // hold 250 bytes before the request is complete.
    if (buffer.size() < headEnd + 4 + length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    r.body = buffer.mid(headEnd + 4, length);
    // The target is split at the first '?'. The query is kept raw here and decoded in handle.
    const qsizetype q = r.target.indexOf('?');
    r.path = q < 0 ? r.target : r.target.left(q);
    r.query = q < 0 ? QByteArray() : r.target.mid(q + 1);
    socket->setProperty("handled", true);
    socket->setProperty("buffer", QByteArray());
    handle(socket, r);
}

QString CloudService::faultFor(const QString& route) const {
    // Entries from the fault file override the options. The file is read again on every request,
    // so a test can change faults while the service runs. Each line is "route fault"; blank lines,
    // "#" lines and lines without exactly two words are ignored.
    QMap<QString, QString> faults = options_.faults;
    if (!options_.faultFile.isEmpty()) {
        QFile f(options_.faultFile);
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& raw : f.readAll().split('\n')) {
                const QByteArray line = raw.trimmed();
                if (line.isEmpty() || line.startsWith('#')) continue;
                const QList<QByteArray> parts = line.simplified().split(' ');
                if (parts.size() == 2) faults[QString::fromUtf8(parts[0])] = QString::fromUtf8(parts[1]);
            }
        }
    }
    // A fault for the exact route wins over the "any" entry. With neither, the result is empty,
    // which means no fault.
    if (faults.contains(route)) return faults.value(route);
    return faults.value(QStringLiteral("any"));
}

void CloudService::handle(QSslSocket* socket, const Request& r) {
    QVariantMap rec;
    QStringList problems;
    // Requests are numbered from 1 in the order they are handled.
    rec["n"] = ++sequence_;
    rec["method"] = QString::fromLatin1(r.method);
    rec["path"] = QString::fromUtf8(r.path);
    rec["rawQuery"] = QString::fromUtf8(r.query);

    // Route.
    QString route, tail;
    // For example, ".../v2/service/abc" gives head "service" and tail "abc", which is the "token"
    // route; ".../v2/service" alone stays "service". ".../v2/moved/servers" gives "moved-servers".
    // Any other path leaves the route empty.
    if (r.path.startsWith(kApiPrefix)) {
        const QString rest = QString::fromUtf8(r.path.mid(kApiPrefix.size()));
        const QString head = rest.section(u'/', 0, 0);
        // The tail is percent-decoded, so a computer name or service name arrives as text.
        tail = QString::fromUtf8(QByteArray::fromPercentEncoding(rest.section(u'/', 1).toUtf8()));
        if (head == u"servers.xml") route = QStringLiteral("servers");
        else if (head == u"moved") route = QStringLiteral("moved-") + rest.section(u'/', 1, 1);
        else if (head == u"service" && !tail.isEmpty()) route = QStringLiteral("token");
        else route = head;
    } else if (r.path.startsWith(kStatusPrefix) && r.path.endsWith("/be-status.xml")) {
        route = QStringLiteral("status");
        // The first path segment after the status prefix is recorded as the language.
        rec["statusLanguage"] = QString::fromUtf8(r.path.mid(kStatusPrefix.size()).split('/').value(0));
    }
    rec["route"] = route;

    // What every API request must carry.
    const QString ua = QString::fromUtf8(r.headers.value("user-agent"));
    const QString lang = QString::fromUtf8(r.headers.value("accept-language"));
    const QString devUuid = QString::fromUtf8(r.headers.value("x-qn-devuuid"));
    rec["userAgent"] = ua;
    rec["acceptLanguage"] = lang;
    rec["devUuid"] = devUuid;
    rec["connection"] = QString::fromLatin1(r.headers.value("connection"));
    rec["hasProxyAuthorization"] = r.headers.contains("proxy-authorization");
    // The status file is exempt from these checks. For the other routes a failed check is only
    // listed in the record's problems; the request is still answered.
    if (route != u"status") {
        static const QRegularExpression uaPattern(QStringLiteral("^ZRC/\\S+ quenlo2 mac QLP$"));
        static const QStringList languages{"de-DE", "fr-FR", "ja-JP", "zh-TW", "zh-CN", "it-IT", "es-ES", "ko-KR", "en-US"};
        static const QRegularExpression hexPattern(QStringLiteral("^[0-9a-fA-F]{2,}$"));
        if (!uaPattern.match(ua).hasMatch()) problems << "user-agent";
        if (!languages.contains(lang)) problems << "accept-language";
        if (!hexPattern.match(devUuid).hasMatch()) problems << "dev-uuid";
        if (r.headers.value("accept") != "*/*") problems << "accept";
    }

    // Form bodies.
    QMap<QString, QString> form;
    // A POST is always checked as a form. A PUT is checked only when it has a body.
    if (r.method == "POST" || (r.method == "PUT" && !r.body.isEmpty())) {
        if (!r.headers.value("content-type").startsWith("application/x-www-form-urlencoded")) problems << "content-type";
        // The header must be exactly the decimal body size, so a value like "+12" or "012" counts
        // as a problem even though it parsed.
        if (r.headers.value("content-length") != QByteArray::number(r.body.size())) problems << "content-length";
        const auto decoded = decodeForm(r.body, false);
        if (!decoded) problems << "form-encoding";
        else form = *decoded;
    }
    // Raw commas are allowed only in the servers route's query.
    const auto query = decodeForm(r.query, route == u"servers");
    if (!query) problems << "query-encoding";
    QVariantMap queryRec;
    if (query)
        for (auto it = query->begin(); it != query->end(); ++it) queryRec[it.key()] = it.value();
    rec["query"] = queryRec;
    QVariantMap formRec;
    for (auto it = form.begin(); it != form.end(); ++it)
        if (!it.key().startsWith(u"password")) formRec[it.key()] = it.value();
    rec["form"] = formRec;

    // Credentials: recorded as whether they matched, never as text.
    const QByteArray authHeader = r.headers.value("authorization");
    QString authState = QStringLiteral("absent");
    if (!authHeader.isEmpty()) {
        if (!authHeader.startsWith("Basic ")) authState = QStringLiteral("malformed");
        else {
            const auto text = strictUtf8(QByteArray::fromBase64(authHeader.mid(6), QByteArray::AbortOnBase64DecodingErrors));
            if (!text) authState = QStringLiteral("not-utf8");
            else {
                // The text is split at the first colon, so a password may itself contain colons. A
                // known user matches with either the account's password or the fixture's session
                // password, when that is set.
                const QString user = text->section(u':', 0, 0), pwd = text->section(u':', 1);
                const bool known = options_.accounts.contains(user);
                authState = known && (options_.accounts.value(user) == pwd ||
                                      (!options_.fixture.sessionPassword.isEmpty() && pwd == options_.fixture.sessionPassword))
                                ? QStringLiteral("matched")
                                : QStringLiteral("wrong");
            }
        }
    }
    rec["authorization"] = authState;

    const bool moved = route.startsWith(u"moved-");
    if (moved) {
        rec["redirected"] = true;
        // "moved-" has 6 characters. What remains is the real route, which is answered normally
        // with no fault lookup, so the request that follows an injected redirect succeeds.
        route = route.mid(6);
        rec["route"] = route;
    }
    const QString fault = moved ? QString() : faultFor(route);
    if (!fault.isEmpty()) rec["fault"] = fault;

    auto finish = [&](int status) {
        rec["status"] = status;
        rec["problems"] = problems;
        record(rec);
    };

    // Paths outside both prefixes get 404 before any fault or authentication check.
    if (route.isEmpty()) {
        finish(404);
        answer(socket, 404, errorsAnswer(QStringLiteral("No such resource")));
        return;
    }
    if (!fault.isEmpty()) {
        bool isStatus = false;
        const int code = fault.toInt(&isStatus);
        // The recorded status is the injected code for numeric faults, 0 for stall, 302 for either
        // redirect and 200 for the rest.
        finish(isStatus ? code : fault == u"stall" ? 0 : fault.startsWith(u"redirect") ? 302 : 200);
        applyFault(socket, fault, route, r.headers.value("host"));
        return;
    }

    static const QStringList authenticated{"servers", "relayzrc", "teams", "token", "service", "remotewake"};
    static const QByteArray challenge = "WWW-Authenticate: Basic realm=\"fielddesk-cloud\", charset=\"UTF-8\"\r\n";
    // These routes need matched credentials. A bad or absent header gets 401 with a Basic
    // challenge.
    if (authenticated.contains(route) && authState != u"matched") {
        finish(401);
        answer(socket, 401, errorsAnswer(QStringLiteral("Authentication required")), "text/xml; charset=utf-8",
               challenge);
        return;
    }

    const Fixture& fx = options_.fixture;
    if (route == u"verify" && r.method == "POST") {
        // Sign-in checks the stored account password only; the session password does not count
        // here.
        const bool ok = options_.accounts.contains(form.value("email")) &&
                        options_.accounts.value(form.value("email")) == form.value("password");
        rec["password"] = ok ? "matched" : "wrong";
        if (form.value("os") != u"4") problems << "os";
        finish(ok ? 200 : 401);
        if (ok) answer(socket, 200, userAnswer(fx));
        else answer(socket, 401, errorsAnswer(QStringLiteral("Invalid e-mail or password")));
    } else if (route == u"user" && r.method == "POST") {
        const QString email = form.value("email");
        const bool match = form.value("password") == form.value("password_confirmation");
        rec["password"] = match ? "confirmed" : "unconfirmed";
        // An empty or already registered e-mail gets the "already taken" message; otherwise the
        // message names the mismatched confirmation.
        if (email.isEmpty() || options_.accounts.contains(email) || !match) {
            finish(422);
            answer(socket, 422, errorsAnswer(email.isEmpty() || options_.accounts.contains(email)
                                                 ? QStringLiteral("Email has already been taken")
                                                 : QStringLiteral("Password confirmation does not match")));
        } else {
            // The new account is kept in options_.accounts, so it can sign in and authenticate for
            // the rest of this run.
            options_.accounts.insert(email, form.value("password"));
            finish(200);
            answer(socket, 200, createdUserAnswer(email));
        }
    } else if (route == u"reset" && r.method == "GET") {
        finish(200);
        answer(socket, 200, emptyAnswer());
    } else if (route == u"servers" && r.method == "GET") {
        for (const char* key : {"name", "uuid", "version", "platform", "macaddr"})
            if (!query || !query->contains(QLatin1String(key))) problems << QStringLiteral("query-%1").arg(key);
        if (!query || query->value("enc") != u"0x0") problems << "query-enc";
        finish(200);
        // A nonzero fx.computers selects the generated list over the fixed one.
        answer(socket, 200, fx.computers > 0 ? generatedListAnswer(fx) : serverListAnswer(fx));
    } else if (route == u"relayzrc" && r.method == "GET") {
        finish(200);
        answer(socket, 200, relayAnswer(fx, query ? query->value("id") : QString()));
    } else if (route == u"teams" && r.method == "GET") {
        finish(200);
        answer(socket, 200, teamsAnswer());
    } else if (route == u"token" && r.method == "GET") {
        rec["service"] = tail;
        if (!query || !query->contains("dev_uuid") || !query->contains("multi_session")) problems << "query-token";
        finish(200);
        answer(socket, 200, sharedTokenAnswer(fx));
    } else if (route == u"service" && r.method == "GET") {
        if (!query || query->value("service_id") != u"3") problems << "query-service";
        finish(200);
        answer(socket, 200, serviceQueryAnswer(query ? query->value("dev_uuid") : QString()));
    } else if (route == u"remotewake" && r.method == "PUT") {
        rec["computer"] = tail;
        finish(200);
        answer(socket, 200, emptyAnswer());
    } else if (route == u"dev_uuid" && r.method == "PUT") {
        if (!form.contains("old_dev_uuid") || !form.contains("new_dev_uuid")) problems << "form-dev-uuid";
        if (form.value("new_dev_uuid") != devUuid) problems << "dev-uuid-header";
        finish(200);
        answer(socket, 200, emptyAnswer());
    } else if (route == u"status" && r.method == "GET") {
        finish(200);
        answer(socket, 200, statusFileAnswer());
    } else {
        finish(405);
        answer(socket, 405, errorsAnswer(QStringLiteral("Method not allowed")));
    }
}

void CloudService::applyFault(QSslSocket* socket, const QString& fault, const QString& route, const QByteArray& host) {
    bool isStatus = false;
    const int code = fault.toInt(&isStatus);
    if (isStatus) {
        QByteArray extra;
        if (code == 401) extra = "WWW-Authenticate: Basic realm=\"fielddesk-cloud\", charset=\"UTF-8\"\r\n";
        if (code == 407) extra = "Proxy-Authenticate: Basic realm=\"fielddesk-proxy\"\r\n";
        if (code == 429) extra = "Retry-After: 30\r\n";
        answer(socket, code, errorsAnswer(QStringLiteral("Injected HTTP %1").arg(code)), "text/xml; charset=utf-8", extra);
    } else if (fault == u"stall") {
        logLine(QStringLiteral("stalling a request for %1 s").arg(options_.stallSeconds));
        // Nothing is written; after stallSeconds the connection is aborted. The socket is the
        // timer's context, so the timer is dropped if the socket goes away first.
        QTimer::singleShot(options_.stallSeconds * 1000, socket, [socket] { socket->abort(); });
    } else if (fault == u"reset") {
        const QByteArray body = serverListAnswer(options_.fixture);
        // The header announces four times the body size, but only the first half is sent. With a
        // 1000-byte body it promises 4000 bytes and sends 500, then the connection is reset 300 ms
        // later.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                      QByteArray::number(body.size() * 4) + "\r\nConnection: close\r\n\r\n" + body.left(body.size() / 2));
        socket->flush();
        QTimer::singleShot(300, socket, [socket] { resetConnection(socket); });
    } else if (fault == u"redirect" || fault == u"redirect-same") {
        // To the same service under another name (localhost), or under the
        // name the client used.
        const QByteArray target = fault == u"redirect" ? "localhost:" + QByteArray::number(port()) : host;
        answer(socket, 302, errorsAnswer(QStringLiteral("Moved")), "text/xml; charset=utf-8",
               "Location: https://" + target + "/api/varnok/v2/moved/" + route.toUtf8() + "\r\n");
    } else if (fault == u"html") {
        answer(socket, 200, htmlPage(), "text/html; charset=utf-8");
    } else if (fault == u"nil") {
        answer(socket, 200, nilClassesAnswer());
    } else if (fault == u"huge") {
        answer(socket, 200, hugeAnswer(options_.hugeBytes));
    } else if (fault == u"bomb") {
        answer(socket, 200, entityBomb());
    } else {
        logLine(QStringLiteral("unknown fault '%1'; answering 500").arg(fault));
        answer(socket, 500, errorsAnswer(QStringLiteral("Unknown fault")));
    }
}

void CloudService::answer(QSslSocket* socket, int status, const QByteArray& body, const QByteArray& contentType,
                          const QByteArray& extraHeaders) {
    static const QHash<int, QByteArray> reasons{
        {200, "OK"}, {302, "Found"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"}, {409, "Conflict"}, {413, "Payload Too Large"},
        {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}};
    // A status without an entry in the table gets the reason "Status".
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status, "Status") + "\r\n";
    head += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    socket->write(head + body);
    // Each answer adds this handler. The socket disconnects once the write queue is empty, which
    // matches the Connection: close header.
    connect(socket, &QSslSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0) socket->disconnectFromHost();
    });
}

void CloudService::record(const QVariantMap& line) {
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(line)).toJson(QJsonDocument::Compact);
    // A one-line summary always goes to stderr; the full JSON line goes to the record file only
    // when one was opened.
    logLine(QStringLiteral("%1 %2 -> %3").arg(line.value("method").toString(), line.value("route").toString(),
                                               line.value("status").toString()));
    if (recordFile_.isOpen()) recordFile_.write(json + '\n');
}

} // namespace cloudsvc
