// The viewer's readers of outside text: an .rdp file's bytes (UTF-16LE or UTF-8) and a monitor
// list. Decoded text is valid UTF-8; every monitor read has its edges in order.
// Seeds: src/tessel/rdpfile/testdata
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tessel/viewer/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = tessel::viewer::decode_rdp_text(std::span<const std::uint8_t>(data, size));
  if (text) {
    // Decoded text is UTF-8 (a leading letter keeps any mark in it from being read as one).
    std::string again = "x" + *text;
    if (!tessel::viewer::decode_rdp_text(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size())))
      std::abort();
  }
  for (const auto& m : tessel::viewer::parse_monitors(std::string_view(reinterpret_cast<const char*>(data), size)))
    if (m.right < m.left || m.bottom < m.top) std::abort();
  return 0;
}
