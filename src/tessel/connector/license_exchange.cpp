/*
 * Runs the client's half of RDP licensing as a state machine that consumes one server message per
 * step. A license request is answered with a cached license or a request for a new one, and the
 * keys derived for that answer travel inside the state to the later steps. They are needed to
 * answer the platform challenge and then to verify and read the issued license, which goes into
 * the cache. Each step takes the state out first and puts a new one back on success, so a sequence
 * that has failed cannot be resumed.
 */
#include "tessel/connector/license_exchange.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <array>

#include "tessel/connector/log.hpp"
#include "tessel/pdu/rdp/server_license/client_license_info.hpp"
#include "tessel/pdu/rdp/server_license/client_platform_challenge_response.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"

namespace tessel::connector {

namespace st = license_exchange_state;

namespace {

// Replaces the general decode context with one that names the licensing state, while keeping the
// original error as the source in the chain.
ConnectorError decode_error_in(const char* context, core::DecodeError error) {
  return ConnectorError(context,
                        {ConnectorErrorKind::Decode{tessel::error::BoxedSource<core::DecodeError>(std::move(error))}});
}

// Fills `out` from the operating system's cryptographic generator.
ConnectorResult<void> random_bytes(core::MutBytes out) {
  // RAND_bytes reports success with 1 alone; 0 and -1 are both failures, so testing for zero would
  // miss one. The exchange stops here because its keys would otherwise come from predictable
  // bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected(ConnectorErrorExt::general("failed to draw random bytes for the licensing exchange"));
  return {};
}

// Shared by the two possible answers to a license request. Returns the number of bytes encoded
// into the output.
template <class T>
ConnectorResult<std::size_t> send(const T& pdu, std::uint16_t initiator_id, std::uint16_t channel_id,
                                  core::WriteBuf& output) {
  // Only the name and size: the client PDUs carry key material.
  detail::log().trace("Send message={} ({} bytes)", pdu.name(), pdu.size());
  return connector::encode_send_data_request(initiator_id, channel_id, pdu, output);
}

// The protocol uses its error message for good news too: this code means that the client may go on
// without a license, so each state checks it before treating the message as a failure.
bool is_valid_client(const pdu::LicensingErrorMessage& message) {
  return message.error_code == pdu::LicenseErrorCode::StatusValidClient;
}

ConnectorError licensing_error(pdu::LicensingErrorMessage message) {
  return ConnectorErrorExt::custom(
      "LicensingErrorMessage",
      pdu::ServerLicenseError::with_message(pdu::ServerLicenseError::Kind::UnexpectedError, std::move(message)));
}

}  // namespace

const char* LicenseExchangeState::name() const {
  // Indexed by the variant's alternative number, so the names must stay in the order in which
  // LicenseExchangeState::Value lists its types. PlatformChallenge, for instance, is alternative
  // 2.
  static constexpr const char* kNames[] = {"Consumed", "NewLicenseRequest", "PlatformChallenge", "UpgradeLicense",
                                           "LicenseExchanged"};
  return kNames[value.index()];
}

// The state is set explicitly because a default-constructed one holds Consumed, which step
// refuses. A null cache is replaced by one that does nothing, so the other methods can call it
// without a check.
LicenseExchangeSequence::LicenseExchangeSequence(std::string username, HardwareId hardware_id,
                                                 std::shared_ptr<LicenseCache> license_cache)
    : state_(st::NewLicenseRequest{}),
      username_(std::move(username)),
      hardware_id_(hardware_id),
      license_cache_(license_cache ? std::move(license_cache) : std::make_shared<NoopLicenseCache>()) {}

std::string LicenseExchangeSequence::machine_name(const HardwareId& hardware_id) {
  // Words are not padded: {0x1A2B, 0, 0xFF, 0x10} becomes "1A2B-0-FF-10".
  return fmt::format("{:X}-{:X}-{:X}-{:X}", hardware_id[0], hardware_id[1], hardware_id[2], hardware_id[3]);
}

// The three waiting states read an X.224 framed message. Consumed and LicenseExchanged expect no
// input and give null.
const pdu::PduHint* LicenseExchangeSequence::next_pdu_hint() const {
  if (state_.is<st::NewLicenseRequest>() || state_.is<st::PlatformChallenge>() || state_.is<st::UpgradeLicense>())
    return &x224_hint();
  return nullptr;
}

// Writes one answer and moves to PlatformChallenge with the keys belonging to it. An early return
// leaves the Consumed state that step has set.
ConnectorResult<Written> LicenseExchangeSequence::on_license_request(const pdu::ServerLicenseRequest& request,
                                                                     std::uint16_t initiator_id,
                                                                     std::uint16_t channel_id, core::WriteBuf& output) {
  std::array<std::uint8_t, pdu::kClientRandomSize> client_random{};
  std::array<std::uint8_t, pdu::kPremasterSecretSize> premaster_secret{};
  TESSEL_TRY(random_bytes(client_random));
  TESSEL_TRY(random_bytes(premaster_secret));
  // Clears the premaster secret on each return below, including the error paths. It refers to the
  // array itself, not a copy, and is declared after it, so it runs while the array still exists.
  struct Wipe {
    std::array<std::uint8_t, pdu::kPremasterSecretSize>& secret;
    ~Wipe() { OPENSSL_cleanse(secret.data(), secret.size()); }
  } wipe{premaster_secret};

  // Stays empty when the request lists no scopes or the cache knows none of them; a new license is
  // then requested.
  std::optional<std::vector<std::uint8_t>> stored;
  for (const pdu::Scope& scope : request.scope_list) {
    // The cache is searched by product version, scope, company and product id. The last field is
    // empty, as the license itself is what is being sought.
    const pdu::LicenseInformation wanted{request.product_info.version,
                                         scope.value,
                                         request.product_info.company_name,
                                         request.product_info.product_id,
                                         {}};
    // A cache error ends the exchange, whereas a plain miss moves on to the next scope. The first
    // hit wins, so the server's order of scopes decides.
    stored = TESSEL_TRY(license_cache_->get_license(wanted));
    if (stored) break;
  }

  std::size_t written = 0;
  pdu::LicenseEncryptionData keys;
  if (stored) {
    // Building the message also derives the session keys, and the pair returns both. The keys
    // depend on the random values drawn above, so they must be kept with this very message.
    auto built = pdu::ClientLicenseInfo::from_server_license_request(request, client_random, premaster_secret,
                                                                     hardware_id_, std::move(*stored));
    if (!built) return std::unexpected(ConnectorErrorExt::custom("ClientLicenseInfo", std::move(built).error()));
    detail::log().trace("Successfully generated Client License Info");
    written = TESSEL_TRY(send(built->first, initiator_id, channel_id, output));
    detail::log().trace("Written ClientLicenseInfo written={}", written);
    keys = std::move(built->second);
  } else {
    // A new request identifies the client by user and machine name, while the stored-license
    // branch passes the hardware id itself.
    auto built = pdu::ClientNewLicenseRequest::from_server_license_request(request, client_random, premaster_secret,
                                                                           username_, machine_name(hardware_id_));
    if (!built) {
      const pdu::ServerLicenseError& error = built.error();
      // The certificate is logged in hexadecimal just for this kind of error, and when the error
      // carries its bytes, to help diagnose what the server sent.
      if (error.kind() == pdu::ServerLicenseError::Kind::InvalidX509Certificate && error.cert_der() != nullptr)
        detail::log().error(
            "Unsupported or invalid X509 certificate received during license exchange step error={} "
            "cert_der={:02x}",
            error.to_string(), fmt::join(*error.cert_der(), ""));
      return std::unexpected(ConnectorErrorExt::custom("ClientNewLicenseRequest", std::move(built).error()));
    }
    detail::log().trace("Successfully generated Client New License Request");
    written = TESSEL_TRY(send(built->first, initiator_id, channel_id, output));
    keys = std::move(built->second);
  }
  Written w = TESSEL_TRY(Written::from_size(written));
  // Assigned last, so that the state changes after the answer has been encoded and its size
  // accepted.
  state_.value = st::PlatformChallenge{std::move(keys)};
  return w;
}

ConnectorResult<Written> LicenseExchangeSequence::step(core::Bytes input, std::optional<std::uint64_t>,
                                                       core::WriteBuf& output) {
  // Leaves Consumed behind at once. Each error return below therefore needs no clean-up, and a
  // further call after a failure gets the "consumed" error.
  LicenseExchangeState::Value taken = std::exchange(state_.value, st::Consumed{});

  if (std::holds_alternative<st::Consumed>(taken))
    return std::unexpected(ConnectorErrorExt::general("license exchange sequence state is consumed (this is a bug)"));
  if (std::holds_alternative<st::LicenseExchanged>(taken))
    return std::unexpected(ConnectorErrorExt::general("license already exchanged"));

  auto indication = pdu::decode_send_data_indication(input);
  if (!indication) return std::unexpected(decode_error(std::move(indication).error()));
  // The answer goes back with the same initiator and channel as the indication it replies to.
  const std::uint16_t initiator_id = indication->initiator_id;
  const std::uint16_t channel_id = indication->channel_id;

  // The last alternative stands for UpgradeLicense, since Consumed and LicenseExchanged have
  // already returned.
  const char* decode_context = std::holds_alternative<st::NewLicenseRequest>(taken)
                                   ? "decode during LicenseExchangeState::NewLicenseRequest"
                               : std::holds_alternative<st::PlatformChallenge>(taken)
                                   ? "decode during LicenseExchangeState::PlatformChallenge"
                                   : "decode during SERVER_NEW_LICENSE/LicenseExchangeState::UpgradeLicense";
  core::ReadCursor c(indication->user_data.bytes());
  auto decoded = pdu::LicensePdu::decode(c);
  if (!decoded) return std::unexpected(decode_error_in(decode_context, std::move(decoded).error()));
  pdu::LicensePdu& license_pdu = *decoded;

  if (std::holds_alternative<st::NewLicenseRequest>(taken)) {
    if (const auto* request = license_pdu.get<pdu::ServerLicenseRequest>())
      return on_license_request(*request, initiator_id, channel_id, output);
    if (const auto* message = license_pdu.get<pdu::LicensingErrorMessage>()) {
      if (!is_valid_client(*message)) return std::unexpected(licensing_error(*message));
      detail::log().info("Server did not initiate license exchange");
      // The server skipped licensing altogether: the phase ends with nothing to send and no keys
      // derived.
      state_.value = st::LicenseExchanged{};
      return Written::nothing();
    }
    return std::unexpected(
        ConnectorErrorExt::general("unexpected PDU received during LicenseExchangeState::NewLicenseRequest"));
  }

  if (auto* s = std::get_if<st::PlatformChallenge>(&taken)) {
    if (const auto* challenge = license_pdu.get<pdu::ServerPlatformChallenge>()) {
      detail::log_message("Received", [&] { return std::string(challenge->name()); });
      // The response is computed with the keys from the first answer. A challenge made with other
      // keys fails here.
      auto response = pdu::ClientPlatformChallengeResponse::from_server_platform_challenge(*challenge, hardware_id_,
                                                                                           s->encryption_data);
      if (!response)
        return std::unexpected(
            ConnectorErrorExt::custom("ClientPlatformChallengeResponse", std::move(response).error()));
      detail::log_message("Send", [&] { return std::string(response->name()); });
      const std::size_t n =
          TESSEL_TRY(connector::encode_send_data_request(initiator_id, channel_id, *response, output));
      Written w = TESSEL_TRY(Written::from_size(n));
      // The keys are moved on after the response has used them, because the issued license is
      // protected with the same ones.
      state_.value = st::UpgradeLicense{std::move(s->encryption_data)};
      return w;
    }
    if (const auto* message = license_pdu.get<pdu::LicensingErrorMessage>()) {
      if (!is_valid_client(*message)) return std::unexpected(licensing_error(*message));
      detail::log_message("Received", [&] { return message->debug(); });
      detail::log().info("Client licensing completed");
      state_.value = st::LicenseExchanged{};
      return Written::nothing();
    }
    return std::unexpected(
        ConnectorErrorExt::general("unexpected PDU received during LicenseExchangeState::PlatformChallenge"));
  }

  // The one state left at this point, so the access cannot throw.
  auto& upgrade = std::get<st::UpgradeLicense>(taken);
  if (const auto* license = license_pdu.get<pdu::ServerUpgradeLicense>()) {
    detail::log_message("Received", [&] { return std::string(license->name()); });
    // Verification comes before the license is read and stored, so a license that fails it does
    // not reach the cache.
    auto verified = license->verify_server_license(upgrade.encryption_data);
    if (!verified)
      return std::unexpected(ConnectorErrorExt::custom("license verification", std::move(verified).error()));
    detail::log().debug("License verified with success");
    auto info = license->new_license_info(upgrade.encryption_data);
    if (!info) return std::unexpected(decode_error(std::move(info).error()));
    // A failure to store fails the whole step, and the sequence does not reach LicenseExchanged.
    TESSEL_TRY(license_cache_->store_license(*info));
    state_.value = st::LicenseExchanged{};
    return Written::nothing();
  }
  if (const auto* message = license_pdu.get<pdu::LicensingErrorMessage>()) {
    if (!is_valid_client(*message)) return std::unexpected(licensing_error(*message));
    detail::log_message("Received", [&] { return message->debug(); });
    detail::log().info("Client licensing completed");
    state_.value = st::LicenseExchanged{};
    return Written::nothing();
  }
  return std::unexpected(
      ConnectorErrorExt::general("unexpected PDU received during LicenseExchangeState::UpgradeLicense"));
}

}  // namespace tessel::connector
