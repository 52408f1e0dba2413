// The reader of the JSON record a host starts a session with, and what is made from a record that
// reads: the argument vector, the clipboard switch and the drive specification. A record that reads
// has its texts in valid UTF-8, whatever the input held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvex/session_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = orvex::SessionConfig::parse(text);
  if (!config) return 0;
  for (const auto& arg : config->args) {
    if (orvex::utf8_lossy(arg) != arg) std::abort();
  }
  const auto argv = orvex::argument_vector(config->args, "pw");
  if (argv.size() != config->args.size() + 3) std::abort();
  const bool off = orvex::clipboard_turned_off(config->args);
  (void)orvex::drive_specification(*config, off);
  return 0;
}
