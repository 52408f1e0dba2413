// The AVC420 bitmap stream and the start-code conversion of its bitstream.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/egfx/pdu/avc.hpp"

// Malformed input logs on every run; the logs would only slow the search.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::core::ReadCursor cursor({data, size});
  auto stream = tessel::egfx::Avc420BitmapStream::decode(cursor);
  if (!stream) return 0;
  if (stream->rectangles.size() != stream->quant_qual_vals.size()) __builtin_trap();
  static std::vector<std::uint8_t> annex_b;
  tessel::egfx::avc_to_annex_b_into(stream->data, annex_b);
  if (annex_b.size() > stream->data.size()) __builtin_trap();
  return 0;
}
