// The module logger helper under the session library's name, used by the session and by the
// libraries above it.
#pragma once

#include "tessel/logging/logging.hpp"

namespace tessel::session {

using logging::module_logger;

}  // namespace tessel::session
