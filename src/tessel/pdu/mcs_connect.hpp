// The BER-encoded MCS Connect Initial and Connect Response that carry the GCC conference create
// records, and the T.125 domain parameters they negotiate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc/conference_create.hpp"

namespace tessel::pdu {

struct DomainParameters {
  std::uint32_t max_channel_ids = 0;
  std::uint32_t max_user_ids = 0;
  std::uint32_t max_token_ids = 0;
  std::uint32_t num_priorities = 0;
  std::uint32_t min_throughput = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_mcs_pdu_size = 0;
  std::uint32_t protocol_version = 0;

  static DomainParameters target();
  static DomainParameters min();
  static DomainParameters max();

  // The content length: the eight INTEGER encodings.
  std::size_t fields_buffer_ber_length() const;
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  static core::DecodeResult<DomainParameters> decode(core::ReadCursor& c);
  const char* name() const { return "DomainParameters"; }
  std::size_t size() const { return 2 + fields_buffer_ber_length(); }
  bool operator==(const DomainParameters&) const = default;
};

struct ConnectInitial {
  ConferenceCreateRequest conference_create_request;
  std::vector<std::uint8_t> calling_domain_selector;
  std::vector<std::uint8_t> called_domain_selector;
  bool upward_flag = true;
  DomainParameters target_parameters;
  DomainParameters min_parameters;
  DomainParameters max_parameters;

  // The only way to build one; refuses client blocks too large for the conference create request.
  static core::EncodeResult<ConnectInitial> with_gcc_blocks(ClientGccBlocks gcc_blocks);

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ConnectInitial"; }
  std::size_t size() const;

 private:
  std::size_t content_length() const;
};

struct ConnectResponse {
  ConferenceCreateResponse conference_create_response;
  std::uint32_t called_connect_id = 0;
  DomainParameters domain_parameters;
  // The T.125 Result (0 is rt-successful). Any value decodes; the connection sequence acts on it.
  std::uint8_t result = 0;

  static core::DecodeResult<ConnectResponse> decode(core::ReadCursor& c);
};

}  // namespace tessel::pdu
