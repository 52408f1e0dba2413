// The X.224 class-0 TPDU header. Data TPDUs have a 3-byte fixed part (LI, code, EOT); the others a
// 7-byte one (LI, code, references, class), which a body may follow with a variable part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu {

struct TpduCode {
  std::uint8_t value = 0;

  static const TpduCode ConnectionRequest, ConnectionConfirm, Data;

  // The fixed part of a header with this code.
  constexpr std::size_t header_fixed_part_size() const { return value == 0xF0 ? 3 : 7; }
  core::DecodeResult<void> check_expected(TpduCode expected) const;
  bool operator==(const TpduCode&) const = default;
};
inline constexpr TpduCode TpduCode::ConnectionRequest{0xE0};
inline constexpr TpduCode TpduCode::ConnectionConfirm{0xD0};
inline constexpr TpduCode TpduCode::Data{0xF0};

struct TpduHeader {
  // Length of the TPDU header without the LI byte itself.
  std::uint8_t li = 0;
  TpduCode code;

  std::size_t size() const { return std::size_t{li} + 1; }
  std::size_t fixed_part_size() const { return code.header_fixed_part_size(); }
  // Bytes after the fixed part (0 when LI is too small to hold it; the frame decoder refuses that).
  std::size_t variable_part_size() const { return size() > fixed_part_size() ? size() - fixed_part_size() : 0; }

  // Reads the fixed part only.
  static core::DecodeResult<TpduHeader> read(core::ReadCursor& cursor, const TpktHeader& tpkt);
  // Writes the fixed part only.
  core::EncodeResult<void> write(core::WriteCursor& cursor) const;
  bool operator==(const TpduHeader&) const = default;
};

}  // namespace tessel::pdu
