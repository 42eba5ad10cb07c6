// Writes small record archives for the record_archive fuzzer's seed corpus:
// the keyed form, the old positional form and a mixed list with damage.
#include "platform/KeyedArchive.h"
#include "session/RecordArchive.h"

#include <QCborArray>
#include <QCborMap>
#include <QFile>

#include <cstdio>

using session::ConnectionRecord;
using session::RecordArchive;

namespace {

// Fills every field the record builder takes; the mac and uid bytes have the lengths the fuzzer
// checks, 6 and 16.
ConnectionRecord sample() {
    return ConnectionRecord::initWithName({
        .name = "Office PC",
        .address = "192.0.2.10",
        .password = QString(40, u'a'),
        .port = 5901,
        .mac = QByteArray::fromHex("001122334455"),
        .uid = QByteArray::fromHex("00112233445566778899aabbccddeeff"),
        .sid = 42,
        .sharedOwnerQNID = "owner",
        .OSAccount = "admin",
        .OSPassword = QByteArray(16, '\x5a'),
        .extraInfo = QVariantMap{{"ComputerName", "PC-1"}},
        .backendCapability = 3,
        .domainNames = QVariantList{"corp.example"},
        .hostName = "pc1",
    });
}

// Wraps root in the archive envelope for RecordArchive::kind; returns false when the file cannot
// be opened or the write is short, so main can report it.
bool put(const QString& dir, const char* name, const QCborValue& root) {
    QFile f(dir + "/" + name);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = platform::KeyedArchive::encode(RecordArchive::kind, root);
    return f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // Sets only a name and a cloud server type, giving a second, sparse record shape.
    ConnectionRecord group;
    group.name = "Group";
    group.cloudServerType = 1;

    // Starts from a valid keyed record and gives the port a string and the uid 3 bytes, so the
    // field checks have values to refuse.
    QCborMap damaged = RecordArchive::encodeKeyed(sample());
    damaged.insert(QString("port"), QString("x"));
    damaged.insert(QString("uid"), QByteArray(3, '\1'));

    // && stops at the first failed write. "mixed" holds both forms of the group record, the
    // damaged map, an empty map and a bare integer in place of a record.
    bool ok = put(dir, "keyed", RecordArchive::encodeList({sample(), group})) &&
              put(dir, "positional", QCborArray{RecordArchive::encodePositional(sample())}) &&
              put(dir, "mixed", QCborArray{RecordArchive::encodeKeyed(group),
                                           RecordArchive::encodePositional(group), damaged,
                                           QCborMap{}, 7}) &&
              put(dir, "empty-list", QCborArray{});
    // Exits with 1 if any seed file could not be written in full, 2 on a usage error.
    return ok ? 0 : 1;
}
