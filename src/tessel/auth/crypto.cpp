/*
 * Computes the digests, the MAC, the random bytes and the RC4 keystream that authentication needs.
 * MD5, SHA-256, HMAC-MD5 and the random generator go through OpenSSL with one shared library
 * context, created on first use. MD4 and RC4 work on local state and do not call OpenSSL except to
 * wipe memory. A failing OpenSSL digest or MAC ends the process through `check`, whereas
 * `random_bytes` reports its failure to the caller.
 */
#include "tessel/auth/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessel::auth {
namespace {

// A library context of our own with the default provider, so that a system configuration that
// restricts the default context (MD5 is not an approved algorithm) does not break authentication.
OSSL_LIB_CTX* lib_ctx() {
  // Initialised once, even when several threads come here first, and kept until the process ends,
  // so the pointer may be used without a lock or a matching free.
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr && OSSL_PROVIDER_load(c, "default") == nullptr) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// Only an exhausted heap or a broken OpenSSL installation makes these fail, as with a failed
// allocation.
void check(bool ok) {
  // Unlike assert, this also acts in release builds, so the digest functions can return plain
  // arrays without an error path.
  if (!ok) std::abort();
}

// N must be the exact output size of the named algorithm (16 for MD5, 32 for SHA2-256), because
// EVP_DigestFinal_ex writes that many bytes whatever the size of `out`.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const char* name, std::initializer_list<core::Bytes> parts) {
  static_assert(N <= EVP_MAX_MD_SIZE);
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(lib_ctx(), name, nullptr), &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1;
  // Parts are fed one after another without separators, so {"ab", "c"} and {"abc"} give the same
  // digest. After a failure the remaining OpenSSL calls are skipped.
  for (core::Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N;
  check(ok);
  return out;
}

// MD4 (RFC 1320), used only for the NT hash of the password.
struct Md4 {
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  static std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
  static std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
  static std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

  // Mixes exactly 64 bytes into the state; the caller does the padding.
  void block(const std::uint8_t* p) {
    std::uint32_t x[16];
    // Words are little-endian on every host: bytes 01 02 03 04 become 0x04030201.
    for (int i = 0; i < 16; ++i)
      x[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 | std::uint32_t{p[4 * i + 2]} << 16 |
             std::uint32_t{p[4 * i + 3]} << 24;
    std::uint32_t aa = a, bb = b, cc = c, dd = d;
    static constexpr int r1[4] = {3, 7, 11, 19};
    // The four registers are rotated after each step instead of writing out the steps with
    // changing register names. Four steps update each register once, and after 16 steps the names
    // are back in their starting places for the next round.
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = aa + f(bb, cc, dd) + x[i];
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, r1[i % 4]);
    }
    static constexpr int r2[4] = {3, 5, 9, 13};
    static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = aa + g(bb, cc, dd) + x[order2[i]] + 0x5a827999;
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, r2[i % 4]);
    }
    static constexpr int r3[4] = {3, 9, 11, 15};
    // The word order is the step number with its four bits reversed: step 1 (0001) takes word 8
    // (1000).
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = aa + h(bb, cc, dd) + x[order3[i]] + 0x6ed9eba1;
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, r3[i % 4]);
    }
    // Adding to the old state chains the blocks, so they must be passed in message order.
    a += aa, b += bb, c += cc, d += dd;
    // The words are a copy of the input, which may be a password; a plain memset before the end of
    // their life could be optimised away.
    OPENSSL_cleanse(x, sizeof x);
  }
};

}  // namespace

Digest16 md4(core::Bytes data) {
  Md4 state;
  // Whole blocks are hashed in place: 80 bytes give 64 here and leave a rest of 16 for the tail.
  std::size_t full = data.size() / 64 * 64;
  for (std::size_t off = 0; off < full; off += 64) state.block(data.data() + off);

  // The tail, the 0x80 marker and the bit length fill one or two final blocks.
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - full;
  // An empty input may have a null data pointer, which memcpy must not get even for zero bytes.
  if (rest != 0) std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // The marker and the eight length bytes need nine free bytes. A rest of 55 still fits one block;
  // 56 or more takes a second.
  std::size_t tail_len = rest < 56 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The length is in bits and little-endian: 80 bytes are 640 bits, 0x280, stored as 80 02 and six
  // zeros.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  state.block(tail);
  if (tail_len == 128) state.block(tail + 64);
  OPENSSL_cleanse(tail, sizeof tail);

  Digest16 out{};
  const std::uint32_t words[4] = {state.a, state.b, state.c, state.d};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  OPENSSL_cleanse(&state, sizeof state);
  return out;
}

Digest16 md5(std::initializer_list<core::Bytes> parts) { return digest<16>("MD5", parts); }

Digest32 sha256(std::initializer_list<core::Bytes> parts) { return digest<32>("SHA2-256", parts); }

Digest16 hmac_md5(core::Bytes key, std::initializer_list<core::Bytes> parts) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(lib_ctx(), "HMAC", nullptr), &EVP_MAC_free);
  check(mac != nullptr);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  char digest_name[] = "MD5";
  // Length 0 lets OpenSSL measure the string itself. The name is a local array because the
  // parameter takes a non-const pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses an empty key pointer; an empty key is the same as a key of zeros.
  static const std::uint8_t empty_key[1] = {0};
  const std::uint8_t* key_ptr = key.empty() ? empty_key : key.data();
  bool ok = ctx && EVP_MAC_init(ctx.get(), key_ptr, key.empty() ? 1 : key.size(), params) == 1;
  for (core::Bytes part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  Digest16 out{};
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  check(ok);
  return out;
}

AuthResult<void> random_bytes(core::MutBytes out) {
  if (out.empty()) return {};
  if (RAND_bytes_ex(lib_ctx(), out.data(), out.size(), 0) != 1)
    return auth_err("random bytes", AuthErrorCode::Internal);
  return {};
}

Rc4::Rc4(core::Bytes key) {
  for (std::size_t i = 0; i < 256; ++i) state_[i] = static_cast<std::uint8_t>(i);
  // Leaves the identity permutation in place; the loop below would divide by zero in the modulo.
  if (key.empty()) return;
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    // A short key repeats: with three bytes, i = 3 uses key[0] again. The cast wraps the sum at
    // 256, so j is a valid index.
    j = static_cast<std::uint8_t>(j + state_[i] + key[i % key.size()]);
    std::swap(state_[i], state_[j]);
  }
}

// The defaulted move copies the array, so a moved-from object still holds the key state until this
// wipes it.
Rc4::~Rc4() { OPENSSL_cleanse(state_.data(), state_.size()); }

// Encrypting and decrypting are the same operation. Both sides must process the same number of
// bytes in the same order, as a skipped or repeated call shifts the keystream for all that
// follows.
void Rc4::apply(core::MutBytes data) {
  for (std::uint8_t& byte : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    byte ^= state_[static_cast<std::uint8_t>(state_[i_] + state_[j_])];
  }
}

}  // namespace tessel::auth
