#include "platform/NotificationCenter.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using platform::Notification;
using platform::NotificationCenter;
using platform::ObserverGuard;

TEST(NotificationCenter, MatchesNameExactlyAndFiltersBySender) {
    auto& nc = NotificationCenter::shared();
    int a = 0, b = 0, any = 0;
    int senderA, senderB;
    QVariantMap seen;
    // A name of the center's own tests (the program's names are declared by
    // the layers that post them).
    const QString name = "CenterTestErrorNotification";
    ObserverGuard g1(nc.addObserver(name, &senderA, [&](const Notification& n) { ++a; seen = n.userInfo; }));
    ObserverGuard g2(nc.addObserver(name, &senderB, [&](const Notification&) { ++b; }));
    ObserverGuard g3(nc.addObserver(name, nullptr, [&](const Notification&) { ++any; }));

    nc.post(name, &senderA, {{"code", 6}});
    nc.post("centerTestErrorNotification", &senderA);  // case matters
    nc.post("CenterTestErrorNotificaion", &senderA);   // so does every letter
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(seen.value("code").toInt(), 6);
}

TEST(NotificationCenter, ObserverCanRemoveItselfWhileCalled) {
    auto& nc = NotificationCenter::shared();
    int calls = 0;
    NotificationCenter::Token token = 0;
    token = nc.addObserver("Once", nullptr, [&](const Notification&) {
        ++calls;
        nc.removeObserver(token);
    });
    nc.post("Once");
    nc.post("Once");
    EXPECT_EQ(calls, 1);
}

// After removeObserver() returns, the callback's captures may be destroyed:
// a call running on another thread must have finished by then.
TEST(NotificationCenter, RemoveWaitsForARunningCallback) {
    auto& nc = NotificationCenter::shared();
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto token = nc.addObserver("Slow", nullptr, [&](const Notification&) {
        inside = true;
        QThread::msleep(100);
        finished = true;
    });
    std::thread poster([&] { nc.post("Slow"); });
    while (!inside) QThread::msleep(1);
    nc.removeObserver(token);
    EXPECT_TRUE(finished);
    poster.join();
}
