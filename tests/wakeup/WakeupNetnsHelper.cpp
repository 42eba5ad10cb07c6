// The sending side of the namespace tests: runs one wake-up function inside
// the namespace it was started in. Logs go to the log folder of the
// environment it inherits (the test's sandbox).
//   wakeup_netns_helper wol <host> <port> <mac-hex>
//   wakeup_netns_helper broadcast <port> <text>
//   wakeup_netns_helper udp <ipv4> <port>        one plain datagram (the test's canary)
//   wakeup_netns_helper list                      the interface list as JSON
#include "wakeup/Broadcast.h"
#include "wakeup/WakeOnLan.h"
#include "wakeup/networkInterfaces.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);

    if (mode == QLatin1String("wol") && args.size() == 4) {
        wakeup::sendWakeOnLan(args[1], args[2].toInt(), QByteArray::fromHex(args[3].toLatin1()));
        return 0;
    }
    if (mode == QLatin1String("broadcast") && args.size() == 3) {
        const int sock = wakeup::getBoundBroadcastSocket(6784);
        if (sock < 0) return 3;
        const QByteArray text = args[2].toUtf8();
        const bool ok = wakeup::sendBroadcastMessage(sock, args[1].toInt(), text.constData(), size_t(text.size()));
        ::close(sock);
        return ok ? 0 : 4;
    }
    if (mode == QLatin1String("udp") && args.size() == 3) {
        const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(args[2].toInt()));
        if (sock < 0 || ::inet_pton(AF_INET, args[1].toLatin1().constData(), &to.sin_addr) != 1) return 3;
        const ssize_t n = ::sendto(sock, "canary", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(sock);
        return n == 6 ? 0 : 4;
    }
    if (mode == QLatin1String("list")) {
        const QVariantList list = wakeup::networkInterfaces::sharedInstance().getNetworkInterfaces();
        std::fputs(QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact).constData(), stdout);
        return 0;
    }
    std::fputs("usage: wakeup_netns_helper wol|broadcast|udp|list ...\n", stderr);
    return 2;
}
