// Server fast-path output: the frame header, the updates of a frame, and the typed body of one
// complete, decompressed update. Joining fragments and decompressing are the caller's work.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/basic_output/bitmap.hpp"
#include "tessel/pdu/basic_output/pointer.hpp"
#include "tessel/pdu/basic_output/surface_commands.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/security_header.hpp"

namespace tessel::pdu {

// FASTPATH_OUTPUT_SECURE_CHECKSUM and FASTPATH_OUTPUT_ENCRYPTED: reported only.
struct EncryptionFlags : core::Flags<EncryptionFlags, std::uint8_t> {
  using Flags::Flags;
  static const EncryptionFlags SECURE_CHECKSUM, ENCRYPTED;
};
inline constexpr EncryptionFlags EncryptionFlags::SECURE_CHECKSUM{0x1};
inline constexpr EncryptionFlags EncryptionFlags::ENCRYPTED{0x2};

// The fpOutputHeader byte and the length of a fast-path frame. The action bits are the framing
// layer's business and are not looked at here.
struct FastPathHeader {
  EncryptionFlags flags;
  std::size_t data_length = 0;      // bytes of the frame after the header
  bool forced_long_length = false;  // a length of at most 127 sent in the two-byte form

  bool operator==(const FastPathHeader&) const = default;
  static core::DecodeResult<FastPathHeader> decode(core::ReadCursor& c);
};

enum class Fragmentation : std::uint8_t { Single = 0, Last = 1, First = 2, Next = 3 };

enum class UpdateCode : std::uint8_t {
  Orders = 0,
  Bitmap = 1,
  Palette = 2,
  Synchronize = 3,
  SurfaceCommands = 4,
  HiddenPointer = 5,
  DefaultPointer = 6,
  PositionPointer = 8,
  ColorPointer = 9,
  CachedPointer = 10,
  NewPointer = 11,
  LargePointer = 12,
};

// One TS_FP_UPDATE; `data` points into the decoded input. The compression fields are present
// exactly when the update carries a compression byte.
struct FastPathUpdatePdu {
  Fragmentation fragmentation = Fragmentation::Single;
  UpdateCode update_code = UpdateCode::Orders;
  std::optional<CompressionFlags> compression_flags;  // high four bits of the byte
  std::optional<CompressionType> compression_type;    // low four bits of the byte
  core::Bytes data;

  static core::DecodeResult<FastPathUpdatePdu> decode(core::ReadCursor& c);
};

// The typed body of one update; it points into the body it was decoded from.
struct FastPathUpdate {
  struct Orders {
    core::Bytes data;
  };
  struct Palette {
    core::Bytes data;
  };
  struct SurfaceCommands {
    std::vector<SurfaceCommand> commands;
  };

  std::variant<Orders, SurfaceCommands, BitmapUpdateData, PointerUpdate, Palette> value;

  static core::DecodeResult<FastPathUpdate> decode_with_code(core::Bytes body, UpdateCode code);
  static core::DecodeResult<FastPathUpdate> decode_cursor_with_code(core::ReadCursor& c, UpdateCode code);
  // Decodes into `out` (replacing what it held). When `out` already holds an update of the same
  // kind, its list of commands or rectangles keeps its storage.
  static core::DecodeResult<void> decode_into(core::Bytes body, UpdateCode code, FastPathUpdate& out);
};

}  // namespace tessel::pdu
