// Runs the UDP account probe once, inside a network namespace the test made
// (started with `ip netns exec`), and prints one "<name> <address>" line per
// streamer found. It inherits the test's environment, so it reads the test's
// preferences and logs into its sandbox. Argument: the account name.
#include "cloud/ConnectionListAgent.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    cloud::ConnectionListAgent agent;
    agent.setAccountName(argc > 1 ? QString::fromUtf8(argv[1]) : QString());
    for (const auto& r : agent.UDPProber()) printf("%s %s\n", r.name.toUtf8().constData(), r.address.toUtf8().constData());
    return 0;
}
