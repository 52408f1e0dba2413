// The .rdp reader over any text: every problem names a line that exists, in line order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/rdpfile/rdpfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessel::propertyset::PropertySet set;
  const auto errors = tessel::rdpfile::load(set, text);
  std::uint64_t lines = 0;
  for (std::size_t at = 0; at < size; ++lines) {
    const auto end = text.find('\n', at);
    at = end == std::string_view::npos ? size : end + 1;
  }
  std::uint64_t previous = 0;
  for (const auto& error : errors) {
    if (error.line <= previous || error.line > lines || error.to_string().empty()) std::abort();
    previous = error.line;
  }
  if (set.size() + errors.size() > lines) std::abort();
  return 0;
}
