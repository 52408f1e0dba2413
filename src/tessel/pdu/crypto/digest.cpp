#include "tessel/pdu/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <memory>

namespace tessel::pdu {
namespace {

// The digests come from a library context of our own with the default provider loaded, so that a
// system configuration that restricts the default context (MD5 is not an approved algorithm) does
// not take the licensing exchange down. The context lives as long as the process.
const EVP_MD* fetch(const char* name) {
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr && OSSL_PROVIDER_load(c, "default") == nullptr) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx != nullptr ? EVP_MD_fetch(ctx, name, nullptr) : nullptr;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<core::Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  bool ok = md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (core::Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N;
  // Only an exhausted heap or a broken OpenSSL installation gets here, as with a failed allocation.
  if (!ok) std::abort();
  return out;
}

}  // namespace

std::array<std::uint8_t, 16> md5(std::initializer_list<core::Bytes> parts) {
  static const EVP_MD* const md = fetch("MD5");
  return digest<16>(md, parts);
}

std::array<std::uint8_t, 20> sha1(std::initializer_list<core::Bytes> parts) {
  static const EVP_MD* const md = fetch("SHA1");
  return digest<20>(md, parts);
}

}  // namespace tessel::pdu
