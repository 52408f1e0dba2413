/*
 * Pins the byte layout, the strictness and the classification of RDStillway records with
 * hand-written hex. Cases are spelled as spaced hex text, which hex() turns into octets for
 * from_der and detect. Expected encodings are built the same way, so a mistake shared by encoder
 * and decoder still shows. Messages come from a decoded or filled-in PDU through into_message,
 * which consumes it. The tables of byte layouts and of classifications pass the row's name to the
 * assertion, so a failure tells which row broke.
 */
#include "tessel/rdstillway/rdstillway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::rdstillway {
namespace {

// Spaces are dropped first and the remaining digits are taken in pairs, so "0D 3E" gives 0x0D and
// 0x3E. A last digit without a partner is ignored, because the loop stops at i + 1; a mistyped row
// can thus come out one octet short without an error here.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char ch : text)
    if (ch != ' ') digits += ch;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// An X.224 Connection Request asking for TLS and CredSSP: 19 octets.
const std::vector<std::uint8_t> kConnectionRequest = hex("03 00 00 13 0E E0 00 00 00 00 00 01 00 08 00 03 00 00 00");

// The outer length 0x30 is 48 octets of content: 6 for the version, 12 for the destination, 7 for
// the token and 23 for the X.224 PDU, headers included. Changing a text or kConnectionRequest
// means changing these length octets too. Version 3390 is 0D 3E; its top bit is clear, so it takes
// no leading zero.
TEST(RDStillwayPdu, RequestEncodesToTheGoldenBytesAndClassifiesAsARequest) {
  auto pdu = RDStillwayPdu::new_request(kConnectionRequest, "srv:3389", auth::SecretString("tok"), std::nullopt);
  ASSERT_TRUE(pdu.has_value());
  auto der = pdu->to_der();
  ASSERT_TRUE(der.has_value());
  std::vector<std::uint8_t> expected = hex("30 30 A0 04 02 02 0D 3E A2 0A 0C 08");
  for (auto b : bytes_of("srv:3389")) expected.push_back(b);
  for (auto b : hex("A3 05 0C 03")) expected.push_back(b);
  for (auto b : bytes_of("tok")) expected.push_back(b);
  for (auto b : hex("A6 15 04 13")) expected.push_back(b);
  expected.insert(expected.end(), kConnectionRequest.begin(), kConnectionRequest.end());
  EXPECT_EQ(*der, expected);

  auto decoded = RDStillwayPdu::from_der(*der);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  auto message = std::move(*decoded).into_message();
  ASSERT_TRUE(message.has_value());
  auto* request = std::get_if<Request>(&*message);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->destination, "srv:3389");
  EXPECT_EQ(request->proxy_auth.expose(), "tok");
  EXPECT_FALSE(request->server_auth.has_value());
  EXPECT_FALSE(request->preconnection_blob.has_value());
  EXPECT_EQ(request->x224_connection_pdu, kConnectionRequest);
}

// The values sit at edges of the encoding: the largest version takes nine octets (00, then eight
// times FF), alert 255 takes 00 FF, a length of 300 is 82 01 2C and one of 200 is 81 C8. The empty
// second certificate must stay in the chain as an entry of its own.
TEST(RDStillwayPdu, EveryFieldSurvivesARoundTripAndEmptyStaysDistinctFromAbsent) {
  RDStillwayPdu pdu;
  pdu.version = 0xFFFFFFFFFFFFFFFF;  // needs a leading zero octet
  pdu.error = RDStillwayErr{2, 200, 10061, 255};
  pdu.destination = "";
  pdu.proxy_auth = auth::SecretString("t");
  pdu.server_auth = "s";
  pdu.preconnection_blob = "blob";
  pdu.x224_connection_pdu = std::vector<std::uint8_t>(300, 0xAB);  // a long-form length
  pdu.server_cert_chain = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(200, 1), {}};
  pdu.server_addr = "10.0.0.1:3389";
  auto der = pdu.to_der();
  ASSERT_TRUE(der.has_value());
  // An empty destination is written as its tag around an empty UTF8String.
  const auto empty_destination = hex("A2 02 0C 00");
  EXPECT_NE(std::search(der->begin(), der->end(), empty_destination.begin(), empty_destination.end()), der->end());

  auto decoded = RDStillwayPdu::from_der(*der);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(decoded->version, pdu.version);
  EXPECT_EQ(decoded->error, pdu.error);
  // Compared with an engaged optional, so a decoder that turned an empty text into nullopt would
  // fail here.
  EXPECT_EQ(decoded->destination, std::optional<std::string>(""));
  EXPECT_EQ(decoded->proxy_auth->expose(), "t");
  EXPECT_EQ(decoded->server_auth, pdu.server_auth);
  EXPECT_EQ(decoded->preconnection_blob, pdu.preconnection_blob);
  EXPECT_EQ(decoded->x224_connection_pdu, pdu.x224_connection_pdu);
  EXPECT_EQ(decoded->server_cert_chain, pdu.server_cert_chain);
  EXPECT_EQ(decoded->server_addr, pdu.server_addr);
  EXPECT_EQ(decoded->to_der().value(), *der);

  // Integers are minimal unsigned DER: 200 is 02 02 00 C8.
  const auto status = hex("A1 04 02 02 00 C8");
  // Without the 00 the octet C8 would read as a negative number, since a DER INTEGER is signed. A1
  // is here the tag of the status inside the error record, not the PDU's own [1].
  EXPECT_NE(std::search(der->begin(), der->end(), status.begin(), status.end()), der->end());
}

TEST(RDStillwayPdu, StrictDecodingRefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Apart from the named fault the lengths in a row add up, so the refusal has to come from that
  // fault: in the row with [9] before [7], 0x0F is 6 + 5 + 4 octets. The range rows sit one past
  // their limit: 01 00 00 is 65536, 01 00 is 256, and 01 with eight zero octets is 2^64. A new row
  // needs a matching outer length, or it is refused for the wrong reason.
  const Case cases[] = {
      {"a trailing octet", "30 06 A0 04 02 02 0D 3E 00"},
      {"[9] before [7]", "30 0F A0 04 02 02 0D 3E A9 03 0C 01 61 A7 02 30 00"},
      {"an element [8]", "30 0B A0 04 02 02 0D 3E A8 03 0C 01 61"},
      {"a primitive [2]", "30 0B A0 04 02 02 0D 3E 82 03 0C 01 61"},
      {"two elements inside [2]", "30 0E A0 04 02 02 0D 3E A2 06 0C 01 61 0C 01 62"},
      {"no version", "30 05 A2 03 0C 01 61"},
      {"a non-minimal INTEGER", "30 07 A0 05 02 03 00 0D 3E"},
      {"a negative version", "30 05 A0 03 02 01 80"},
      {"a version beyond 64 bits", "30 0D A0 0B 02 09 01 00 00 00 00 00 00 00 00"},
      {"an error code over 65535", "30 11 A0 04 02 02 0D 3E A1 09 30 07 A0 05 02 03 01 00 00"},
      {"a TLS alert over 255", "30 15 A0 04 02 02 0D 3E A1 0D 30 0B A0 03 02 01 01 A3 04 02 02 01 00"},
      {"an indefinite length", "30 80 A0 04 02 02 0D 3E 00 00"},
      {"a non-minimal length", "30 81 06 A0 04 02 02 0D 3E"},
      {"a length with a leading zero", "30 82 00 06 A0 04 02 02 0D 3E"},
      {"invalid UTF-8", "30 0B A0 04 02 02 0D 3E A2 03 0C 01 FF"},
      {"a truncated element", "30 06 A0 04 02 02 0D"},
      {"a chain holding a text", "30 0D A0 04 02 02 0D 3E A7 05 30 03 0C 01 61"},
      {"not a sequence", "31 06 A0 04 02 02 0D 3E"},
      {"nothing", ""},
  };
  // Checks that decoding fails, not which error it gives. The two decodes after the loop would
  // catch a decoder that refuses everything; in the second, the length 0x80 is 6 octets of version
  // and 122 of destination, whose text is 118 times the octet 66.
  for (const Case& c : cases) {
    EXPECT_FALSE(RDStillwayPdu::from_der(hex(c.hex)).has_value()) << c.name;
  }
  // The same layouts without the fault decode.
  EXPECT_TRUE(RDStillwayPdu::from_der(hex("30 0F A0 04 02 02 0D 3E A7 02 30 00 A9 03 0C 01 61")).has_value());
  // 128 octets of content: the smallest long-form length.
  EXPECT_TRUE(
      RDStillwayPdu::from_der(hex("30 81 80 A0 04 02 02 0D 3E A2 78 0C 76" + std::string(0x76 * 2, '6'))).has_value());
}

TEST(RDStillwayPdu, DetectFramesAPduFromItsHeaderAndVersion) {
  using D = DetectionResult;
  struct Case {
    const char* name;
    const char* hex;
    D expected;
  };
  // A prefix that can still grow into a valid PDU gives NotEnoughBytes, and one that no further
  // octet can mend gives Failed at once, as A1 in third place does. The total counts the outer
  // header as well: 30 06 gives 2 + 6 = 8, 30 30 gives 2 + 48 = 50, and 30 82 01 00 gives 4 + 256
  // = 260.
  const Case cases[] = {
      {"nothing", "", {D::NotEnoughBytes{}}},
      {"the outer header alone", "30 06", {D::NotEnoughBytes{}}},
      {"a partial long length", "30 82 01", {D::NotEnoughBytes{}}},
      {"the version tag alone", "30 06 A0", {D::NotEnoughBytes{}}},
      {"a partial version", "30 06 A0 04 02 02", {D::NotEnoughBytes{}}},
      {"version 3391", "30 06 A0 04 02 02 0D 3F", {D::Failed{}}},
      {"another element first", "30 06 A1", {D::Failed{}}},
      {"an indefinite length", "30 80 A0 04 02 02 0D 3E", {D::Failed{}}},
      {"a non-minimal length", "30 81 06 A0 04 02 02 0D 3E", {D::Failed{}}},
      {"a version element with extra content", "30 07 A0 05 02 02 0D 3E 00", {D::Failed{}}},
      {"a short PDU", "30 06 A0 04 02 02 0D 3E", {D::Detected{3390, 8}}},
      {"the first 8 octets of a longer one", "30 30 A0 04 02 02 0D 3E", {D::Detected{3390, 50}}},
      {"a long-form length", "30 82 01 00 A0 04 02 02 0D 3E", {D::Detected{3390, 260}}},
  };
  for (const Case& c : cases) EXPECT_EQ(RDStillwayPdu::detect(hex(c.hex)), c.expected) << c.name;
}

// Starts from a default PDU, so a row sets just the fields it is about, and returns it by value
// for use inside the table's initializer.
RDStillwayPdu pdu_with(auto&& fill) {
  RDStillwayPdu pdu;
  fill(pdu);
  return pdu;
}

TEST(RDStillwayPdu, ClassificationFollowsDestinationThenServerAddressThenError) {
  const std::vector<std::uint8_t> x224{1, 2, 3};
  struct Case {
    const char* name;
    RDStillwayPdu pdu;
    std::size_t expected_index;  // the variant's index, or npos for a missing field
    const char* missing;
  };
  constexpr auto kMissing = std::variant_npos;
  Case cases[] = {
      {"destination and server_addr: a request", pdu_with([&](auto& p) {
         // Complete as a request, so the server address beside it must not turn it into a
         // response.
         p.destination = "d";
         p.proxy_auth = auth::SecretString("t");
         p.x224_connection_pdu = x224;
         p.server_addr = "a";
       }),
       0, nullptr},
      {"request without token", pdu_with([&](auto& p) {
         p.destination = "d";
         p.x224_connection_pdu = x224;
       }),
       kMissing, "proxy_auth"},
      {"request with a blob", pdu_with([&](auto& p) {
         p.destination = "d";
         p.proxy_auth = auth::SecretString("t");
         p.preconnection_blob = " vm ";
       }),
       1, nullptr},
      {"request with a blank blob", pdu_with([&](auto& p) {
         p.destination = "d";
         p.proxy_auth = auth::SecretString("t");
         // U+3000 is a white space character of three octets in UTF-8; trimming ASCII alone would
         // leave it and take the blob for a console request.
         p.preconnection_blob = " \t\n\u3000";
       }),
       kMissing, "x224_connection_pdu or non-empty preconnection_blob"},
      {"response", pdu_with([&](auto& p) {
         p.server_addr = "a";
         // emplace() makes a chain that is present but empty, which is enough for a response; the
         // later row that leaves it out fails.
         p.server_cert_chain.emplace();
         p.x224_connection_pdu = x224;
       }),
       2, nullptr},
      {"response without X.224", pdu_with([&](auto& p) {
         p.server_addr = "a";
         p.server_cert_chain.emplace();
       }),
       3, nullptr},
      {"response without chain", pdu_with([&](auto& p) { p.server_addr = "a"; }), kMissing, "server_cert_chain"},
      {"nothing", pdu_with([](auto&) {}), kMissing, "error"},
      {"negotiation error", pdu_with([&](auto& p) {
         // A NegotiationError needs both code 2 and an X.224 PDU. The next two rows take away one
         // of the two and fall back to a GeneralError.
         p.error = RDStillwayErr{2, {}, {}, {}};
         p.x224_connection_pdu = x224;
       }),
       5, nullptr},
      {"code 2 without X.224", pdu_with([&](auto& p) {
         p.error = RDStillwayErr{2, {}, {}, {}};
       }),
       4, nullptr},
      {"code 1 with X.224", pdu_with([&](auto& p) {
         p.error = RDStillwayErr{1, 403, {}, {}};
         p.x224_connection_pdu = x224;
       }),
       4, nullptr},
  };
  // The rows are not const because into_message consumes the PDU. A non-null `missing` selects the
  // failure branch, so expected_index is not compared there.
  for (Case& c : cases) {
    auto message = std::move(c.pdu).into_message();
    if (c.missing != nullptr) {
      ASSERT_FALSE(message.has_value()) << c.name;
      EXPECT_EQ(message.error().to_string(), std::string("RDStillway is missing ") + c.missing + " field") << c.name;
    } else {
      ASSERT_TRUE(message.has_value()) << c.name;
      EXPECT_EQ(message->index(), c.expected_index) << c.name;
    }
  }
}

TEST(RDStillwayPdu, VmConnectRequestNeedsANonBlankBlobAndKeepsItUntrimmed) {
  // The last blank is a no-break space and an em space, both outside ASCII.
  for (const char* blank : {"", "   ", "\t\r\n", "\u00a0\u2003"}) {
    auto pdu = RDStillwayPdu::new_vmconnect_request("d", auth::SecretString("t"), blank);
    ASSERT_FALSE(pdu.has_value());
    EXPECT_EQ(pdu.error().to_string(), "RDStillway is missing non-empty preconnection_blob field");
  }
  auto pdu = RDStillwayPdu::new_vmconnect_request("d", auth::SecretString("t"), " abc ");
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->preconnection_blob, std::optional<std::string>(" abc "));
  EXPECT_FALSE(pdu->x224_connection_pdu.has_value());
  // The blob also has to pass through encoding, decoding and classification with its outer spaces
  // intact: trimming serves the blank test alone.
  auto message = RDStillwayPdu::from_der(pdu->to_der().value()).value().into_message();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::get<VmConnectRequest>(*message).preconnection_blob, " abc ");
}

TEST(RDStillwayErr, DisplayTexts) {
  struct Case {
    RDStillwayErr error;
    const char* text;
  };
  // A piece appears when its optional is set, not when its value is non-zero: the row with TLS
  // alert 0 must still print "close notify". Codes without a text keep their number, as in "HTTP
  // 299 unknown HTTP status".
  const Case cases[] = {
      {{1, 404, {}, {}}, "general error (code 1); HTTP 404 not found"},
      {{1, 403, {}, {}}, "general error (code 1); HTTP 403 forbidden"},
      {{7, {}, {}, 200}, "unknown error (code 7); TLS alert 200 unknown TLS alert"},
      {{2, 502, 10061, 48},
       "negotiation error (code 2); HTTP 502 bad gateway; WSA 10061 connection refused; TLS alert 48 unknown CA"},
      {{0, 299, 1, 0},
       "unknown error (code 0); HTTP 299 unknown HTTP status; WSA 1 unknown WSA error; "
       "TLS alert 0 close notify"},
      {{1, 505, 11004, 120},
       "general error (code 1); HTTP 505 HTTP version not supported; WSA 11004 valid name, no data record of "
       "requested type; TLS alert 120 no application protocol"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(RDStillwayPdu, DebugFormMasksTheToken) {
  auto pdu = RDStillwayPdu::new_request(kConnectionRequest, "srv:3389", auth::SecretString("secret-ticket"), {});
  // The destination is looked for as well, so a debug form that hid or dropped everything would
  // not pass.
  const std::string text = pdu->debug();
  EXPECT_EQ(text.find("secret-ticket"), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("srv:3389"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessel::rdstillway
