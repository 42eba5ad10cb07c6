#pragma once
// The XML bodies the test cloud service answers with.

#include <QByteArray>
#include <QString>

namespace cloudsvc {

struct Fixture {
    QString sessionPassword;  // the user's sessionpwd
    QString sharedToken;      // token code of a shared-token answer
    QString relayKey;         // zrc_key of a relay answer
    QString relayHost = QStringLiteral("127.0.0.1");
    int relayPort = 6790;
    // A generated computer list instead of the fixed one (when computers > 0):
    // in turn a computer on the LAN (its streamer answers the account probe on
    // lanPort, all with the test streamer's default identifier
    // 00112233445566778899aabbccddeeff), one reached through the relay only (its LAN contact on
    // deadPort answers nothing), and one the cloud lists as offline.
    int computers = 0;
    int lanPort = 0;
    int deadPort = 0;
};

QByteArray userAnswer(const Fixture& f);
QByteArray createdUserAnswer(const QString& email);
QByteArray serverListAnswer(const Fixture& f);
// The generated list of f.computers computers.
QByteArray generatedListAnswer(const Fixture& f);
QByteArray relayAnswer(const Fixture& f, const QString& hexId);
QByteArray teamsAnswer();
QByteArray sharedTokenAnswer(const Fixture& f);
QByteArray serviceQueryAnswer(const QString& computerId);
QByteArray statusFileAnswer();
QByteArray emptyAnswer();
QByteArray errorsAnswer(const QString& text);
QByteArray nilClassesAnswer();
QByteArray htmlPage();
QByteArray entityBomb();
// A valid computer list of at least bytes bytes.
QByteArray hugeAnswer(qsizetype bytes);

} // namespace cloudsvc
