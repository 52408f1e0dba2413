// Server addresses from .rdp files and options: any text parses or fails cleanly, and a parsed
// address written back reads as the same address. A host name holding a colon is left out of the
// second check: its text form can read back as an IPv6 address ("9:" with port 0 is "9::0").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/cfg/target_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto addr = tessel::cfg::TargetAddr::from_str(text);
  if (!addr) return 0;
  if (const auto* name = addr->host.as_name(); name && name->find(':') != std::string::npos) return 0;
  const auto again = tessel::cfg::TargetAddr::from_str(addr->to_string());
  if (!again || *again != *addr) std::abort();
  return 0;
}
