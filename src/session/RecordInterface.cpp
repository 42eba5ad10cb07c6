/*
 * canWakeOverLan requires kindLan and a present, non-empty mac.
 */
#include "session/RecordInterface.h"

namespace session {

bool RecordInterface::canWakeOverLan() const {
    return type == kindLan && mac && !mac->isEmpty();
}

} // namespace session
