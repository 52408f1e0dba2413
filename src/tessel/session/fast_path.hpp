// The fast-path processor: turns the server's fast-path output PDUs into changes of the desktop
// image and a list of update kinds for the active stage.
//
// It reassembles fragmented updates, runs bulk decompression, draws bitmaps, surface bits and the
// software pointer, keeps the palette and the pointer cache, and answers frame markers with Frame
// Acknowledge PDUs. Malformed visual data is logged and skipped; where that loses pixels the
// processor raises a one-time request for a full redraw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/bulk/bulk.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/graphics/pointer.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/pdu/basic_output/fast_path.hpp"
#include "tessel/session/error.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/palette.hpp"
#include "tessel/session/pointer.hpp"
#include "tessel/session/rfx.hpp"

namespace tessel::session::fast_path {

// The most reassembled update data taken in whatever the server announced.
inline constexpr std::size_t kMaxReassembledUpdateSize = std::size_t{64} << 20;
// The pointer cache size the client advertises in its pointer capability set.
inline constexpr std::size_t kPointerCacheSize = 32;

// One result of the processor.
struct UpdateKind {
  struct None {
    bool operator==(const None&) const = default;
  };
  // The body of an orders update as received: numberOrders, then the orders.
  struct Orders {
    std::vector<std::uint8_t> data;
    bool operator==(const Orders&) const = default;
  };
  struct Region {
    InclusiveRectangle rectangle;
    bool operator==(const Region&) const = default;
  };
  struct PointerDefault {
    bool operator==(const PointerDefault&) const = default;
  };
  struct PointerHidden {
    bool operator==(const PointerHidden&) const = default;
  };
  struct PointerPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PointerPosition&) const = default;
  };
  struct PointerBitmap {
    std::shared_ptr<const graphics::DecodedPointer> pointer;
    bool operator==(const PointerBitmap&) const = default;
  };

  std::variant<None, Orders, Region, PointerDefault, PointerHidden, PointerPosition, PointerBitmap> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const UpdateKind&) const = default;
};

// Reassembly of a fragmented update: the bytes received so far and the first fragment's metadata.
// Each fragment is decompressed on its own (servers compress some fragments of one update and not
// others), so only the update code must agree across the fragments.
class CompleteData {
 public:
  struct Metadata {
    pdu::UpdateCode update_code = pdu::UpdateCode::Orders;
    pdu::Fragmentation fragmentation = pdu::Fragmentation::Single;
    std::optional<pdu::CompressionType> compression_type;
    std::optional<std::uint8_t> compression_flags;
  };

  explicit CompleteData(std::size_t limit = kMaxReassembledUpdateSize) : limit_(limit) {}

  bool is_open() const { return open_; }
  // Fragments of a sequence dropped for its size are ignored up to its last fragment.
  bool is_dropping() const { return dropping_; }
  const Metadata& metadata() const { return metadata_; }

  // Drops an open sequence with a warning; a new sequence or a single update is about to start.
  void check_data_is_empty();
  // Opens a sequence with the first fragment. False (nothing opened) when it is over the limit.
  bool open(core::Bytes fragment, const Metadata& metadata);
  // Appends a Next or Last fragment of the open sequence. False when the sequence would grow over
  // the limit: it is then dropped, and its remaining fragments are ignored.
  SessionResult<bool> append_data(core::Bytes fragment, const Metadata& metadata);
  // Closes the open sequence and hands over its bytes. They stay valid until the next sequence
  // opens: the buffer is kept for it, so that steady reassembly allocates nothing.
  core::Bytes take();
  // Drops an open sequence after malformed visual data.
  void discard();
  // Forgets that a dropped sequence's fragments are still coming.
  void end_dropping() { dropping_ = false; }

 private:
  void drop_oversized();

  std::vector<std::uint8_t> data_;
  bool open_ = false;
  Metadata metadata_;
  std::size_t limit_;
  bool dropping_ = false;
};

class Processor;

struct ProcessorBuilder {
  std::uint32_t share_id = 0;
  std::uint16_t io_channel_id = 0;
  std::uint16_t user_channel_id = 0;
  bool enable_server_pointer = true;
  bool pointer_software_rendering = false;
  // The largest fragmented update accepted (the multifragment size in force); 0 or larger values
  // mean the fixed ceiling.
  std::size_t max_reassembled_update_size = kMaxReassembledUpdateSize;
  // The pointer cache size advertised: cache indexes at or above it are refused.
  std::size_t pointer_cache_size = kPointerCacheSize;

  Processor build() &&;
};

class Processor {
 public:
  // Processes one fast-path output PDU. Frame Acknowledge PDUs are appended to `output`.
  SessionResult<std::vector<UpdateKind>> process(DecodedImage& image, core::Bytes input, core::WriteBuf& output,
                                                 bulk::BulkCompressor* bulk_decompressor);
  // The same, appending the results to `out`. The processor keeps its decoding buffers, so a
  // steady stream of bitmap or surface-bits updates allocates nothing here once `out` has grown.
  SessionResult<void> process(DecodedImage& image, core::Bytes input, core::WriteBuf& output,
                              bulk::BulkCompressor* bulk_decompressor, std::vector<UpdateKind>& out);

  // Draws the rectangles of a bitmap update: one `Region` covering what was drawn, or `None`.
  SessionResult<std::vector<UpdateKind>> process_bitmap_update(DecodedImage& image,
                                                               const pdu::BitmapUpdateData& bitmap);
  SessionResult<void> process_bitmap_update(DecodedImage& image, const pdu::BitmapUpdateData& bitmap,
                                            std::vector<UpdateKind>& out);
  // A pointer change for the user interface, or the software pointer drawn into the image.
  SessionResult<std::vector<UpdateKind>> process_pointer_update(DecodedImage& image, const pdu::PointerUpdate& update);
  SessionResult<void> process_pointer_update(DecodedImage& image, const pdu::PointerUpdate& update,
                                             std::vector<UpdateKind>& out);

  // Whether a full redraw was requested since the last call; clears the request.
  bool take_full_redraw_request();

  Palette& palette() { return palette_; }
  const PointerCache& pointer_cache() const { return pointer_cache_; }
  PointerCache& pointer_cache() { return pointer_cache_; }
  bool system_pointer_in_use() const { return system_pointer_in_use_; }
  const CompleteData& complete_data() const { return complete_data_; }
  rfx::DecodingContext& rfx_context() { return rfx_context_; }

 private:
  friend struct ProcessorBuilder;
  explicit Processor(const ProcessorBuilder& builder);

  SessionResult<void> process_update(DecodedImage& image, core::ReadCursor& input, core::WriteBuf& output,
                                     bulk::BulkCompressor* bulk_decompressor, std::vector<UpdateKind>& out);
  SessionResult<void> handle_update(DecodedImage& image, const pdu::FastPathUpdate& update, core::WriteBuf& output,
                                    std::vector<UpdateKind>& out);
  SessionResult<UpdateKind> process_surface_commands(DecodedImage& image,
                                                     const std::vector<pdu::SurfaceCommand>& commands,
                                                     core::WriteBuf& output);
  SessionResult<std::optional<InclusiveRectangle>> draw_surface_bits(DecodedImage& image, const pdu::SurfaceBits& bits);
  SessionResult<std::optional<InclusiveRectangle>> draw_bitmap(DecodedImage& image, const pdu::BitmapData& bitmap,
                                                               std::vector<std::uint8_t>& work);
  SessionResult<void> fallback_after_pointer_decode_failure(DecodedImage& image, std::vector<UpdateKind>& out,
                                                            std::uint16_t cache_index,
                                                            const graphics::PointerError& error);
  SessionResult<void> show_pointer(DecodedImage& image, std::vector<UpdateKind>& out,
                                   std::shared_ptr<const graphics::DecodedPointer> pointer);
  void request_full_redraw();

  rfx::DecodingContext rfx_context_;
  graphics::BitmapStreamDecoder bitmap_stream_decoder_;
  CompleteData complete_data_;
  // Kept from update to update so that their storage is reused: the decompressed fragment, the
  // decoded update of each kind that carries a list, and the work buffer of bitmap rectangles.
  std::vector<std::uint8_t> decompressed_;
  pdu::FastPathUpdate surface_update_{pdu::FastPathUpdate::SurfaceCommands{}};
  pdu::FastPathUpdate bitmap_update_{pdu::BitmapUpdateData{}};
  pdu::FastPathUpdate other_update_;
  std::vector<std::uint8_t> bitmap_work_;
  PointerCache pointer_cache_;
  std::uint32_t share_id_;
  std::uint16_t io_channel_id_;
  std::uint16_t user_channel_id_;
  Palette palette_;
  bool system_pointer_in_use_ = true;
  bool enable_server_pointer_;
  bool pointer_software_rendering_;
  bool full_redraw_requested_ = false;
  bool full_redraw_pending_ = false;
};

}  // namespace tessel::session::fast_path
