#pragma once
// The event parser of the cloud service's XML answers. One object reads one
// response body once and sorts what it recognises into fixed collections
// (groups, computers, shared computers, errors, user entries, service-status
// entries, teams, service information); everything else is ignored.
//
// Bodies come from the network, so the reader is strict about what it will
// not do: a document type declaration (and with it every entity declaration,
// the road to entity-expansion bombs and external entities) ends the parse at
// once, and a body over kMaxBodyBytes is not read at all. A malformed body
// ends the parse at the error; the collections keep what was recognised
// before it. error() tells why a parse stopped early.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace cloud {

class CAXmlParser {
public:
    // Largest body parsed; larger ones give empty collections and an error.
    static constexpr qsizetype kMaxBodyBytes = 4 * 1024 * 1024;

    CAXmlParser() = default;

    // Parses synchronously. False when the parse stopped before the end of
    // the document (malformed XML, a DTD, an oversized body); a body made of
    // an empty nil-classes element is a complete parse.
    bool parseData(const QByteArray& data);

    const QVariantList& groups() const { return groups_; }
    const QVariantList& servers() const { return servers_; }
    const QVariantList& sharedServers() const { return sharedServers_; }
    const QStringList& errors() const { return errors_; }
    const QVariantList& userInfo() const { return userInfo_; }
    const QVariantList& statusInfos() const { return statusInfos_; }
    const QVariantMap& teams() const { return teams_; }
    const QVariantMap& serviceInfo() const { return serviceInfo_; }

    // Why the last parse stopped early; empty after a complete one.
    const QString& error() const { return error_; }

    // The readings of the schema, open for tests.
    static qint64 numberValue(const QString& text);          // 0 when not a number
    static int contactKind(const QString& text);              // LAN 0, WLAN/WIFI 1, WWAN 2, RELAY 120, else 65535
    static int teamUserStatus(const QString& text);           // enabled 1, disabled 0, else 2
    static QDateTime untilDate(const QString& text);          // invalid when unreadable

private:
    QVariantList groups_;
    QVariantList servers_;
    QVariantList sharedServers_;
    QStringList errors_;
    QVariantList userInfo_;
    QVariantList statusInfos_;
    QVariantMap teams_;
    QVariantMap serviceInfo_;
    QString error_;
};

} // namespace cloud
