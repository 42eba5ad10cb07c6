#pragma once
// The file-session request (type 29) of a cloud-brokered connection: the
// security-code digest and a JSON object with the client's identity and,
// when the streamer demands it, the operating-system account and the
// personal code; and the one answer the client reads from the reply.

#include "session/Handshake.h"
#include "session/veskMsg.h"

#include <QByteArray>
#include <QString>

namespace session {

class ConnectionRecord;

class FileAuthentication {
public:
    // Bit of the record's pw_require: the streamer wants the OS account.
    static constexpr uint8_t kOsAccountRequired = 0x08;

    struct Identity {
        QString dispName;     // display name for the working record, else the account's user name
        QString deviceName;   // this computer's name
        QString displayName;  // display name for the record the attempt started with
        QString uuid;
        QString qnid;         // the signed-in account's user name
        QString version;
    };

    // The JSON text, keys in the order the streamer reads them.
    static QByteArray requestJson(const ConnectionRecord& record, const Identity& who);
    // Fills msg (zeroed first): type 29, length 1556, the security-code
    // digest at offset 4, the JSON at offset 24. False (msg zeroed) when the
    // JSON is longer than the 1535 bytes it may take.
    static bool buildRequest(const ConnectionRecord& record, const Identity& who, veskMsg& msg);
    // Whether the streamer accepted 64-bit file transfer: a boolean true
    // under "file64"; anything else (missing, another type) is no.
    static bool isFile64(const handshake::JsonReply& reply);
};

} // namespace session
