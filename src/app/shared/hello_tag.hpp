// The tag a broker signs in front of the client's nonce when it answers a hello. It is never
// sent; both sides know it. Kept free of Qt so that the test broker signs with the same bytes.
#pragma once

#include <string_view>

namespace orvex::app {

inline constexpr std::string_view kHelloTag = "orvex-hello-proof";
static_assert(kHelloTag.size() == 17);

}  // namespace orvex::app
