// The server license request, its certificates and the server key they give.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"
#include "tessel/pdu/rdp/server_license/license_test_support.hpp"

namespace tessel::pdu {
namespace {

using license_test::fixture;
using license_test::V;
using license_test::vec;

// Offset of the certificate blob's length in the request fixture: header 8, random 32, product
// info 42, key exchange list 8, blob type 2.
constexpr std::size_t kCertBlobLengthOffset = 92;

// Decodes in two steps from one cursor: the header first, then the request, which takes that
// header as an argument. Bytes left behind the request go unnoticed here.
core::DecodeResult<ServerLicenseRequest> decode_request(const V& bytes) {
  core::ReadCursor src(bytes);
  const LicenseHeader header = TESSEL_TRY(LicenseHeader::decode(src));
  return ServerLicenseRequest::decode(header, src);
}

// Gives a readable text in place of null, so that a string comparison against another kind of
// error fails with a message.
const char* failing_field(const core::DecodeError& e) {
  const auto* f = e.kind().get<core::InvalidField>();
  return f != nullptr ? f->field : "(not InvalidField)";
}

// Writes the lowest byte first: 0x80000002 becomes 02 00 00 80.
void put_u32(V& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

TEST(ServerLicenseRequest, ProprietaryFixtureDecodes) {
  auto request = decode_request(fixture("server_license_request_proprietary.bin"));
  ASSERT_TRUE(request) << request.error().to_string();
  // The fixture's random is the run of bytes from 0x10 to 0x2F.
  V random(32);
  for (std::size_t k = 0; k < 32; ++k) random[k] = static_cast<std::uint8_t>(0x10 + k);
  EXPECT_EQ(request->server_random, random);
  EXPECT_EQ(request->product_info, (ProductInfo{0x00060000, "Orvex Test", "A02"}));
  ASSERT_EQ(request->scope_list.size(), 1u);
  EXPECT_EQ(request->scope_list[0].value, "orvex.test");

  ASSERT_TRUE(request->server_certificate);
  EXPECT_TRUE(request->server_certificate->issued_permanently);
  const auto& cert = std::get<ProprietaryCertificate>(request->server_certificate->certificate);
  EXPECT_EQ(cert.public_key.public_exponent, 65537u);
  // The field as received: 64 bytes of number and the eight zero bytes behind it.
  EXPECT_EQ(cert.public_key.modulus.size(), 72u);
  EXPECT_EQ(cert.signature.size(), 72u);

  // The key as openssl writes it.
  auto key = request->server_certificate->get_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, vec("proprietary_public_key_der"));
}

TEST(ServerLicenseRequest, CertificateBlobLengthIsNotTrusted) {
  V bytes = fixture("server_license_request_proprietary.bin");
  // The addition touches the lowest byte of the length alone, so that byte must be below 246 in
  // the fixture for the field to grow by ten. The scope list is still found, because it is read
  // from where the certificate ends.
  bytes[kCertBlobLengthOffset] += 10;  // longer than the certificate it holds
  auto request = decode_request(bytes);
  ASSERT_TRUE(request) << request.error().to_string();
  ASSERT_EQ(request->scope_list.size(), 1u);
  EXPECT_EQ(request->scope_list[0].value, "orvex.test");

  // Without certificate the blob is empty and the scopes follow it.
  request->server_certificate.reset();
  auto without = decode_request(*core::encode_vec(*request));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->server_certificate);
  EXPECT_EQ(without->scope_list, request->scope_list);
}

TEST(ServerLicenseRequest, ScopeListLimitsAndNames) {
  auto base = decode_request(fixture("server_license_request_proprietary.bin"));
  ASSERT_TRUE(base);
  ServerLicenseRequest request = *base;

  // 256 scopes are the most that decode accepts. The empty names keep the message small and cover
  // the shortest blob at the same time.
  request.scope_list.assign(256, Scope{""});  // a blob of length 1: an empty name
  auto most = decode_request(*core::encode_vec(request));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->scope_list, request.scope_list);

  // The 257th scope still encodes. The limit shows when the bytes are decoded again.
  request.scope_list.push_back(Scope{"x"});
  auto too_many = decode_request(*core::encode_vec(request));
  ASSERT_FALSE(too_many);
  EXPECT_STREQ(failing_field(too_many.error()), "scopeCount");

  // The byte 0xFF occurs nowhere in UTF-8. The encoder writes the name as it is, and the decoder
  // refuses it.
  request.scope_list.assign(1, Scope{"\xff\xfe"});
  auto not_utf8 = decode_request(*core::encode_vec(request));
  ASSERT_FALSE(not_utf8);
  EXPECT_STREQ(failing_field(not_utf8.error()), "scope");

  // A blob type followed by a length of zero. This is not an empty name, which takes one byte.
  auto empty_blob = core::decode<Scope>(V{0x0E, 0x00, 0x00, 0x00});
  ASSERT_FALSE(empty_blob);
  EXPECT_STREQ(failing_field(empty_blob.error()), "blobLen");
}

TEST(ProductInfo, TextLengthLimits) {
  struct Case {
    std::uint32_t company_len;
    const char* failing;  // nullptr: decodes to an empty company name
  };
  // The lengths count bytes of two-byte characters with a two-byte terminator, so "Orvex Test"
  // takes 22 and the fixture's product info 4 + 4 + 22 + 4 + 8 = 42. Length 2 is therefore the
  // terminator alone, and 1 cannot hold even that.
  const Case cases[] = {{1, "companyLen"}, {1025, "companyLen"}, {2, nullptr}};
  for (const Case& c : cases) {
    V in;
    put_u32(in, 1);
    put_u32(in, c.company_len);
    // As many bytes follow as the length says, so a refusal comes from the length itself and not
    // from short input.
    in.insert(in.end(), c.company_len, 0);
    put_u32(in, 2);
    in.insert(in.end(), {0, 0});
    auto info = core::decode<ProductInfo>(in);
    if (c.failing != nullptr) {
      ASSERT_FALSE(info);
      EXPECT_STREQ(failing_field(info.error()), c.failing);
    } else {
      ASSERT_TRUE(info);
      EXPECT_EQ(info->company_name, "");
      // Nothing may be left out of the size: 4 + 4 + 2 + 4 + 2 = 16 bytes.
      EXPECT_EQ(info->size(), in.size());
    }
  }
}

TEST(RsaPublicKey, LengthFieldsMustAgree) {
  struct Case {
    std::uint32_t magic, keylen, bitlen, datalen;
    const char* failing;
  };
  // A row that fails names the first check it breaks. 513 bits pass because 513 / 8 is still 64.
  // In the row with bitlen 0, both length equations hold once dataLen + 1 wraps to 0, so the lower
  // bound on bitlen is what refuses it.
  const Case cases[] = {
      {0x31415352, 72, 512, 63, nullptr},       {0x31415352, 72, 513, 63, nullptr},
      {0x31415352, 72, 512, 64, "dataLen"},     {0x31415352, 73, 512, 63, "bitlen"},
      {0x31415352, 8, 0, 0xFFFFFFFF, "bitlen"}, {0x32415352, 72, 512, 63, "magic"},
  };
  for (const Case& c : cases) {
    V in;
    for (std::uint32_t v : {c.magic, c.keylen, c.bitlen, c.datalen, 65537u}) put_u32(in, v);
    // The modulus is as long as keylen claims, which leaves the length fields as the one thing
    // that can fail.
    in.insert(in.end(), c.keylen, 0x5A);
    auto key = core::decode<RsaPublicKey>(in);
    if (c.failing != nullptr) {
      ASSERT_FALSE(key) << c.failing;
      EXPECT_STREQ(failing_field(key.error()), c.failing);
      EXPECT_STREQ(key.error().context(),
                   "tessel_pdu::rdp::server_license::server_license_request::cert::RsaPublicKey::decode");
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(key->modulus.size(), c.keylen);
    }
  }
}

// Builds a version word and a chain body. At most two certificates are written whatever the count
// says, which is enough: a count of 200 is refused before the first certificate is read. The
// padding can be left out to test for its absence.
V chain_bytes(std::uint32_t version, std::uint32_t count, std::size_t cert_len, bool padding = true) {
  V in;
  put_u32(in, version);
  put_u32(in, count);
  for (std::uint32_t k = 0; k < count && k < 2; ++k) {
    put_u32(in, static_cast<std::uint32_t>(cert_len));
    in.insert(in.end(), cert_len, 0x30);
  }
  if (padding) in.insert(in.end(), 8 + 4 * count, 0);
  return in;
}

TEST(X509CertificateChain, CountAndLengthLimits) {
  // The smallest count with the largest certificates. The top bit of the version word is what sets
  // issued_permanently, and the rest, 2, selects the chain form.
  auto ok = core::decode<ServerCertificate>(chain_bytes(0x80000002, 2, 4096));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->issued_permanently);
  EXPECT_EQ(std::get<X509CertificateChain>(ok->certificate).certificate_array.size(), 2u);
  EXPECT_EQ(*core::encode_vec(*ok), chain_bytes(0x80000002, 2, 4096));

  struct Case {
    V in;
    const char* failing;
  };
  // The counts lie just outside 2 to 199, and 4097 is one byte over the length limit. Version 3 is
  // refused before the chain is looked at.
  const Case cases[] = {
      {chain_bytes(2, 1, 10), "certArrayLen"},
      {chain_bytes(2, 200, 10), "certArrayLen"},
      {chain_bytes(2, 2, 4097), "certLen"},
      {chain_bytes(3, 2, 10), "certVersion"},
  };
  for (const Case& c : cases) {
    auto cert = core::decode<ServerCertificate>(c.in);
    ASSERT_FALSE(cert) << c.failing;
    EXPECT_STREQ(failing_field(cert.error()), c.failing);
  }

  auto no_padding = core::decode<ServerCertificate>(chain_bytes(2, 2, 10, false));
  ASSERT_FALSE(no_padding);
  // The missing part is the padding for two certificates, 8 + 4 * 2 = 16.
  EXPECT_EQ(no_padding.error().kind().get<core::NotEnoughBytes>()->expected, 16u);
}

TEST(ServerCertificate, X509PublicKeyComesFromTheLastCertificate) {
  const V ca = fixture("x509_ca.der");
  const V server = fixture("x509_server.der");
  // The order matters: with the two swapped, the key would come from the other certificate.
  ServerCertificate cert{false, X509CertificateChain{{ca, server}}};
  auto key = cert.get_public_key();
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(*key, fixture("x509_server_public_key.der"));

  // A broken last certificate, or one with bytes after it, is refused and carried in the error.
  for (V last : {V(ca.begin(), ca.begin() + 100), [&] {
                   V extra = server;
                   extra.push_back(0);
                   return extra;
                 }()}) {
    cert.certificate = X509CertificateChain{{ca, last}};
    auto bad = cert.get_public_key();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ServerLicenseError::Kind::InvalidX509Certificate);
    // The error holds the DER bytes of the certificate that failed, the last one, and not those of
    // the whole chain.
    EXPECT_EQ(*bad.error().cert_der(), last);
    EXPECT_NE(bad.error().source(), nullptr);
    // OpenSSL keeps its error queue per thread, so an entry left behind could be taken for the
    // failure of a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
  }

  // Decoding cannot give an empty chain, since it asks for at least two certificates, but one
  // built in code can reach the key lookup.
  cert.certificate = X509CertificateChain{};
  EXPECT_EQ(cert.get_public_key().error().kind(), ServerLicenseError::Kind::InvalidX509CertificatesAmount);
}

}  // namespace
}  // namespace tessel::pdu
