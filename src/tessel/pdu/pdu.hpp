// Frame-length detection on a server byte stream: the next PDU is either a TPKT frame (slow path)
// or a fast-path output PDU, told apart by the two low bits of its first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

enum class PduFraming : std::uint8_t { FastPath = 0, X224 = 3 };

struct PduInfo {
  PduFraming framing;
  // The whole PDU, header included.
  std::size_t length;
  bool operator==(const PduInfo&) const = default;
};

// Looks at the first bytes of `bytes` (which start at a PDU boundary). None: more bytes are needed
// before the length is known. The length is not compared with what has been received.
core::DecodeResult<std::optional<PduInfo>> find_size(core::Bytes bytes);

struct HintMatch {
  // Whether the next PDU is of the kind the hint stands for.
  bool matched;
  // The full length of the next frame either way.
  std::size_t length;
  bool operator==(const HintMatch&) const = default;
};

// How a framed reader learns the length of the next frame of a given kind.
class PduHint {
 public:
  virtual ~PduHint() = default;
  virtual std::string debug() const = 0;
  virtual core::DecodeResult<std::optional<HintMatch>> find_size(core::Bytes bytes) const = 0;
};

// Matches TPKT frames; fast-path PDUs are sized but not matched.
class X224Hint final : public PduHint {
 public:
  std::string debug() const override { return "X224Hint"; }
  core::DecodeResult<std::optional<HintMatch>> find_size(core::Bytes bytes) const override;
};

}  // namespace tessel::pdu
