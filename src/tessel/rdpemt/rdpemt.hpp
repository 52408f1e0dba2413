// The multitransport tunnel: its records and the client's state machine.
#pragma once

#include "tessel/rdpemt/error.hpp"
#include "tessel/rdpemt/pdu.hpp"
#include "tessel/rdpemt/tunnel.hpp"
