// HTTP Basic credentials, for a proxy's Proxy-Authorization and a gateway's Authorization header.
#pragma once

#include <string_view>

#include "tessel/auth/secret.hpp"

namespace tessel::mstsgu {

// "Basic " followed by the standard base64 (with padding) of `user`, ':' and `password`, the texts
// taken as their UTF-8 bytes without escaping. The value is a secret: it is wiped when it goes.
auth::SecretString basic_authorization(std::string_view user, std::string_view password);

}  // namespace tessel::mstsgu
