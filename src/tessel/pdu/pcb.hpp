// The preconnection PDU sent before the connection request, so that a host of several desktops
// (a Hyper-V console) can pick the target: version 1 carries an id, version 2 also a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

struct PreconnectionBlob {
  static constexpr std::uint32_t kVersion1 = 1;
  static constexpr std::uint32_t kVersion2 = 2;

  std::optional<std::string> payload;  // version 2 only
  std::uint32_t version = kVersion2;
  std::uint32_t id = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "PreconnectionBlob"; }
  std::size_t size() const;
};

}  // namespace tessel::pdu
