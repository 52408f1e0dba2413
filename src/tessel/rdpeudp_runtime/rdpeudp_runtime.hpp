// The reliable UDP runtime: the engine driven over a UDP socket, TLS over its reliable stream, and
// the multitransport tunnel that carries RDP payloads inside, brought up for one multitransport
// request by `MultitransportBootstrap::connect` (or `connect_udp`) and running as a `UdpTransport`.
#pragma once

#include "tessel/rdpeudp_runtime/config.hpp"
#include "tessel/rdpeudp_runtime/driver.hpp"
#include "tessel/rdpeudp_runtime/error.hpp"
#include "tessel/rdpeudp_runtime/shared_io.hpp"
#include "tessel/rdpeudp_runtime/tls.hpp"
#include "tessel/rdpeudp_runtime/transport.hpp"
#include "tessel/rdpeudp_runtime/tunnel_io.hpp"
