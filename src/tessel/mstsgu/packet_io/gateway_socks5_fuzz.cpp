// The SOCKS5 client on arbitrary proxy bytes. The first byte chooses the target's form, whether
// credentials are offered and how the driver reads (exactly what the client wants, or pieces of a
// fixed size). The client never wants more than one reply can hold, and once done the leftover is
// exactly the bytes fed beyond the reply.
// Seeds: tests/data/fuzz/gateway_socks5_fuzz
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessel/mstsgu/packet_io/socks5.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const tessel::core::Bytes input(data + 1, size - 1);

  Socks5Target target;
  target.port = 443;
  switch (options % 3) {
    case 0:
      target.host = std::array<std::uint8_t, 4>{127, 0, 0, 1};
      break;
    case 1:
      target.host = std::array<std::uint8_t, 16>{};
      break;
    default:
      target.host = std::string("gateway.example");
  }
  auto client = (options & 0x04) != 0
                    ? Socks5Client::create(std::move(target), "user", tessel::auth::SecretString("password"))
                    : Socks5Client::create(std::move(target), std::nullopt, std::nullopt);
  if (!client) std::abort();

  const bool exact = (options & 0x08) != 0;
  const std::size_t piece = static_cast<std::size_t>(options >> 4) + 1;
  std::size_t fed = 0;
  while (fed < input.size() && !client->done()) {
    (void)client->take_output();
    const std::size_t wanted = client->wanted();
    if (wanted == 0 || wanted > 4 + 1 + 255 + 2) std::abort();
    const std::size_t n = std::min(exact ? wanted : piece, input.size() - fed);
    auto ok = client->feed(input.subspan(fed, n));
    fed += n;
    if (!ok) {
      if (client->wanted() != 0) std::abort();
      return 0;
    }
  }
  if (client->done()) {
    const std::vector<std::uint8_t> leftover = client->take_leftover();
    if (leftover.size() > fed) std::abort();
    if (!std::equal(leftover.begin(), leftover.end(),
                    input.begin() + static_cast<std::ptrdiff_t>(fed - leftover.size()))) {
      std::abort();
    }
    if (exact && !leftover.empty()) std::abort();
  }
  return 0;
}
