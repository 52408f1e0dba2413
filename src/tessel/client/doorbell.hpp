// The event channels' wake-up is the shared one of the async layer.
#pragma once

#include "tessel/async/doorbell.hpp"

namespace tessel::client {
using async::Doorbell;
}  // namespace tessel::client
