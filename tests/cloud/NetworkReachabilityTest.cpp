#include "cloud/NetworkReachability.h"

#include <gtest/gtest.h>

using cloud::NetworkReachability;
using R = QNetworkInformation::Reachability;

namespace {

TEST(NetworkReachability, OnlyDisconnectedCountsAsUnreachable) {
    const struct {
        R reachability;
        bool reachable;
    } cases[] = {
        {R::Unknown, true}, {R::Disconnected, false}, {R::Local, true}, {R::Site, true}, {R::Online, true},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkReachability::reachableFor(c.reachability), c.reachable);
}

TEST(NetworkReachability, FollowsTheBackendOrCountsAsReachableWithoutOne) {
    NetworkReachability& monitor = NetworkReachability::shared();
    EXPECT_EQ(&monitor, &NetworkReachability::shared());
    if (monitor.hasBackend()) {
        ASSERT_NE(QNetworkInformation::instance(), nullptr);
        EXPECT_EQ(monitor.isReachable(),
                  NetworkReachability::reachableFor(QNetworkInformation::instance()->reachability()));
    } else {
        EXPECT_TRUE(monitor.isReachable());
    }
    EXPECT_EQ(NetworkReachability::isHostReachable("cloud.fielddesk.invalid"), monitor.isReachable());
}

} // namespace
