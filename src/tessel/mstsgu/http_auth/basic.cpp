/*
 * Builds the Basic header value by joining both texts at a colon, encoding them straight into the
 * result behind the prefix, and wiping the joined plaintext afterwards.
 */
#include "tessel/mstsgu/http_auth/basic.hpp"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace tessel::mstsgu {

auth::SecretString basic_authorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);

  std::string out = "Basic ";
  const std::size_t prefix = out.size();
  // Four characters per started group of three bytes, and the terminating zero EVP writes.
  out.resize(prefix + 4 * ((plain.size() + 2) / 3) + 1);
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned count leaves out the terminating zero, so this cuts it off: "user:" is 5 bytes,
  // giving 6 + 8 + 1 = 15, then 14.
  out.resize(prefix + static_cast<std::size_t>(written));
  auth::wipe(plain);
  return auth::SecretString(std::move(out));
}

}  // namespace tessel::mstsgu
