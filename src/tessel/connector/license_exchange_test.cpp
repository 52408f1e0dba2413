/*
 * Plays the server's side of licensing against the client sequence, using a test server that
 * issues requests, challenges and licenses. Because the client draws its random values afresh, a
 * test must decode the client's first answer and derive the shared keys from it before it can
 * build a matching challenge. A recording cache shows which scopes were looked up and what was
 * stored. The tests cover a full exchange, a cached license, an early end in each waiting state,
 * and failures that leave the sequence unusable.
 */
#include "tessel/connector/license_exchange.hpp"

#include <gtest/gtest.h>

#include "tessel/connector/test_license_server.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace st = license_exchange_state;

// The channel on which the test server's messages arrive and on which the client's answers are
// expected.
constexpr std::uint16_t kIo = 1003;

// A licence store holding one licence for one scope, and remembering what it was given.
class OneLicenseCache final : public LicenseCache {
 public:
  explicit OneLicenseCache(std::string scope) : scope_(std::move(scope)) {}
  std::string debug() const override { return "OneLicenseCache"; }
  ConnectorResult<std::optional<std::vector<std::uint8_t>>> get_license(const pdu::LicenseInformation& info) override {
    // Recorded before the comparison, so misses are listed too and a test can see where the search
    // stopped.
    asked.push_back(info.scope);
    if (info.scope == scope_) return V{0x4C, 0x49, 0x43};
    return std::nullopt;
  }
  ConnectorResult<void> store_license(const pdu::LicenseInformation& info) override {
    stored = info;
    return {};
  }
  std::vector<std::string> asked;
  std::optional<pdu::LicenseInformation> stored;

 private:
  std::string scope_;
};

// Unwraps a client frame and checks its addressing on the way. On a decoding failure it records
// the error and returns a default PDU, so the calling test can go on to its own checks.
pdu::LicensePdu client_pdu(const V& frame, std::uint16_t expected_channel = kIo) {
  const pdu::SendDataRequest request = read_request(frame);
  EXPECT_EQ(request.initiator_id, kServerUserId);  // the initiator of the indication it answers
  EXPECT_EQ(request.channel_id, expected_channel);
  core::ReadCursor c(request.user_data.bytes());
  auto decoded = pdu::LicensePdu::decode(c);
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  return decoded ? std::move(*decoded) : pdu::LicensePdu{};
}

// With the default null cache no stored license is found, so the sequence asks for a new one.
LicenseExchangeSequence sequence(std::shared_ptr<LicenseCache> cache = nullptr, HardwareId hardware_id = HardwareId{}) {
  return LicenseExchangeSequence("alice", hardware_id, std::move(cache));
}

TEST(LicenseExchange, FullExchangeStoresTheIssuedLicense) {
  const LicenseServer server;
  // The scope "none" matches nothing that the server offers. The lookup for "orvex.test" misses,
  // which forces the new-license path.
  auto cache = std::make_shared<OneLicenseCache>("none");
  auto seq = sequence(cache, HardwareId{0x1A2B, 0, 0xFF, 0x10});

  auto first = step(seq, license(kIo, server.license_request()));
  ASSERT_TRUE(first.written) << report(first.written.error());
  const pdu::LicensePdu answer = client_pdu(first.bytes);
  const auto* request = answer.get<pdu::ClientNewLicenseRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->client_username, "alice");
  EXPECT_EQ(request->client_machine_name, "1A2B-0-FF-10");
  EXPECT_EQ(cache->asked, std::vector<std::string>{"orvex.test"});

  // The server recovers the premaster secret from the client's own message and combines it with
  // the client's random value, ending up with the keys that the sequence holds.
  const auto keys = server.keys(request->client_random, request->encrypted_premaster_secret);
  auto second = step(seq, license(kIo, server.platform_challenge(keys)));
  ASSERT_TRUE(second.written) << report(second.written.error());
  ASSERT_NE(client_pdu(second.bytes).get<pdu::ClientPlatformChallengeResponse>(), nullptr);
  EXPECT_TRUE(seq.license_state().is<st::UpgradeLicense>());

  auto third = step(seq, license(kIo, server.new_license(keys, {9, 8, 7})));
  ASSERT_TRUE(third.written) << report(third.written.error());
  // Storing the license needs no reply, so this last step writes nothing.
  EXPECT_TRUE(third.written->is_nothing());
  EXPECT_TRUE(seq.license_state().is<st::LicenseExchanged>());
  ASSERT_TRUE(cache->stored);
  EXPECT_EQ(cache->stored->license_info, (V{9, 8, 7}));
  EXPECT_EQ(cache->stored->company_name, "Orvex Test");
  EXPECT_EQ(seq.next_pdu_hint(), nullptr);
}

// With the license under "second", the lookup stops there: "third" must not appear among the
// scopes asked for.
TEST(LicenseExchange, AStoredLicenseIsPresentedForTheFirstScopeThatHasOne) {
  const LicenseServer server;
  auto cache = std::make_shared<OneLicenseCache>("second");
  auto seq = sequence(cache);
  auto first = step(seq, license(kIo, server.license_request({"first", "second", "third"})));
  ASSERT_TRUE(first.written) << report(first.written.error());
  EXPECT_EQ(cache->asked, (std::vector<std::string>{"first", "second"}));
  // The client license info has no decoder: its preamble says what it is.
  const pdu::SendDataRequest request = read_request(first.bytes);
  // Four header bytes come before the licensing preamble, whose first byte is the message type.
  EXPECT_EQ(user_data(request)[4], static_cast<std::uint8_t>(pdu::PreambleType::LicenseInfo));
  EXPECT_TRUE(seq.license_state().is<st::PlatformChallenge>());
}

TEST(LicenseExchange, ValidClientEndsThePhaseInAnyState) {
  const LicenseServer server;
  const V valid = license(
      kIo, licensing_error(pdu::LicenseErrorCode::StatusValidClient, pdu::LicensingStateTransition::TotalAbort));
  // The count is how many server messages are answered before the valid-client message arrives: 0
  // tests NewLicenseRequest, 1 PlatformChallenge and 2 UpgradeLicense.
  for (int answered = 0; answered < 3; ++answered) {
    SCOPED_TRACE(answered);
    auto seq = sequence();
    if (answered >= 1) {
      auto first = step(seq, license(kIo, server.license_request()));
      ASSERT_TRUE(first.written);
      if (answered == 2) {
        const pdu::LicensePdu answer = client_pdu(first.bytes);
        const auto* request = answer.get<pdu::ClientNewLicenseRequest>();
        ASSERT_NE(request, nullptr);
        // The challenge must fit this run's random values, so its keys are derived anew in each
        // pass.
        const auto keys = server.keys(request->client_random, request->encrypted_premaster_secret);
        ASSERT_TRUE(step(seq, license(kIo, server.platform_challenge(keys))).written);
      }
    }
    auto last = step(seq, valid);
    ASSERT_TRUE(last.written) << report(last.written.error());
    EXPECT_TRUE(last.written->is_nothing());
    EXPECT_TRUE(last.bytes.empty());
    EXPECT_TRUE(seq.license_state().is<st::LicenseExchanged>());
    // A finished sequence refuses further input with its own message, different from the one given
    // after a failure.
    auto after = step(seq, valid);
    ASSERT_FALSE(after.written);
    EXPECT_STREQ(after.written.error().context(), "license already exchanged");
  }
}

TEST(LicenseExchange, ErrorsFailAndConsumeTheSequence) {
  const LicenseServer server;
  // These keys come from fixed bytes and not from a client's request, so they do not match those a
  // running sequence derives. That is what the "challenge with other keys" case relies on.
  const auto keys = server.keys(V(32, 1), V(server.modulus_size() + 8, 0));
  struct Case {
    const char* name;
    std::vector<V> inputs;
    const char* context;
  };
  // The contexts show how far each input got: a frame that is no indication fails with the general
  // decode context, while an indication with unreadable content names the licensing state.
  const Case cases[] = {
      {"licensing error", {license(kIo, licensing_error(pdu::LicenseErrorCode::NoLicense))}, "LicensingErrorMessage"},
      {"challenge first",
       {license(kIo, server.platform_challenge(keys))},
       "unexpected PDU received during LicenseExchangeState::NewLicenseRequest"},
      {"request twice",
       {license(kIo, server.license_request()), license(kIo, server.license_request())},
       "unexpected PDU received during LicenseExchangeState::PlatformChallenge"},
      {"challenge with other keys",
       {license(kIo, server.license_request()), license(kIo, server.platform_challenge(keys))},
       "ClientPlatformChallengeResponse"},
      {"not licensing",
       {indication(kServerUserId, kIo, V{0x80, 0x00, 0x00, 0x00, 0x42})},
       "decode during LicenseExchangeState::NewLicenseRequest"},
      {"not an indication", {attach_user_confirm(1007)}, "decode error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = sequence();
    StepOutput out{Written::nothing(), {}};
    // The last output alone is kept. Should an earlier input fail unexpectedly, the sequence would
    // be consumed and the last step would report that instead of the expected context.
    for (const V& input : c.inputs) out = step(seq, input);
    ASSERT_FALSE(out.written);
    EXPECT_STREQ(out.written.error().context(), c.context) << report(out.written.error());
    // Even the input that was right for the first state is refused now, which shows that an error
    // does not put the old state back.
    auto after = step(seq, c.inputs.front());
    ASSERT_FALSE(after.written);
    EXPECT_STREQ(after.written.error().context(), "license exchange sequence state is consumed (this is a bug)");
  }
}

TEST(LicenseExchange, MachineNames) {
  // A zero word prints as a single 0 and is not left out, so the name keeps four parts.
  EXPECT_EQ(LicenseExchangeSequence::machine_name({0, 0, 0, 0}), "0-0-0-0");
  EXPECT_EQ(LicenseExchangeSequence::machine_name({0x1A2B, 0, 0xFF, 0x10}), "1A2B-0-FF-10");
}

}  // namespace
}  // namespace tessel::connector
