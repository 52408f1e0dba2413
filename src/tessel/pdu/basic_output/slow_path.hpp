// Bodies of the slow-path graphics and pointer updates; they decode into the same records as the
// fast-path updates.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/basic_output/bitmap.hpp"
#include "tessel/pdu/basic_output/pointer.hpp"

namespace tessel::pdu {

// TS_UPDATE updateType.
enum class UpdateType : std::uint16_t { Orders = 0, Bitmap = 1, Palette = 2, Synchronize = 3 };

core::DecodeResult<UpdateType> read_graphics_update_type(core::ReadCursor& c);
// A bitmap update after its updateType; the rectangles borrow from the input.
core::DecodeResult<BitmapUpdateData> decode_slow_path_bitmap(core::ReadCursor& c);
// A whole pointer PDU body.
core::DecodeResult<PointerUpdate> decode_slow_path_pointer(core::ReadCursor& c);

}  // namespace tessel::pdu
