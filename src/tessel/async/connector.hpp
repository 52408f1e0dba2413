// The drivers that run the connection sequence over a framed byte stream.
//
//   connect_begin (or skip_connect_begin)  ->  UpgradeRequired
//   the caller's TLS upgrade (or none)     ->  mark_as_upgraded  ->  Upgraded
//   connect_finalize                       ->  ConnectionResult
//
// The tokens can only be made by these functions, so the order is fixed by the types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/async/credssp.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/server_name.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"

namespace tessel::async {

using connector::ClientConnector;
using connector::ConnectionResult;
using connector::ConnectorError;
using connector::ConnectorResult;
using connector::Sequence;
using connector::Written;

class UpgradeRequired;
class Upgraded;

asio::awaitable<ConnectorResult<UpgradeRequired>> connect_begin(Framed& framed, ClientConnector& connector);
UpgradeRequired skip_connect_begin(ClientConnector& connector);
Upgraded mark_as_upgraded(UpgradeRequired token, ClientConnector& connector);

// The connector waits for the caller's security upgrade.
class UpgradeRequired {
 private:
  UpgradeRequired() = default;
  friend asio::awaitable<ConnectorResult<UpgradeRequired>> connect_begin(Framed&, ClientConnector&);
  friend UpgradeRequired skip_connect_begin(ClientConnector&);
};

// The security upgrade is marked as done on the connector.
class Upgraded {
 private:
  Upgraded() = default;
  friend Upgraded mark_as_upgraded(UpgradeRequired, ClientConnector&);
};

// Reads the PDU the sequence waits for (if any), steps it, and sends what it wrote.
asio::awaitable<ConnectorResult<void>> single_sequence_step(Framed& framed, Sequence& sequence, core::WriteBuf& output);
asio::awaitable<ConnectorResult<Written>> single_sequence_step_read(Framed& framed, Sequence& sequence,
                                                                    core::WriteBuf& output);
asio::awaitable<ConnectorResult<void>> single_sequence_step_write(Framed& framed, core::WriteBuf& output,
                                                                  Written written);

// One read of a deactivation-reactivation. Until the client has finished it, the server may go on
// sending the running session's traffic: such a frame comes back, unstepped, for the caller's
// active stage, which must take it before the next read (it may continue the bulk-compression
// history the sequence's own PDUs share). The sequence's own PDU steps it, as
// `single_sequence_step_read` does.
using ReactivationRead = std::variant<Written, FramedPdu>;
asio::awaitable<ConnectorResult<ReactivationRead>> reactivation_step_read(
    Framed& framed, connector::ConnectionActivationSequence& sequence, core::WriteBuf& output);

// The answer to a multitransport request: none accepts it, an HRESULT declines it.
using MultitransportAnswer = std::optional<std::uint32_t>;
inline constexpr std::uint32_t kHresultAbort = 0x80004004;  // E_ABORT

using MultitransportHandler = std::function<asio::awaitable<ConnectorResult<MultitransportAnswer>>(
    pdu::MultitransportRequestPdu request, bool soft_sync)>;

// Runs CredSSP when the connector asks for it, then steps the connector until it is connected;
// every multitransport request is declined with E_ABORT. The connector is consumed; the framed
// stream, with anything it read ahead, stays the caller's.
asio::awaitable<ConnectorResult<ConnectionResult>> connect_finalize(Upgraded token, ClientConnector connector,
                                                                    Framed& framed, NetworkClient& network_client,
                                                                    connector::ServerName server_name,
                                                                    std::vector<std::uint8_t> server_public_key,
                                                                    std::optional<KerberosConfig> kerberos);

// The same, with multitransport requests put to `handler`.
asio::awaitable<ConnectorResult<ConnectionResult>> connect_finalize_with_multitransport(
    Upgraded token, ClientConnector connector, Framed& framed, NetworkClient& network_client,
    connector::ServerName server_name, std::vector<std::uint8_t> server_public_key,
    std::optional<KerberosConfig> kerberos, MultitransportHandler handler);

// Answers the connector's pending multitransport request and sends the response, if any.
asio::awaitable<ConnectorResult<void>> complete_multitransport(Framed& framed, ClientConnector& connector,
                                                               MultitransportAnswer answer);

// A server that stops answering must not hold a connection attempt forever.
inline constexpr std::chrono::steady_clock::duration kDefaultConnectTimeLimit = std::chrono::seconds(60);

// Runs `sequence` (a connection attempt: begin, upgrade, finalize) under a time limit. When the
// limit passes first, the attempt is abandoned (its stream is no longer usable) and the result is
// a Custom error "connection sequence timed out" whose cause is a TimedOut I/O error.
template <class T>
asio::awaitable<ConnectorResult<T>> within_time_limit(asio::awaitable<ConnectorResult<T>> sequence,
                                                      std::chrono::steady_clock::duration limit);

ConnectorError connect_timed_out_error(std::chrono::steady_clock::duration limit);

}  // namespace tessel::async

#include "tessel/async/connector_time_limit.hpp"
