// The connection sequence's shared framework: the step interface of every connection state
// machine, its step result, the error of the connector and the connector configuration.
//
// Machines do no I/O: a driver asks `next_pdu_hint` how to frame the next server PDU, hands the
// PDU's bytes to `step` and sends whatever the step wrote into the output buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/error/error.hpp"
#include "tessel/pdu/gcc.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"
#include "tessel/pdu/rdp/capability_sets/general.hpp"
#include "tessel/pdu/rdp/capability_sets/rail.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/server_license/server_upgrade_license.hpp"

namespace tessel::connector {

// ---------------------------------------------------------------------------------------------
// Errors

// The failure code of an RDP Negotiation Failure; an error of its own.
struct NegotiationFailure {
  std::uint32_t code = 0;

  std::string to_string() const;
  void write_text(std::string& out, bool) const { out += to_string(); }
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  bool operator==(const NegotiationFailure&) const = default;
};

struct ConnectorErrorKind {
  struct Encode {
    tessel::error::BoxedSource<core::EncodeError> error;
  };
  struct Decode {
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  // The authentication provider's error.
  struct Credssp {
    std::shared_ptr<const tessel::error::Source> error;
  };
  struct Reason {
    std::string text;
  };
  struct AccessDenied {};
  struct General {};
  struct Custom {};
  struct Negotiation {
    tessel::error::BoxedSource<NegotiationFailure> failure;
  };

  std::variant<Encode, Decode, Credssp, Reason, AccessDenied, General, Custom, Negotiation> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
  // The error the kind carries, if any.
  const tessel::error::Source* source() const;
};

using ConnectorError = tessel::error::Error<ConnectorErrorKind>;
template <class T>
using ConnectorResult = std::expected<T, ConnectorError>;

// The constructors of the common connector errors; each records its caller's location.
struct ConnectorErrorExt {
  template <tessel::error::SourceLike S>
  static ConnectorError custom(const char* context, S source, core::Loc loc = core::Loc::current()) {
    return ConnectorError(context, {ConnectorErrorKind::Custom{}}, loc).with_source(std::move(source));
  }
  static ConnectorError general(const char* context, core::Loc loc = core::Loc::current()) {
    return ConnectorError(context, {ConnectorErrorKind::General{}}, loc);
  }
  static ConnectorError encode(core::EncodeError error, core::Loc loc = core::Loc::current()) {
    return ConnectorError("encode error",
                          {ConnectorErrorKind::Encode{tessel::error::BoxedSource<core::EncodeError>(std::move(error))}},
                          loc);
  }
};

// The other kinds, as the phases raise them.
inline ConnectorError decode_error(core::DecodeError error, core::Loc loc = core::Loc::current()) {
  return ConnectorError("decode error",
                        {ConnectorErrorKind::Decode{tessel::error::BoxedSource<core::DecodeError>(std::move(error))}},
                        loc);
}
inline ConnectorError reason_error(const char* context, std::string text, core::Loc loc = core::Loc::current()) {
  return ConnectorError(context, {ConnectorErrorKind::Reason{std::move(text)}}, loc);
}
inline ConnectorError negotiation_error(std::uint32_t code, core::Loc loc = core::Loc::current()) {
  return ConnectorError(
      "negotiation failure",
      {ConnectorErrorKind::Negotiation{tessel::error::BoxedSource<NegotiationFailure>(NegotiationFailure{code})}}, loc);
}

// ---------------------------------------------------------------------------------------------
// Sequences

// What one step wrote: nothing, or a non-zero number of bytes the driver must send.
class Written {
 public:
  static Written nothing() { return Written(); }
  // Fails for 0: a step that claims to have written must have written something.
  static ConnectorResult<Written> from_size(std::size_t n, core::Loc loc = core::Loc::current());

  std::optional<std::size_t> size() const { return size_; }
  bool is_nothing() const { return !size_.has_value(); }
  bool operator==(const Written&) const = default;

 private:
  Written() = default;
  std::optional<std::size_t> size_;
};

// The state of a connection state machine.
class State : public core::AsAny {
 public:
  virtual std::string debug() const = 0;
  virtual const char* name() const = 0;
  virtual bool is_terminal() const = 0;
  // The concrete state, for callers that need to read it (`as_any().as<ClientConnectorState>()`).
  const core::AsAny& as_any() const { return *this; }
};

// A connection state machine stepped with at most one server PDU at a time.
class Sequence {
 public:
  virtual ~Sequence() = default;
  // How to frame the awaited server PDU; none when the machine has something to send without
  // input or is finished.
  virtual const pdu::PduHint* next_pdu_hint() const = 0;
  virtual const State& state() const = 0;
  // `input` is one whole server PDU or empty; `arrival_ms` is when it was read (absent without input).
  virtual ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                        core::WriteBuf& output) = 0;
  ConnectorResult<Written> step_no_input(core::WriteBuf& output) { return step({}, std::nullopt, output); }
};

// The one frame hint every connector phase uses.
const pdu::X224Hint& x224_hint();

// Appends `pdu` as the user data of an X.224 Data TPDU; returns the bytes appended.
template <core::Encode T>
ConnectorResult<std::size_t> encode_x224_packet(const T& pdu, core::WriteBuf& output) {
  auto data = core::encode_vec(pdu);
  if (!data) return std::unexpected(ConnectorErrorExt::encode(std::move(data).error()));
  auto written =
      core::encode_buf(pdu::X224<pdu::X224Data>{pdu::X224Data{pdu::MaybeOwnedBytes::owned(std::move(*data))}}, output);
  if (!written) return std::unexpected(ConnectorErrorExt::encode(std::move(written).error()));
  return *written;
}

// Appends `pdu` as the user data of an MCS Send Data Request in an X.224 Data TPDU.
template <core::Encode T>
ConnectorResult<std::size_t> encode_send_data_request(std::uint16_t initiator_id, std::uint16_t channel_id,
                                                      const T& pdu, core::WriteBuf& output) {
  auto written = pdu::encode_send_data_request(initiator_id, channel_id, pdu, output);
  if (!written) return std::unexpected(ConnectorErrorExt::encode(std::move(written).error()));
  return *written;
}

// ---------------------------------------------------------------------------------------------
// Configuration

struct DesktopSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string debug() const;
  bool operator==(const DesktopSize&) const = default;
};

// Read only by smart-card logon; the private key never appears in a printed form.
struct SmartCardIdentity {
  std::vector<std::uint8_t> certificate;
  std::string reader_name;
  std::string container_name;
  std::string csp_name;
  std::vector<std::uint8_t> private_key;
  std::string debug() const;
};

struct UsernamePassword {
  std::string username;
  std::string password;
};

// The PIN travels where a password would.
struct SmartCard {
  std::string pin;
  std::optional<SmartCardIdentity> config;
};

// The logon credentials. Printed forms mask the password, the PIN and the private key.
struct Credentials {
  std::variant<UsernamePassword, SmartCard> value;

  const UsernamePassword* username_password() const { return std::get_if<UsernamePassword>(&value); }
  const SmartCard* smart_card() const { return std::get_if<SmartCard>(&value); }
  // The user name of password logon; empty for a smart card.
  std::string username() const;
  // The password or the PIN.
  const std::string& secret() const;
  std::string debug() const;
};

struct BitmapConfig {
  bool lossy_compression = false;
  std::uint32_t color_depth = 32;
  pdu::capability_sets::BitmapCodecs codecs;
};

// The client's licence store.
class LicenseCache {
 public:
  virtual ~LicenseCache() = default;
  virtual std::string debug() const = 0;
  // The stored licence for the product and scope of `info` (its licence bytes are empty).
  virtual ConnectorResult<std::optional<std::vector<std::uint8_t>>> get_license(
      const pdu::LicenseInformation& info) = 0;
  virtual ConnectorResult<void> store_license(const pdu::LicenseInformation& info) = 0;
};

class NoopLicenseCache final : public LicenseCache {
 public:
  std::string debug() const override { return "NoopLicenseCache"; }
  ConnectorResult<std::optional<std::vector<std::uint8_t>>> get_license(const pdu::LicenseInformation&) override {
    return std::nullopt;
  }
  ConnectorResult<void> store_license(const pdu::LicenseInformation&) override { return {}; }
};

using HardwareId = std::array<std::uint32_t, 4>;

// Everything the connector needs before the sequence starts. A copy shares the licence cache.
struct Config {
  DesktopSize desktop_size;
  std::optional<pdu::ClientMonitorData> monitor_layout;
  std::uint32_t desktop_scale_factor = 0;
  bool enable_tls = false;
  bool enable_credssp = false;
  bool enable_standard_rdp_security = false;
  Credentials credentials;
  std::optional<std::string> domain;
  std::uint32_t client_build = 0;
  std::string client_name;
  pdu::KeyboardType keyboard_type = pdu::KeyboardType::IbmEnhanced;
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_functional_keys_count = 12;
  std::uint32_t keyboard_layout = 0;
  pdu::ConnectionType connection_type = pdu::ConnectionType::Lan;
  std::string ime_file_name;
  std::optional<BitmapConfig> bitmap;
  std::string dig_product_id;
  std::string client_dir;
  std::string alternate_shell;
  std::string work_dir;
  bool remote_application_mode = false;
  pdu::capability_sets::RailSupportLevel rail_support_level;
  pdu::capability_sets::MajorPlatformType platform;
  std::optional<HardwareId> hardware_id;
  std::optional<pdu::NegoRequestData> request_data;
  bool autologon = false;
  bool enable_audio_playback = true;
  bool enable_audio_capture = false;
  pdu::PerformanceFlags performance_flags;
  std::shared_ptr<LicenseCache> license_cache;
  pdu::TimezoneInfo timezone_info;
  std::optional<pdu::CompressionType> compression_type;
  bool enable_server_pointer = false;
  bool pointer_software_rendering = false;
  std::optional<pdu::MultiTransportFlags> multitransport_flags;
  bool support_dyn_vc_gfx_protocol = false;

  std::string debug() const;
};

}  // namespace tessel::connector
