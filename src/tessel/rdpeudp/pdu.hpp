// The wire records of the reliable UDP transport: the version-1 datagram of the handshake (and of
// version-1 and -2 connections), the version-2 packet, and the framing of version-2 packets.
#pragma once

#include "tessel/rdpeudp/pdu/prefix.hpp"
#include "tessel/rdpeudp/pdu/v1.hpp"
#include "tessel/rdpeudp/pdu/v2.hpp"
