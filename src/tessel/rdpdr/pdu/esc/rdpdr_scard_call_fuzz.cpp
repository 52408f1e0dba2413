// One smart-card call decoded from arbitrary bytes: the first byte picks the IOCTL code among
// 0x90000..0x9010C (members and the gaps between them), the rest is the call data. A call that
// decodes also gives its debug form.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "tessel/rdpdr/pdu/esc.hpp"
#include "tessel/rdpdr/pdu/esc/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused codes are logged at error level; the search does not need to read them.
  tessel::rdpdr::detail::esc_logger()->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::rdpdr;
  if (size == 0) return 0;
  const auto code = ScardIoCtlCode::try_from(0x90000u + 4u * (data[0] % 68u));
  if (!code) return 0;
  tessel::core::ReadCursor cursor{std::span<const std::uint8_t>(data + 1, size - 1)};
  auto call = ScardCall::decode(*code, cursor);
  if (call) (void)call->debug();
  return 0;
}
