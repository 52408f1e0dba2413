// The licensing side of the test server: an RSA key of its own, so that it can open the premaster
// secret the client encrypts, derive the same keys and answer as a licensing server does.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "tessel/connector/test_server.hpp"
#include "tessel/pdu/crypto/rc4.hpp"
#include "tessel/pdu/rdp/server_license/client_license_info.hpp"
#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"
#include "tessel/pdu/rdp/server_license/server_license_request.hpp"
#include "tessel/pdu/rdp/server_license/server_platform_challenge.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::connector::testing {

// One object serves one exchange: license_request() publishes the modulus, keys() recovers the
// shared secret from the client's answer, and the later messages are encrypted and authenticated
// with the derived keys. Each instance generates its own RSA key, so a request and its answer must
// go through the same object.
class LicenseServer {
 public:
  static constexpr std::uint32_t kProductVersion = 0x00060000;

  LicenseServer() {
    key_.reset(EVP_RSA_gen(512));
    EXPECT_TRUE(key_);
    // Given a null pointer, EVP_PKEY_get_bn_param allocates the number and the caller owns it. The
    // members take n and d; e is freed once its value is copied.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    n_.reset(n);
    d_.reset(d);
    exponent_ = static_cast<std::uint32_t>(BN_get_word(e));
    BN_free(e);
  }

  std::size_t modulus_size() const { return static_cast<std::size_t>(BN_num_bytes(n_.get())); }

  pdu::ServerLicenseRequest license_request(std::vector<std::string> scopes = {"orvex.test"}) const {
    pdu::ServerLicenseRequest r;
    // keys() repeats these 32 bytes. Change both together, or the two sides derive different keys.
    r.server_random.assign(32, 0x11);
    r.product_info = pdu::ProductInfo{kProductVersion, "Orvex Test", "A02"};
    pdu::ProprietaryCertificate cert;
    cert.public_key.public_exponent = exponent_;
    cert.public_key.modulus = little_endian(n_.get(), modulus_size());
    // Eight zero bytes follow the little-endian modulus, so the 64 bytes of a 512-bit key become
    // 72.
    cert.public_key.modulus.insert(cert.public_key.modulus.end(), 8, 0);
    cert.signature.assign(72, 0x5C);
    r.server_certificate = pdu::ServerCertificate{false, cert};
    for (auto& s : scopes) r.scope_list.push_back(pdu::Scope{std::move(s)});
    r.license_header = server_license_header(pdu::PreambleType::LicenseRequest, 0);
    // Filled in last, because the size depends on the fields set above.
    r.license_header.preamble_message_size = static_cast<std::uint16_t>(r.size() - 4);
    return r;
  }

  // Opens the premaster secret of the client's answer and derives the keys of the exchange.
  pdu::LicenseEncryptionData keys(core::Bytes client_random, core::Bytes encrypted_premaster) const {
    // Needs at least modulus_size() bytes; anything after them is ignored. The bytes arrive least
    // significant first and BN_bin2bn wants the opposite, hence the reversal.
    V cipher(encrypted_premaster.begin(), encrypted_premaster.begin() + static_cast<std::ptrdiff_t>(modulus_size()));
    std::reverse(cipher.begin(), cipher.end());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> c(BN_bin2bn(cipher.data(), static_cast<int>(cipher.size()), nullptr),
                                                  BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> m(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Plain RSA, c^d mod n, with no padding scheme to strip.
    BN_mod_exp(m.get(), c.get(), d_.get(), n_.get(), ctx.get());
    V premaster = little_endian(m.get(), modulus_size());
    // The low-order bytes come first, so the cut removes the high-order end, which is zero when
    // the secret is shorter than the modulus.
    premaster.resize(pdu::kPremasterSecretSize);
    const V server_random(32, 0x11);
    return pdu::derive_license_keys(premaster, client_random, server_random);
  }

  pdu::ServerPlatformChallenge platform_challenge(const pdu::LicenseEncryptionData& keys) const {
    const V challenge{'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
    pdu::ServerPlatformChallenge c;
    c.encrypted_platform_challenge = pdu::rc4(keys.license_key, challenge);
    // The MAC covers the clear challenge, so it can be checked only after decryption.
    c.mac_data = *pdu::compute_mac_data(keys.mac_salt_key, challenge);
    c.license_header = server_license_header(pdu::PreambleType::PlatformChallenge, c.size() - 4);
    return c;
  }

  pdu::ServerUpgradeLicense new_license(const pdu::LicenseEncryptionData& keys, const V& license_bytes) const {
    V info;
    put_u32(info, kProductVersion);
    const std::string scope = "orvex.test";
    // The length includes the closing zero: "orvex.test" has 10 characters and is announced as 11.
    put_u32(info, static_cast<std::uint32_t>(scope.size() + 1));
    info.insert(info.end(), scope.begin(), scope.end());
    info.push_back(0);
    for (const char* text : {"Orvex Test", "A02"}) {
      V utf16 = pdu::to_utf16_bytes(text);
      utf16.push_back(0);
      utf16.push_back(0);
      // Counts bytes, not characters, with the two-byte terminator: "A02" takes 6 + 2 = 8.
      put_u32(info, static_cast<std::uint32_t>(utf16.size()));
      append(info, utf16);
    }
    put_u32(info, static_cast<std::uint32_t>(license_bytes.size()));
    append(info, license_bytes);
    pdu::ServerUpgradeLicense l;
    l.encrypted_license_info = pdu::rc4(keys.license_key, info);
    l.mac_data = *pdu::compute_mac_data(keys.mac_salt_key, info);
    // The encrypted data and the MAC must be in place before the size is taken.
    l.license_header = server_license_header(pdu::PreambleType::NewLicense, l.size() - 4);
    return l;
  }

 private:
  // BN_bn2binpad pads at the front to exactly `size` bytes, so a number with leading zero bytes
  // keeps its width; after the reversal the padding is at the end.
  static V little_endian(const BIGNUM* n, std::size_t size) {
    V out(size);
    BN_bn2binpad(n, out.data(), static_cast<int>(size));
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n_{nullptr, BN_free};
  // BN_clear_free wipes the private exponent before releasing it.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d_{nullptr, BN_clear_free};
  std::uint32_t exponent_ = 0;
};

}  // namespace tessel::connector::testing
