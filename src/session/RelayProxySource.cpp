/*
 * Keeps the installed proxy source in an atomic pointer; shared() falls back to a static source
 * that returns an empty RelayProxy (useProxy false) when none is installed.
 */
#include "session/RelayProxySource.h"

#include <atomic>

namespace session {

namespace {

class NoProxy : public RelayProxySource {
public:
    RelayProxy autoProxy() override { return {}; }
};

NoProxy noProxy;
std::atomic<RelayProxySource*> installed{nullptr};

} // namespace

RelayProxySource& RelayProxySource::shared() {
    RelayProxySource* source = installed.load();
    return source ? *source : noProxy;
}

void RelayProxySource::setShared(RelayProxySource* source) { installed = source; }

} // namespace session
