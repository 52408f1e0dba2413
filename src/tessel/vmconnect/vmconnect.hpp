// The opening of a virtual machine's console through a Hyper-V host's VM connection service.
//
// The service expects, in order: a preconnection blob naming the VM (plain, before anything else),
// the TLS handshake, CredSSP with the protocol fixed to HYBRID, and only then the X.224 Connection
// Request and Confirm inside TLS, where the server must select exactly HYBRID. The connect paths
// write the blob (`send_preconnection_blob`) and do the TLS upgrade; `connect_front` runs CredSSP
// and the X.224 exchange and hands back the token with which `connect_finalize` goes on from the
// basic settings exchange, without a second CredSSP.
//
// Every operation fails with a connector error; the asynchronous ones set no time limit of their
// own and run inside the caller's (`within_time_limit`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/async/connector.hpp"
#include "tessel/async/credssp.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/server_name.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/vmconnect/console_mode.hpp"

namespace tessel::vmconnect {

namespace asio = boost::asio;
using connector::ConnectorResult;

// The blob's text: the VM id exactly as given, followed by ";EnhancedMode=1" in enhanced mode.
// Fails (context "vmconnect", Reason "vmconnect VM ID is empty") when the id is empty or only
// white space.
ConnectorResult<std::string> preconnection_blob_payload(std::string_view vm_id, ConsoleMode mode);

// The whole preconnection blob (version 2, id 0) for `vm_id` in `mode`: the payload's error, or
// an Encode error from `encode_preconnection_blob_payload`.
ConnectorResult<std::vector<std::uint8_t>> encode_preconnection_blob(std::string_view vm_id, ConsoleMode mode);

// The preconnection blob (version 2, id 0) carrying `payload`, exactly as long as the blob. An
// encoder error (a payload of more than 65534 UTF-16 units) is a connector error of kind Encode.
ConnectorResult<std::vector<std::uint8_t>> encode_preconnection_blob_payload(std::string payload);

// Encodes the blob and writes it whole to `framed`. The blob's errors come back unchanged with
// nothing written; a write failure is "write preconnection blob" (Custom, the I/O error as cause).
asio::awaitable<ConnectorResult<void>> send_preconnection_blob(async::Framed& framed, std::string vm_id,
                                                               ConsoleMode mode);

// The connector must allow TLS, then CredSSP: context "vmconnect", Reason "vmconnect requires
// TLS" or "vmconnect requires CredSSP".
ConnectorResult<void> prepare_connector(const connector::ClientConnector& connector);

// After the X.224 exchange the connector must wait for the security upgrade with exactly HYBRID
// selected; otherwise context "Initiation", kind Reason, naming the state or the selection.
ConnectorResult<void> ensure_selected_credssp(const connector::ClientConnectorState& state);

// CredSSP (HYBRID, bound to `server_public_key`) over `framed`, then `finish_front`. The connector
// must be new (`ConnectionInitiationSendRequest`). On success it is in
// `BasicSettingsExchangeSendInitial` with empty credentials, no domain and automatic logon off.
// Errors: those of `prepare_connector`, of CredSSP and of `finish_front`, unchanged.
asio::awaitable<ConnectorResult<async::Upgraded>> connect_front(async::Framed& framed,
                                                                connector::ClientConnector& connector,
                                                                async::NetworkClient& network_client,
                                                                connector::ServerName server_name,
                                                                std::vector<std::uint8_t> server_public_key,
                                                                std::optional<async::KerberosConfig> kerberos);

// The part after CredSSP: drops the credentials (the password's bytes wiped), writes an X.224
// request for HYBRID alone (so without a user-name cookie), reads the Confirm, checks the
// selection and marks the upgrade and CredSSP done. Errors: the connector's, "write X.224
// connection request" (Custom, the I/O error as cause), `connect_begin`'s and
// `ensure_selected_credssp`'s.
asio::awaitable<ConnectorResult<async::Upgraded>> finish_front(async::Framed& framed,
                                                               connector::ClientConnector& connector,
                                                               core::WriteBuf& output);

}  // namespace tessel::vmconnect
