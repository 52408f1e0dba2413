/*
 * Opens a Hyper-V console up to the point where the ordinary RDP sequence can resume. Building the
 * blob and sending it form one path, run on the plain stream before TLS. The other path starts in
 * connect_front, which checks the configuration, runs CredSSP and passes the same framed stream,
 * connector and output buffer on to finish_front for the X.224 exchange. The connector carries the
 * state between these steps, so their order is fixed: credentials are dropped only after CredSSP
 * has used them, and the upgrade is marked only after the server's selection has been checked.
 */
#include "tessel/vmconnect/vmconnect.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <variant>

#include "tessel/auth/secret.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/pcb.hpp"

namespace tessel::vmconnect {

namespace {

using connector::ConnectorErrorExt;
using connector::reason_error;

// Fetched anew at each call, so records go to whichever logger is the default at that moment; the
// raw pointer does not keep that logger alive.
spdlog::logger& log() { return *spdlog::default_logger_raw(); }

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of UTF-8 `text` at `i`, moving `i` past it; a byte that starts no well-formed
// sequence counts as a character of its own that is not white space.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Plain char may be signed, so without the cast a byte such as 0xC2 would be negative and the
  // mask tests and shifts below would work on a sign-extended value.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits. For U+00A0, bytes C2 A0, the lead leaves
    // 0x02 and the loop below makes (0x02 << 6) | 0x20 = 0xA0.
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text must be caught before the loop reads its
  // continuation bytes, which would lie past the end.
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is looked at again as
      // a possible start of its own.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// The loop has no increment of its own: next_code_point moves i by at least one byte on each call,
// which is what makes it end. Empty text skips the loop and counts as blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

}  // namespace

ConnectorResult<std::string> preconnection_blob_payload(std::string_view vm_id, ConsoleMode mode) {
  // The id is only tested blank: it goes out as configured, spaces and all.
  if (is_blank(vm_id)) return std::unexpected(reason_error("vmconnect", "vmconnect VM ID is empty"));
  std::string payload(vm_id);
  if (mode == ConsoleMode::Enhanced) payload += ";EnhancedMode=1";
  return payload;
}

ConnectorResult<std::vector<std::uint8_t>> encode_preconnection_blob(std::string_view vm_id, ConsoleMode mode) {
  ConnectorResult<std::string> payload = preconnection_blob_payload(vm_id, mode);
  // A blank id ends here, before anything is encoded, and its error keeps its own context and
  // kind.
  if (!payload) return std::unexpected(std::move(payload).error());
  return encode_preconnection_blob_payload(std::move(*payload));
}

ConnectorResult<std::vector<std::uint8_t>> encode_preconnection_blob_payload(std::string payload) {
  const pdu::PreconnectionBlob blob{std::move(payload), pdu::PreconnectionBlob::kVersion2, 0};
  // The length field counts UTF-16 units plus a terminator in 16 bits, so an overlong payload is
  // refused here rather than sent with a wrapped count.
  core::EncodeResult<std::vector<std::uint8_t>> encoded = core::encode_vec(blob);
  if (!encoded) return std::unexpected(ConnectorErrorExt::encode(std::move(encoded).error()));
  return std::move(*encoded);
}

// The id is taken by value because the coroutine may be suspended during the write and must own
// what it uses; framed is only referenced and has to outlive the operation.
asio::awaitable<ConnectorResult<void>> send_preconnection_blob(async::Framed& framed, std::string vm_id,
                                                               ConsoleMode mode) {
  const std::string_view mode_name = console_mode_name(mode);
  log().info("send_preconnection_blob span=send_preconnection_blob vm_id={} mode={}", vm_id, mode_name);
  // Encoding is finished before the first write, so a rejected id leaves the stream untouched.
  ConnectorResult<std::vector<std::uint8_t>> blob = encode_preconnection_blob(vm_id, mode);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  log().debug("Send Preconnection Blob length={} span=send_preconnection_blob vm_id={} mode={}", blob->size(), vm_id,
              mode_name);
  // The blob lives in the coroutine frame, so its bytes stay valid until the write has completed.
  async::IoResult<void> written = co_await framed.write_all(*blob);
  if (!written)
    co_return std::unexpected(ConnectorErrorExt::custom("write preconnection blob", std::move(written).error()));
  co_return ConnectorResult<void>();
}

ConnectorResult<void> prepare_connector(const connector::ClientConnector& connector) {
  // TLS is tested first, so a connector lacking both is reported as lacking TLS.
  if (!connector.config().enable_tls) return std::unexpected(reason_error("vmconnect", "vmconnect requires TLS"));
  if (!connector.config().enable_credssp)
    return std::unexpected(reason_error("vmconnect", "vmconnect requires CredSSP"));
  return {};
}

ConnectorResult<void> ensure_selected_credssp(const connector::ClientConnectorState& state) {
  const auto* upgrade = state.get<connector::client_state::EnhancedSecurityUpgrade>();
  if (upgrade == nullptr)
    return std::unexpected(reason_error(
        "Initiation",
        std::string("expected EnhancedSecurityUpgrade after Hyper-V X.224 initiation, got ") + state.name()));
  // The comparison is for equality, not for a set bit: a selection of 0x3 (SSL | HYBRID) contains
  // HYBRID and is still refused.
  if (upgrade->selected_protocol != pdu::SecurityProtocol::HYBRID)
    return std::unexpected(reason_error(
        "Initiation",
        "server must select HYBRID for a Hyper-V console, but it selected " + upgrade->selected_protocol.to_string()));
  return {};
}

asio::awaitable<ConnectorResult<async::Upgraded>> connect_front(async::Framed& framed,
                                                                connector::ClientConnector& connector,
                                                                async::NetworkClient& network_client,
                                                                connector::ServerName server_name,
                                                                std::vector<std::uint8_t> server_public_key,
                                                                std::optional<async::KerberosConfig> kerberos) {
  log().info("connect_front span=connect_front");
  // Checked before CredSSP starts, so a connector with an unsuitable configuration causes no
  // traffic at all.
  ConnectorResult<void> prepared = prepare_connector(connector);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  log().debug("Begin CredSSP (before X.224) span=connect_front");
  core::WriteBuf output;
  // No negotiation has happened yet: the service takes HYBRID only.
  auto init = connector::CredsspSequence::init(connector.config().credentials, connector.config().domain,
                                               pdu::SecurityProtocol::HYBRID, std::move(server_name),
                                               std::move(server_public_key), std::move(kerberos));
  if (!init) co_return std::unexpected(std::move(init).error());
  // The init result is a pair, and both halves are moved into the exchange, which drives them over
  // framed with output as its scratch buffer.
  ConnectorResult<void> credssp =
      co_await async::perform_credssp(framed, network_client, output, std::move(init->first), std::move(init->second));
  if (!credssp) co_return std::unexpected(std::move(credssp).error());

  co_return co_await finish_front(framed, connector, output);
}

asio::awaitable<ConnectorResult<async::Upgraded>> finish_front(async::Framed& framed,
                                                               connector::ClientConnector& connector,
                                                               core::WriteBuf& output) {
  // CredSSP has delivered the credentials; nothing after it may carry them again (the Client Info
  // goes out without user name, password or domain, and asks for no automatic logon).
  connector::Config& config = connector.config_mut();
  // The secrets are overwritten while the variant still holds them; assigning the empty value
  // below first would release their memory with the bytes still in it.
  if (auto* up = std::get_if<connector::UsernamePassword>(&config.credentials.value)) {
    auth::wipe(up->password);
  } else if (auto* card = std::get_if<connector::SmartCard>(&config.credentials.value)) {
    auth::wipe(card->pin);
    if (card->config) auth::wipe(card->config->private_key);
  }
  config.credentials.value = connector::UsernamePassword{};
  config.domain.reset();
  config.autologon = false;

  // The buffer comes from the CredSSP exchange and filled() is sent whole below, so leftovers
  // would go out in front of the connection request.
  output.clear();
  ConnectorResult<connector::Written> request =
      connector.initiate_with_security_protocol(pdu::SecurityProtocol::HYBRID, output);
  if (!request) co_return std::unexpected(std::move(request).error());
  async::IoResult<void> written = co_await framed.write_all(output.filled());
  if (!written)
    co_return std::unexpected(ConnectorErrorExt::custom("write X.224 connection request", std::move(written).error()));

  // With the request already written, the connector is waiting for the Confirm, and connect_begin
  // picks up from that state.
  ConnectorResult<async::UpgradeRequired> begun = co_await async::connect_begin(framed, connector);
  if (!begun) co_return std::unexpected(std::move(begun).error());
  // This has to come before the marks below, which move the connector on from the state being
  // examined.
  ConnectorResult<void> selected = ensure_selected_credssp(connector.connector_state());
  if (!selected) co_return std::unexpected(std::move(selected).error());

  // TLS was done by the caller and CredSSP above: both marks record work already done.
  async::Upgraded upgraded = async::mark_as_upgraded(*std::move(begun), connector);
  // This second mark takes the connector past the CredSSP stage, so that connect_finalize does not
  // run the exchange again.
  connector.mark_credssp_as_done();
  co_return upgraded;
}

}  // namespace tessel::vmconnect
