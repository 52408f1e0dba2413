// The records of the device-redirection channel's file-system protocol.
#pragma once

#include "tessel/rdpdr/pdu/efs/devices.hpp"
#include "tessel/rdpdr/pdu/efs/drive_io.hpp"
#include "tessel/rdpdr/pdu/efs/information.hpp"
#include "tessel/rdpdr/pdu/efs/initialization.hpp"
#include "tessel/rdpdr/pdu/efs/responses.hpp"
