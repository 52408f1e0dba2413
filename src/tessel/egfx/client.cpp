/*
 * Turns the messages of the graphics channel into drawing on surfaces, calls to the handler and
 * replies to the server. A message is decompressed, decoded into reusable record slots, and then
 * applied record by record through `apply`, so one that does not decode to its end changes no
 * surface. The bookkeeping in `surfaces_` decides whether a surface is known and how large it is,
 * while its pixels live in the compositor. Drawing records go to the compositor before the handler
 * hears of them. The confirmed capabilities and the graphics reset also tell the H.264 decoder
 * which picture size to prepare for. Frame acknowledgements leave as replies, and the finished
 * output is fetched separately with `drain_output`.
 */
#include "tessel/egfx/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <variant>

#include "tessel/core/overloaded.hpp"
#include "tessel/core/zeroed_bytes.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {

namespace {

// The largest picture whose buffer a graphics reset makes ahead (level 5.2 of H.264, 4096 × 2304),
// as far as the decoder's own warm-up goes.
constexpr std::uint64_t kPreparedPictureMaxPixels = 36864 * 256;

// The static pointer is set on the first call and shares ownership of the logger, so the returned
// reference stays valid for later calls.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = session::module_logger("tessel_egfx::client");
  return *log;
}

using core::Overloaded;

// Looks at one bit and ignores the rest: flags 0x22 give true, 0x02 give false. The generic arms
// of the two visits below use it, so a set type that falls to them must have a `flags` member.
bool avc_disabled(std::uint32_t flags) { return (flags & 0x20) != 0; }

// Whether a set obliges the client to nothing it cannot decode without H.264.
bool needs_no_h264(const CapabilitySet& set) {
  // A lambda for a concrete type wins over the generic one, which takes the remaining set types.
  // V10_1 is refused without a look at any flags, and V8_1 passes while bit 0x10 is clear.
  return std::visit(
      Overloaded{[](const CapabilitySetV8&) { return true; },
                 [](const CapabilitySetV8_1& s) { return (s.flags & 0x10) == 0; },
                 [](const CapabilitySetV10_1&) { return false; }, [](const auto& s) { return avc_disabled(s.flags); }},
      set.value);
}

// Gives the pair (AVC420, AVC444) that a set stands for. V8_1 can turn on the first alone, so
// flags 0x12 give (true, false); the types of the generic arm turn on both or neither. The first
// value decides whether the H.264 decoder is prepared, the second is just logged.
std::pair<bool, bool> avc_flags(const CapabilitySet& set) {
  return std::visit(Overloaded{[](const CapabilitySetV8&) {
                                 return std::pair{false, false};
                               },
                               [](const CapabilitySetV8_1& s) {
                                 return std::pair{(s.flags & 0x10) != 0, false};
                               },
                               [](const CapabilitySetV10_1&) {
                                 return std::pair{true, true};
                               },
                               [](const auto& s) {
                                 const bool on = !avc_disabled(s.flags);
                                 return std::pair{on, on};
                               }},
                    set.value);
}

}  // namespace

// With a decoder the list passes through as it is, even when empty. Without one the sets that need
// H.264 are removed and the others keep their order; the result then has at least one set, because
// an emptied list gets a plain V8 set.
std::vector<CapabilitySet> filter_capabilities(std::vector<CapabilitySet> sets, bool have_h264) {
  if (have_h264) return sets;
  std::erase_if(sets, [](const CapabilitySet& s) { return !needs_no_h264(s); });
  if (sets.empty()) {
    logger().debug("No H.264 decoder and all capabilities require AVC; falling back to V8");
    sets.push_back(CapabilitySet{CapabilitySetV8{0x2}});
  }
  return sets;
}

// Cuts the top left `width` × `height` pixels out of a tile whose rows are 256 bytes, that is 64
// pixels of 4 bytes. For 10 × 3 it copies bytes 0 to 39, 256 to 295 and 512 to 551, 120 bytes in
// all. The width must not exceed 64, or a row would run into the next one.
std::vector<std::uint8_t> crop_decoded_frame(std::span<const std::uint8_t> tile, std::uint16_t width,
                                             std::uint16_t height) {
  // A full tile needs no cutting and is copied with whatever length it has, without the length
  // check that the cropped sizes get.
  if (width == 64 && height == 64) return {tile.begin(), tile.end()};
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::vector<std::uint8_t> out;
  out.reserve(row_bytes * height);
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t start = row * 256;
    // A short tile ends the copy at its last complete row, with no padding. With 530 bytes and a
    // 10 × 3 crop the third row would need 552, so 80 of the expected 120 bytes come back and the
    // warning below is logged.
    if (start + row_bytes > tile.size()) break;
    out.insert(out.end(), tile.begin() + static_cast<std::ptrdiff_t>(start),
               tile.begin() + static_cast<std::ptrdiff_t>(start + row_bytes));
  }
  const std::size_t expected = row_bytes * height;
  if (out.size() < expected)
    logger().warn("Decoded frame data truncated during crop (expected={}, actual={})", expected, out.size());
  return out;
}

// `h264` may be null: the capabilities are then filtered and AVC420 pictures are skipped.
// `handler` must not be null, as it is used without a test. `expected_output` is width, then
// height, and serves the preparation done when the capabilities are confirmed.
GraphicsPipelineClient::GraphicsPipelineClient(std::unique_ptr<GraphicsPipelineHandler> handler,
                                               std::unique_ptr<H264Decoder> h264,
                                               std::optional<std::pair<std::uint16_t, std::uint16_t>> expected_output)
    : handler_(std::move(handler)), h264_decoder_(std::move(h264)), expected_output_(expected_output) {}

// Opens the exchange with the capabilities the handler lists, reduced to what can be decoded here.
// The presence of a decoder is read at this moment, so the offer matches what `decode_avc420` will
// find later.
pdu::PduResult<dvc::DvcMessages> GraphicsPipelineClient::start(std::uint32_t) {
  CapabilitiesAdvertisePdu advertise;
  for (const CapabilitySet& set : filter_capabilities(handler_->capabilities(), h264_decoder_ != nullptr))
    advertise.capability_sets.push_back(RawCapabilitySet::from(set));
  return dvc::dvc_messages(GfxPdu{std::move(advertise)});
}

pdu::PduResult<dvc::DvcMessages> GraphicsPipelineClient::process(std::uint32_t channel_id, core::Bytes payload) {
  dvc::DvcMessages replies;
  TESSEL_TRY(process_into(channel_id, payload, replies));
  return replies;
}

// Works in three passes: decompress, decode the records, apply them. `replies` is appended to
// after the last record has succeeded. When a record fails in the third pass, the effects of those
// before it stay, but their replies are not handed on.
pdu::PduResult<void> GraphicsPipelineClient::process_into(std::uint32_t, core::Bytes payload,
                                                          dvc::DvcMessages& replies) {
  // The buffer keeps its capacity from message to message, up to a bound.
  if (zgfx_output_.capacity() > kRetainedOutputCapacity) std::vector<std::uint8_t>().swap(zgfx_output_);
  // The bitmaps decoded below point into this message, so `zgfx_output_` must not be changed or
  // resized until the apply loop is done.
  auto message = zgfx_.decompress_in_place(payload, zgfx_output_);
  if (!message)
    return std::unexpected(
        pdu::PduError("tessel_egfx::client::GraphicsPipelineClient::process", {pdu::PduErrorKind::Decode{}})
            .with_source(std::move(message.error())));

  // Bitmaps are decoded where they lie in the message, not from a copy.
  std::size_t count = 0;
  core::ReadCursor cursor(*message);
  while (cursor.remaining() > 0) {
    // `pdus_` and `bitmaps_` grow together, and the same index in both belongs to one record. They
    // do not shrink between messages, so `count` and not their size tells which slots are current:
    // after a message of five records, one of two leaves old records in slots 2 to 4.
    if (count == pdus_.size()) {
      pdus_.emplace_back();
      bitmaps_.emplace_back();
    }
    if (auto decoded = GfxPdu::decode_borrowing(cursor, pdus_[count], bitmaps_[count]); !decoded)
      return std::unexpected(
          pdu::pdu_decode_err("tessel_egfx::client::GraphicsPipelineClient::process", std::move(decoded.error())));
    ++count;
  }

  // A message that failed while being applied returned with its replies still in this list;
  // clearing it here keeps them out of the next answer.
  replies_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto applied = apply(pdus_[i], bitmaps_[i], replies_); !applied) {
      // Surfaces created by the records before the failing one still exist, so they are warmed on
      // this way out too.
      compositor_.warm_new_surfaces();
      return std::unexpected(std::move(applied.error()));
    }
  }
  // Done once after the whole batch, so surfaces created by several records of one message are
  // handled together.
  compositor_.warm_new_surfaces();
  // Every frame is acknowledged: the acknowledgement's box is kept for the next one.
  for (GfxPdu& reply : replies_) replies.push_back(dvc::make_recycled_dvc_message(std::move(reply)));
  return {};
}

// Tells the handler and nothing more: surfaces, decoders and counters keep their state.
void GraphicsPipelineClient::close(std::uint32_t) { handler_->on_channel_closed(); }

void GraphicsPipelineClient::drain_output(std::vector<OutputUpdate>& updates) { compositor_.take_output(updates); }

// Applies one record that is already decoded. Here the bitmap comes from the record's own
// `bitmap_data`, while `process_into` passes a view into the message, and the replies are returned
// as records, not wrapped as channel messages.
pdu::PduResult<std::vector<GfxPdu>> GraphicsPipelineClient::handle_pdu(const GfxPdu& pdu) {
  std::vector<GfxPdu> replies;
  const auto* bitmap = std::get_if<WireToSurface1Pdu>(&pdu.value);
  auto applied = apply(pdu, bitmap ? core::Bytes(bitmap->bitmap_data) : core::Bytes(), replies);
  compositor_.warm_new_surfaces();
  if (!applied) return std::unexpected(std::move(applied.error()));
  return replies;
}

// `bitmap` matters for WireToSurface1 alone. `result` starts as success and is changed by the
// graphics reset and the two WireToSurface arms; the other records cannot fail. The visitor has no
// generic arm, so a record type added to the variant does not compile until it gets one here.
pdu::PduResult<void> GraphicsPipelineClient::apply(const GfxPdu& whole, core::Bytes bitmap,
                                                   std::vector<GfxPdu>& replies) {
  GraphicsPipelineHandler& h = *handler_;
  pdu::PduResult<void> result;
  std::visit(Overloaded{
                 [&](const CapabilitiesConfirmPdu& p) { handle_capabilities_confirm(p); },
                 [&](const ResetGraphicsPdu& p) { result = handle_reset_graphics(p); },
                 [&](const CreateSurfacePdu& p) { handle_create_surface(p); },
                 [&](const DeleteSurfacePdu& p) { handle_delete_surface(p); },
                 [&](const MapSurfaceToOutputPdu& p) { handle_map_surface(p); },
                 [&](const MapSurfaceToScaledOutputPdu& p) { handle_map_surface_to_scaled_output(p); },
                 [&](const MapSurfaceToWindowPdu& p) {
                   logger().trace("MapSurfaceToWindow (surface_id={}, window_id={})", p.surface_id, p.window_id);
                   // Window mappings are left to the handler: neither the compositor nor the
                   // `mapped` flag of the surface changes.
                   h.on_map_surface_to_window(p);
                 },
                 [&](const MapSurfaceToScaledWindowPdu& p) {
                   logger().trace("MapSurfaceToScaledWindow (surface_id={})", p.surface_id);
                   h.on_map_surface_to_scaled_window(p);
                 },
                 [&](const StartFramePdu& p) {
                   // Stops at the largest value, because one more step would wrap to 0 and the
                   // next acknowledgement would report an empty queue.
                   if (frames_in_flight_ != 0xFFFFFFFF) ++frames_in_flight_;
                   progressive_decoder_.begin_frame();
                   logger().trace("StartFrame (frame_id={})", p.frame_id);
                 },
                 [&](const EndFramePdu& p) { replies.push_back(handle_end_frame(p)); },
                 [&](const SolidFillPdu& p) {
                   logger().trace("SolidFill (surface_id={})", p.surface_id);
                   // The compositor goes first here and in the arms below, so a handler that
                   // reacts to the call finds the drawing or cache change already made.
                   compositor_.solid_fill(p.surface_id, p.fill_pixel, p.rectangles);
                   h.on_solid_fill(p);
                 },
                 [&](const SurfaceToSurfacePdu& p) {
                   logger().trace("SurfaceToSurface (src={}, dst={})", p.source_surface_id, p.destination_surface_id);
                   compositor_.surface_to_surface(p.source_surface_id, p.destination_surface_id, p.source_rectangle,
                                                  p.destination_points);
                   h.on_surface_to_surface(p);
                 },
                 [&](const SurfaceToCachePdu& p) {
                   logger().trace("SurfaceToCache (surface_id={}, cache_slot={})", p.surface_id, p.cache_slot);
                   compositor_.surface_to_cache(p.surface_id, p.cache_slot, p.source_rectangle);
                   h.on_surface_to_cache(p);
                 },
                 [&](const CacheToSurfacePdu& p) {
                   logger().trace("CacheToSurface (cache_slot={}, surface_id={})", p.cache_slot, p.surface_id);
                   compositor_.cache_to_surface(p.cache_slot, p.surface_id, p.destination_points);
                   h.on_cache_to_surface(p);
                 },
                 [&](const EvictCacheEntryPdu& p) {
                   logger().trace("EvictCacheEntry (cache_slot={})", p.cache_slot);
                   compositor_.evict_cache_entry(p.cache_slot);
                   h.on_evict_cache_entry(p);
                 },
                 [&](const DeleteEncodingContextPdu& p) {
                   logger().trace("DeleteEncodingContext (surface_id={}, codec_context_id={})", p.surface_id,
                                  p.codec_context_id);
                   // The decoder drops its context before the handler is told, and does so whether
                   // or not the surface is known.
                   progressive_decoder_.delete_context(p.surface_id, p.codec_context_id);
                   h.on_delete_encoding_context(p);
                 },
                 [&](const CacheImportReplyPdu& p) {
                   logger().trace("CacheImportReply");
                   h.on_cache_import_reply(p);
                 },
                 [&](const WireToSurface1Pdu& p) { result = handle_wire_to_surface1(whole, p, bitmap); },
                 [&](const WireToSurface2Pdu& p) { result = handle_wire_to_surface2(p); },
                 // Only a client sends these.
                 [&](const FrameAcknowledgePdu&) { h.on_unhandled_pdu(whole); },
                 [&](const CacheImportOfferPdu&) { h.on_unhandled_pdu(whole); },
                 [&](const CapabilitiesAdvertisePdu&) { h.on_unhandled_pdu(whole); },
                 [&](const QoeFrameAcknowledgePdu&) { h.on_unhandled_pdu(whole); },
             },
             whole.value);
  return result;
}

// A set that cannot be parsed, or whose version is unknown, is logged and otherwise ignored: the
// channel goes on, an earlier confirmation stays in force and the handler is not called.
void GraphicsPipelineClient::handle_capabilities_confirm(const CapabilitiesConfirmPdu& pdu) {
  auto parsed = pdu.capability_set.parsed();
  if (!parsed) {
    logger().warn("Failed to parse server's EGFX capabilities confirmation (error={})", parsed.error().to_string());
    return;
  }
  // Parsing succeeded but yielded no set, which is how an unknown version shows up.
  if (!*parsed) {
    logger().warn("Server confirmed an unknown EGFX capability version; proceeding with defaults (version={:#x})",
                  pdu.capability_set.version);
    return;
  }
  // The flags are read before the next line moves the set away.
  const auto [avc420, avc444] = avc_flags(**parsed);
  confirmed_capabilities_ = std::move(**parsed);
  logger().debug("EGFX capabilities confirmed (avc420={}, avc444={})", avc420, avc444);
  // The server takes a while to encode its first picture after this: the decoder gets ready for
  // the size the session asked for meanwhile.
  if (avc420 && h264_decoder_ && expected_output_)
    h264_decoder_->prepare(expected_output_->first, expected_output_->second);
  handler_->on_capabilities_confirmed(*confirmed_capabilities_);
}

// Drops the surfaces and resets the compositor even for a size it refuses. A refused reset is
// reported through `on_reset_graphics_refused` and an error, and the server's earlier surfaces are
// gone by then, so later records naming them count as unknown.
pdu::PduResult<void> GraphicsPipelineClient::handle_reset_graphics(const ResetGraphicsPdu& pdu) {
  // Zero sides are refused. The area is computed in 64 bits, since in 32 bits 65536 × 65536 would
  // come out as 0 and pass.
  const bool accepted = pdu.width >= 1 && pdu.height >= 1 && pdu.width <= kMaxResetSide &&
                        pdu.height <= kMaxResetSide &&
                        std::uint64_t{pdu.width} * std::uint64_t{pdu.height} <= kMaxResetPixels;
  surfaces_.clear();
  compositor_.reset(pdu.width, pdu.height);
  pending_graphics_reset_.reset();
  // The casts keep the value only while `kMaxResetSide` fits in 16 bits. After a refused reset no
  // size is pending.
  if (accepted)
    pending_graphics_reset_ = std::pair{static_cast<std::uint16_t>(pdu.width), static_cast<std::uint16_t>(pdu.height)};
  // Frames begun before the reset no longer count as waiting. If the end of one still arrives,
  // `handle_end_frame` leaves the counter at 0. `total_frames_decoded_` runs on across resets.
  frames_in_flight_ = 0;
  if (h264_decoder_) h264_decoder_->reset();
  if (!accepted) {
    handler_->on_reset_graphics_refused(pdu.width, pdu.height);
    return std::unexpected(pdu::pdu_other_err("tessel_egfx::client::GraphicsPipelineClient::handle_reset_graphics",
                                              "reset graphics output dimensions exceed compositor limits"));
  }
  logger().debug("Graphics reset (width={}, height={})", pdu.width, pdu.height);
  // AVC pictures of the output's size are likely to follow: the decoder gets ready for them while
  // the server encodes the first (a decoder already made for that size and not yet used is kept).
  if (h264_decoder_ && confirmed_capabilities_ && avc_flags(*confirmed_capabilities_).first) {
    h264_decoder_->prepare(pdu.width, pdu.height);
    // The first picture is converted into this buffer: its pages come in with the new surfaces'.
    // Only up to the pictures the decoder is warmed for; a larger one's buffer comes with it.
    const std::uint64_t pixels = std::uint64_t{pdu.width} * pdu.height;
    // The bound is 9,437,184 pixels. A 3840 × 2160 output has 8,294,400 and gets a buffer of
    // 33,177,600 bytes here; 5120 × 2880 has 14,745,600 and waits for its first picture.
    if (pixels <= kPreparedPictureMaxPixels) {
      try {
        core::reserve_in_large_pages(h264_frame_.data, pixels * 4);
        // Reserving does not change the buffer's size, which may still be 0, so the range to warm
        // is measured by capacity.
        compositor_.warm_with_new_surfaces({h264_frame_.data.data(), h264_frame_.data.capacity()});
      } catch (const std::bad_alloc&) {
        // Made at the first picture instead.
      }
    }
  }
  handler_->on_reset_graphics(pdu.width, pdu.height);
  return {};
}

// A surface with a zero side is not recorded, so later records for its id are treated as naming an
// unknown surface, unless an older surface still holds that id.
void GraphicsPipelineClient::handle_create_surface(const CreateSurfacePdu& pdu) {
  if (pdu.width == 0 || pdu.height == 0) {
    logger().warn("Ignoring CreateSurface with zero dimensions (surface_id={}, width={}, height={})", pdu.surface_id,
                  pdu.width, pdu.height);
    return;
  }
  logger().debug("Surface created (surface_id={}, width={}, height={}, pixel_format={:#x})", pdu.surface_id, pdu.width,
                 pdu.height, static_cast<unsigned>(pdu.pixel_format));
  compositor_.create_surface(pdu.surface_id, pdu.width, pdu.height);
  const SurfaceInfo info{0, 0, pdu.surface_id, pdu.width, pdu.height, pdu.pixel_format, false};
  handler_->on_surface_created(info);
  // A repeated id replaces the old entry, so its origin goes back to 0, 0 and it counts as
  // unmapped until the next mapping record.
  surfaces_.insert_or_assign(pdu.surface_id, info);
}

// The progressive decoder is told before the lookup, so its state for the id goes even when
// `surfaces_` has no such entry, as after a reset, which empties `surfaces_` but leaves that
// decoder alone.
void GraphicsPipelineClient::handle_delete_surface(const DeleteSurfacePdu& pdu) {
  progressive_decoder_.delete_surface(pdu.surface_id);
  if (surfaces_.erase(pdu.surface_id) == 0) {
    logger().warn("DeleteSurface for unknown surface (surface_id={})", pdu.surface_id);
    return;
  }
  compositor_.delete_surface(pdu.surface_id);
  logger().debug("Surface deleted (surface_id={})", pdu.surface_id);
  handler_->on_surface_deleted(pdu.surface_id);
}

// Maps a surface at its own size, which is the scaled mapping with a target equal to the source.
void GraphicsPipelineClient::handle_map_surface(const MapSurfaceToOutputPdu& pdu) {
  const auto it = surfaces_.find(pdu.surface_id);
  if (it == surfaces_.end()) {
    logger().warn("MapSurfaceToOutput for unknown surface (surface_id={})", pdu.surface_id);
    return;
  }
  it->second.origin_x = pdu.origin_x;
  it->second.origin_y = pdu.origin_y;
  it->second.mapped = true;
  // The size is taken from the compositor's surface. If the compositor has none for this id, the
  // entry in `surfaces_` is still updated and the handler is still told.
  if (const Surface* s = compositor_.surface(pdu.surface_id))
    compositor_.map_surface(pdu.surface_id, OutputMapping{pdu.origin_x, pdu.origin_y, s->width, s->height});
  logger().debug("Surface mapped to output (surface_id={}, origin_x={}, origin_y={})", pdu.surface_id, pdu.origin_x,
                 pdu.origin_y);
  handler_->on_surface_mapped(pdu.surface_id, pdu.origin_x, pdu.origin_y);
}

// Places a surface on an output area of another size: an 800 × 600 surface with target 1600 × 1200
// covers twice its width and height. A known surface causes two handler calls, `on_surface_mapped`
// and then the record itself; an unknown one causes just the second.
void GraphicsPipelineClient::handle_map_surface_to_scaled_output(const MapSurfaceToScaledOutputPdu& pdu) {
  logger().trace("MapSurfaceToScaledOutput (surface_id={})", pdu.surface_id);
  const auto it = surfaces_.find(pdu.surface_id);
  if (it == surfaces_.end()) {
    logger().warn("MapSurfaceToScaledOutput for unknown surface (surface_id={})", pdu.surface_id);
  } else {
    it->second.origin_x = pdu.origin_x;
    it->second.origin_y = pdu.origin_y;
    it->second.mapped = true;
    if (compositor_.surface(pdu.surface_id))
      compositor_.map_surface(pdu.surface_id,
                              OutputMapping{pdu.origin_x, pdu.origin_y, pdu.target_width, pdu.target_height});
    logger().debug(
        "Surface mapped to scaled output (surface_id={}, origin_x={}, origin_y={}, target_width={}, target_height={})",
        pdu.surface_id, pdu.origin_x, pdu.origin_y, pdu.target_width, pdu.target_height);
    handler_->on_surface_mapped(pdu.surface_id, pdu.origin_x, pdu.origin_y);
  }
  handler_->on_map_surface_to_scaled_output(pdu);
}

// Closes the frame in the decoder and the compositor before the handler hears of it, then builds
// the acknowledgement. The total counts EndFrame records, including frames in which a picture was
// skipped.
GfxPdu GraphicsPipelineClient::handle_end_frame(const EndFramePdu& pdu) {
  ++total_frames_decoded_;
  // Lowered before the acknowledgement is built, so the reported depth leaves out the frame just
  // ended: after two starts and one end it is 1. An end without a start stays at 0 and does not
  // wrap.
  if (frames_in_flight_ > 0) --frames_in_flight_;
  progressive_decoder_.end_frame();
  compositor_.end_frame();
  handler_->on_frame_end(pdu.frame_id);
  FrameAcknowledgePdu ack{QueueDepth::from_u32(frames_in_flight_), pdu.frame_id, total_frames_decoded_};
  logger().trace("Sending FrameAcknowledge (frame_id={})", pdu.frame_id);
  return GfxPdu{ack};
}

// Common last step for pixels that were decoded into a buffer: draw, then tell the handler. The
// pixels usually lie in a buffer that the next bitmap overwrites, so a handler that needs them
// after the call has to copy them.
void GraphicsPipelineClient::emit(std::uint16_t surface_id, const Rectangle& rect, Codec1Type codec,
                                  std::span<const std::uint8_t> pixels, std::size_t stride) {
  compositor_.apply_bitmap(surface_id, rect, pixels, stride);
  handler_->on_bitmap_decoded(DecodedBitmap{pixels, rect.left, rect.top, rect.right, rect.bottom, codec, surface_id,
                                            static_cast<std::uint16_t>(rect.right - rect.left),
                                            static_cast<std::uint16_t>(rect.bottom - rect.top), stride});
}

// The record as a handler should see it: with its bitmap data.
const GfxPdu& GraphicsPipelineClient::with_bitmap(const GfxPdu& whole, core::Bytes bitmap) {
  // `process_into` keeps the bitmap beside the record, so the data is copied in before a handler
  // sees the record. One that already has its data, as from `handle_pdu`, or that has none to add,
  // is returned as it is. The copy sits in `forwarded_` and lasts until the next one is made.
  const auto* record = std::get_if<WireToSurface1Pdu>(&whole.value);
  if (record == nullptr || !record->bitmap_data.empty() || bitmap.empty()) return whole;
  forwarded_ = whole;
  std::get<WireToSurface1Pdu>(forwarded_.value).bitmap_data.assign(bitmap.begin(), bitmap.end());
  return forwarded_;
}

// Checks the target and decodes by codec. An error returned here ends the whole message, so the
// records after this one are not applied; codecs that are merely forwarded return success.
pdu::PduResult<void> GraphicsPipelineClient::handle_wire_to_surface1(const GfxPdu& whole, const WireToSurface1Pdu& pdu,
                                                                     core::Bytes bitmap) {
  static constexpr const char* ctx = "tessel_egfx::client::GraphicsPipelineClient::handle_wire_to_surface1";
  const auto it = surfaces_.find(pdu.surface_id);
  if (it == surfaces_.end()) return std::unexpected(pdu::pdu_other_err(ctx, "unknown surface in WireToSurface1"));
  const SurfaceInfo& surface = it->second;
  const Rectangle& r = pdu.destination_rectangle;
  // Must come before the subtractions below, which are cut to 16 bits: 10 - 20 would become a
  // width of 65526. Equal edges pass and give a width or height of 0.
  if (r.left > r.right || r.top > r.bottom) {
    logger().warn("invalid destination rectangle ordering (left={}, top={}, right={}, bottom={})", r.left, r.top,
                  r.right, r.bottom);
    return std::unexpected(pdu::pdu_other_err(ctx, "invalid destination rectangle ordering"));
  }
  // Overhang is logged and not refused. What is known about the bounds is taken from `surfaces_`.
  if (r.right > surface.width || r.bottom > surface.height)
    logger().warn(
        "WireToSurface1 destination rectangle exceeds surface bounds (surface_id={}, rect_right={}, rect_bottom={}, "
        "surface_width={}, surface_height={})",
        pdu.surface_id, r.right, r.bottom, surface.width, surface.height);
  const std::uint16_t width = r.right - r.left;
  const std::uint16_t height = r.bottom - r.top;

  switch (pdu.codec_id) {
    case Codec1Type::Uncompressed: {
      // The pixel count follows the data, not the rectangle, and leftover bytes are dropped: 10
      // bytes make 2 pixels.
      const std::size_t n = bitmap.size() / 4;
      pixels_.resize(n * 4);
      const std::uint8_t* in = bitmap.data();
      std::uint8_t* out = pixels_.data();
      for (std::size_t i = 0; i < n; ++i) {
        // Swaps the first and third byte and makes the pixel opaque: 10 20 30 00 becomes 30 20 10
        // FF.
        out[4 * i] = in[4 * i + 2];
        out[4 * i + 1] = in[4 * i + 1];
        out[4 * i + 2] = in[4 * i];
        out[4 * i + 3] = 0xFF;
      }
      emit(pdu.surface_id, r, Codec1Type::Uncompressed, pixels_);
      return {};
    }
    case Codec1Type::Planar: {
      // The planes are written straight into four-byte pixels, rows in the stream's order.
      auto picture = planar_decoder_.decode_planes(bitmap, width, height);
      if (!picture)
        return std::unexpected(pdu::PduError("Planar decode", {pdu::PduErrorKind::Other{"Planar decode"}})
                                   .with_source(std::move(picture.error())));
      // Widening `width` first keeps the product out of `int`, which 50000 × 50000 would overflow.
      pixels_.resize(std::size_t{width} * height * 4);
      graphics::write_planar_rows(
          *picture, graphics::PixelRows{pixels_.data(), std::ptrdiff_t{width} * 4, graphics::PixelFormat::RgbA32},
          width);
      emit(pdu.surface_id, r, Codec1Type::Planar, pixels_);
      return {};
    }
    case Codec1Type::ClearCodec: {
      // Decoded straight into the surfaces' red, green, blue, alpha order, and into the surface
      // itself when the rectangle lies on it.
      if (!clearcodec_decoder_) {
        // Made at the first ClearCodec bitmap and then kept, also across a graphics reset, because
        // later bitmaps of this codec can refer to glyphs and bars cached from earlier ones.
        clearcodec_decoder_ =
            std::make_unique<graphics::clearcodec::ClearCodecDecoder>(graphics::clearcodec::PixelOrder::Rgba);
      }
      auto failed = [](core::DecodeError error) {
        return std::unexpected(pdu::PduError("ClearCodec decode", {pdu::PduErrorKind::Other{"ClearCodec decode"}})
                                   .with_source(std::move(error)));
      };
      if (const std::optional<DrawTarget> target = compositor_.draw_target(pdu.surface_id, r)) {
        auto done = clearcodec_decoder_->decode_to(bitmap, width, height, target->first, target->stride);
        // A stream that fails part way has drawn part of the rectangle: the output shows what the
        // surface holds.
        compositor_.mark_drawn(pdu.surface_id, r);
        if (!done) return failed(std::move(done.error()));
        // The span ends with the last pixel of the last row, not with a full stride, so it does
        // not reach past the rectangle: 10 × 3 pixels at a stride of 400 give 2 × 400 + 40 = 840
        // bytes.
        handler_->on_bitmap_decoded(DecodedBitmap{
            std::span<const std::uint8_t>(target->first, (height - 1) * target->stride + std::size_t{width} * 4),
            r.left, r.top, r.right, r.bottom, Codec1Type::ClearCodec, pdu.surface_id, width, height, target->stride});
        return {};
      }
      // On this path a failure leaves the surface as it was, since the pixels reach it through
      // `emit` alone.
      if (auto done = clearcodec_decoder_->decode_into(bitmap, width, height, pixels_); !done)
        return failed(std::move(done.error()));
      emit(pdu.surface_id, r, Codec1Type::ClearCodec, pixels_);
      return {};
    }
    case Codec1Type::Avc420:
      return decode_avc420(pdu, bitmap, r);
    case Codec1Type::Avc444:
    case Codec1Type::Avc444v2:
      // Nothing is drawn and success is returned, so the rest of the message is still applied.
      logger().debug("AVC444 codec not yet implemented, forwarding to handler");
      handler_->on_unhandled_pdu(with_bitmap(whole, bitmap));
      return {};
    case Codec1Type::RemoteFx:
    case Codec1Type::Alpha:
      logger().trace("Forwarding unsupported codec to handler (codec_id={})",
                     pdu.codec_id == Codec1Type::RemoteFx ? "RemoteFx" : "Alpha");
      handler_->on_unhandled_pdu(with_bitmap(whole, bitmap));
      return {};
  }
  // Reached when `codec_id` matches none of the cases; the record is passed over without an error.
  return {};
}

// Three kinds of trouble end differently. A stream that does not parse is an error even without a
// decoder, a failed H.264 decode is logged and skipped, and a picture too small for the rectangle
// is an error.
pdu::PduResult<void> GraphicsPipelineClient::decode_avc420(const WireToSurface1Pdu& pdu, core::Bytes bitmap,
                                                           const Rectangle& dest) {
  static constexpr const char* ctx = "tessel_egfx::client::GraphicsPipelineClient::decode_avc420";
  core::ReadCursor cursor(bitmap);
  Avc420BitmapStream& stream = avc_stream_;
  if (auto decoded = Avc420BitmapStream::decode_into(cursor, stream); !decoded)
    return std::unexpected(pdu::pdu_decode_err(ctx, std::move(decoded.error())));
  if (!h264_decoder_) {
    logger().debug("No H.264 decoder configured, skipping AVC420 frame");
    return {};
  }
  const std::size_t dw = dest.right - dest.left;
  const std::size_t dh = dest.bottom - dest.top;
  // A picture larger than the rectangle that reaches the rectangle's far corner holds the whole
  // surface: the rectangle is cut from its own position. Otherwise from the top left. The decoder
  // converts only that part, so the pixels are copied once more, into the surface. (The chooser
  // holds one reference, which std::function keeps without allocating.)
  DecodedFrame& frame = h264_frame_;
  auto decoded = h264_decoder_->decode_part_into(
      stream.data,
      [&dest](std::uint32_t fw, std::uint32_t fh) -> std::optional<PicturePart> {
        const std::uint32_t dw = dest.right - dest.left;
        const std::uint32_t dh = dest.bottom - dest.top;
        if (fw < dw || fh < dh) return std::nullopt;
        // Take a rectangle from 100, 50 to 300, 250. A 1920 × 1088 picture reaches its far corner,
        // so the part starts at 100, 50. A 208 × 208 picture does not, so the part starts at 0, 0
        // and the extra 8 columns and rows are left out.
        const bool covers_surface = fw >= dest.right && fh >= dest.bottom && (fw > dw || fh > dh);
        return PicturePart{covers_surface ? dest.left : 0u, covers_surface ? dest.top : 0u, dw, dh};
      },
      frame);
  if (!decoded) {
    // Counts failures over the client's lifetime: neither a good picture nor a reset sets it back.
    ++h264_failures_;
    logger().warn("H.264 decode failed, skipping frame (error={}, failures={})", decoded.error().to_string(),
                  h264_failures_);
    return {};
  }
  if (frame.width < dw || frame.height < dh) {
    logger().warn(
        "decoded frame smaller than destination rectangle (frame_width={}, frame_height={}, dest_width={}, "
        "dest_height={})",
        frame.width, frame.height, dw, dh);
    return std::unexpected(pdu::pdu_other_err(ctx, "decoded frame smaller than destination rectangle"));
  }
  // `first` must not be asked for more than the span holds, so a short buffer gives a short crop.
  // The loop below copes with that by testing each region's start.
  const std::span<const std::uint8_t> crop =
      std::span<const std::uint8_t>(frame.data).first(std::min(frame.data.size(), dw * dh * 4));

  std::vector<Rectangle>& regions = regions_;
  regions.clear();
  for (const Rectangle& region : stream.rectangles) {
    // Cuts the region to the destination. With a destination from 100 to 300, a region from 250 to
    // 400 becomes 250 to 300, and one from 300 to 400 becomes empty and is dropped.
    const Rectangle cut{std::max(region.left, dest.left), std::max(region.top, dest.top),
                        std::min(region.right, dest.right), std::min(region.bottom, dest.bottom)};
    if (cut.left < cut.right && cut.top < cut.bottom) regions.push_back(cut);
  }
  // A stream that names no regions updates the whole rectangle. If it named some and none was left
  // after cutting, the list stays empty and nothing is drawn.
  if (stream.rectangles.empty()) regions.push_back(dest);

  // Each region is drawn straight from the crop, whose rows are the rectangle's width.
  for (const Rectangle& region : regions) {
    // Regions are in surface coordinates and the crop starts at the destination's corner. For a
    // destination at 100, 50 that is 200 wide, a region at 110, 52 starts at 2 × 800 + 10 × 4 =
    // 1640.
    const std::size_t from = (std::size_t{region.top} - dest.top) * dw * 4 + (std::size_t{region.left} - dest.left) * 4;
    if (from > crop.size()) continue;
    compositor_.apply_bitmap(pdu.surface_id, region, crop.subspan(from), dw * 4);
  }
  // The handler gets the whole crop in one call, whichever regions were drawn.
  handler_->on_bitmap_decoded(DecodedBitmap{crop, dest.left, dest.top, dest.right, dest.bottom, Codec1Type::Avc420,
                                            pdu.surface_id, static_cast<std::uint16_t>(dw),
                                            static_cast<std::uint16_t>(dh)});
  return {};
}

// The handler receives the record before the surface is looked up, so it also sees records that
// then fail because the surface is unknown.
pdu::PduResult<void> GraphicsPipelineClient::handle_wire_to_surface2(const WireToSurface2Pdu& pdu) {
  logger().trace("WireToSurface2 (progressive codec)");
  handler_->on_wire_to_surface2(pdu);
  const auto it = surfaces_.find(pdu.surface_id);
  if (it == surfaces_.end())
    return std::unexpected(pdu::pdu_other_err("tessel_egfx::client::GraphicsPipelineClient::handle_wire_to_surface2",
                                              "unknown surface in WireToSurface2"));
  const std::uint16_t sw = it->second.width;
  const std::uint16_t sh = it->second.height;
  // The decoder draws each tile on the surface from the thread that decoded it; the client then
  // records what was drawn. Without the surface, the tiles are applied from the decoder's buffers.
  const std::optional<DrawTarget> target = compositor_.draw_target(pdu.surface_id, Rectangle{0, 0, sw, sh});
  std::optional<graphics::progressive::DrawSurface> surface;
  if (target) surface = graphics::progressive::DrawSurface{target->first, target->stride};
  // The surface's size and target are passed on each call, while the decoder keeps its own state
  // under the surface and context ids; `delete_context` and `delete_surface` remove it.
  auto tiles =
      progressive_decoder_.decode_bitmap(pdu.surface_id, pdu.codec_context_id, sw, sh, pdu.bitmap_data, surface);
  if (!tiles) {
    logger().warn("rfx progressive decode failed, skipping update (error={})", tiles.error().to_string());
    // Success, so that the remaining records of the message, such as an EndFrame that has to be
    // acknowledged, are still applied.
    return {};
  }
  for (const graphics::progressive::DecodedTile& tile : *tiles) {
    const std::size_t tx = std::size_t{tile.x_idx} * 64;
    const std::size_t ty = std::size_t{tile.y_idx} * 64;
    // Skips tiles that start beyond the surface. At a width of 1000, column 15 starts at 960 and
    // is used in part, while column 16 starts at 1024 and is passed over.
    if (tx >= sw || ty >= sh) continue;
    for (const Rectangle& u : tile.update_rects) {
      const auto width = static_cast<std::uint16_t>(u.right - u.left);
      const auto height = static_cast<std::uint16_t>(u.bottom - u.top);
      if (target) {
        // The decoder has already put these pixels on the surface, so the area is just recorded as
        // changed; drawing it again would be wasted work.
        compositor_.mark_drawn(pdu.surface_id, u);
        const std::uint8_t* first = target->first + std::size_t{u.top} * target->stride + std::size_t{u.left} * 4;
        // Progressive tiles are reported as Uncompressed, here and in the `emit` call below, so a
        // handler cannot tell them apart by codec.
        handler_->on_bitmap_decoded(DecodedBitmap{
            std::span<const std::uint8_t>(first, (height - 1) * target->stride + std::size_t{width} * 4), u.left, u.top,
            u.right, u.bottom, Codec1Type::Uncompressed, pdu.surface_id, width, height, target->stride});
        continue;
      }
      // Rows of the tile's 256 bytes, from the rectangle's first pixel in the tile.
      const std::size_t from = (std::size_t{u.top} - ty) * 256 + (std::size_t{u.left} - tx) * 4;
      if (from >= tile.pixels.size()) continue;
      emit(pdu.surface_id, u, Codec1Type::Uncompressed, std::span<const std::uint8_t>(tile.pixels).subspan(from), 256);
    }
  }
  return {};
}

}  // namespace tessel::egfx
