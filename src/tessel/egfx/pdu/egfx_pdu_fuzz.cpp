// RDPGFX PDUs one after another, as the pipeline reads a decompressed message; each decoded PDU is
// re-encoded and the drawing commands are applied to a compositor.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "tessel/core/encode.hpp"
#include "tessel/core/overloaded.hpp"
#include "tessel/egfx/compositor.hpp"
#include "tessel/egfx/pdu/cmd.hpp"

namespace {

using namespace tessel::egfx;

// Dispatches on the PDU type held in the variant; the generic lambda at the end accepts the types
// without a handler here and does nothing.
void apply(Compositor& c, const GfxPdu& pdu) {
  std::visit(
      tessel::core::Overloaded{
          [&](const ResetGraphicsPdu& p) { c.reset(p.width, p.height); },
          [&](const CreateSurfacePdu& p) {
            // Large surfaces only cost time here; the budget is tested elsewhere.
            if (std::size_t{p.width} * p.height <= (1u << 20)) c.create_surface(p.surface_id, p.width, p.height);
          },
          [&](const DeleteSurfacePdu& p) { c.delete_surface(p.surface_id); },
          [&](const MapSurfaceToOutputPdu& p) {
            // The mapped size comes from the surface itself, so the surface has to be looked up
            // first, and an unknown id is skipped.
            if (const Surface* s = c.surface(p.surface_id))
              c.map_surface(p.surface_id, {p.origin_x, p.origin_y, s->width, s->height});
          },
          [&](const MapSurfaceToScaledOutputPdu& p) {
            // The remainder keeps each target side within 0 to 4095, so 5000 becomes 904 and 4096
            // becomes 0.
            c.map_surface(p.surface_id, {p.origin_x, p.origin_y, p.target_width % 4096, p.target_height % 4096});
          },
          [&](const SolidFillPdu& p) { c.solid_fill(p.surface_id, p.fill_pixel, p.rectangles); },
          [&](const SurfaceToSurfacePdu& p) {
            c.surface_to_surface(p.source_surface_id, p.destination_surface_id, p.source_rectangle,
                                 p.destination_points);
          },
          [&](const SurfaceToCachePdu& p) { c.surface_to_cache(p.surface_id, p.cache_slot, p.source_rectangle); },
          [&](const CacheToSurfacePdu& p) { c.cache_to_surface(p.cache_slot, p.surface_id, p.destination_points); },
          [&](const EvictCacheEntryPdu& p) { c.evict_cache_entry(p.cache_slot); },
          [&](const WireToSurface1Pdu& p) { c.apply_bitmap(p.surface_id, p.destination_rectangle, p.bitmap_data); },
          [&](const EndFramePdu&) {
            // The frame is ended before its output is taken. Each update must hold four bytes per
            // pixel with right and bottom exclusive: a 10 by 5 rectangle needs exactly 200 bytes.
            c.end_frame();
            for (const OutputUpdate& u : c.take_output())
              if (u.data.size() != std::size_t{4} * (u.right - u.left) * (u.bottom - u.top)) __builtin_trap();
          },
          [&](const auto&) {},
      },
      pdu.value);
}

}  // namespace

// Malformed input logs on every run; the logs would only slow the search.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::core::ReadCursor cursor({data, size});
  // One compositor lives for the whole input, so later PDUs act on surfaces and cache entries left
  // by earlier ones, while the next input starts afresh.
  Compositor compositor;
  while (!cursor.is_empty()) {
    auto pdu = GfxPdu::decode(cursor);
    // The first PDU that fails to decode ends the run; what was applied before it has already been
    // checked.
    if (!pdu) break;
    auto bytes = tessel::core::encode_vec(*pdu);
    // A refused encode is tolerated, but a successful one must produce exactly the length that
    // size() reports.
    if (bytes && bytes->size() != pdu->size()) __builtin_trap();
    apply(compositor, *pdu);
    // Checked after every PDU, so a trap points at the command that pushed the allocation over the
    // budget.
    if (compositor.allocated() > Compositor::kBudget) __builtin_trap();
  }
  return 0;
}
