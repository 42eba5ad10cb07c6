// Secrets kept out of the log: what is replaced, by what, and what is left.
#include "platform/LogSecrets.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace secrets = platform::secrets;

namespace {

TEST(LogSecrets, RememberedSecretsAreReplacedByTheirLabelWhereverTheyAppear) {
    secrets::forgetAllForTesting();
    const QString token = QStringLiteral("tok-7f3a9c1e55");
    const QString line = "Connection " + token + "_chat: started, token " + token;
    EXPECT_FALSE(secrets::appearIn(line));
    EXPECT_EQ(secrets::hideIn(line), line);

    secrets::remember(token);
    EXPECT_TRUE(secrets::appearIn(line));
    EXPECT_FALSE(secrets::appearIn("Connection U-1: started"));
    const QString label = secrets::label(token);
    EXPECT_EQ(secrets::hideIn(line), "Connection " + label + "_chat: started, token " + label);

    // A short label that tells secrets apart and is the same every time.
    EXPECT_TRUE(QRegularExpression("^sha256:[0-9a-f]{12}$").match(label).hasMatch()) << label.toStdString();
    EXPECT_EQ(secrets::label(token), label);
    EXPECT_NE(secrets::label(token + "x"), label);
    EXPECT_EQ(secrets::digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A remembered part of a longer secret does not leave the rest of it behind.
    secrets::remember(QStringLiteral("7f3a9c"));
    EXPECT_EQ(secrets::hideIn(token), label);
    EXPECT_EQ(secrets::hideIn("x7f3a9cx"), "x" + secrets::label("7f3a9c") + "x");

    // Texts too short to be secrets are not remembered.
    secrets::remember(QStringLiteral("abc"));
    secrets::remember(QString());
    EXPECT_EQ(secrets::hideIn("abc def"), "abc def");
    EXPECT_FALSE(secrets::appearIn("abc"));
    secrets::forgetAllForTesting();
    EXPECT_EQ(secrets::hideIn(line), line);
}

} // namespace
