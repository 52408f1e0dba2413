/*
 * Tests the connect sequence, the consent check and the per-packet actions without a network.
 * Replies are built as raw bytes and fed to the code under test, and what the client would send is
 * compared byte by byte or by type. The sequence tests go through `Scripted`, which collects the
 * outgoing packet after each reply, so the index into `sent` follows the order of the exchange.
 * Failures are compared as their printed text, which pins both the context and the kind of error.
 * The tables run each case on a new sequence or a single call, so no state passes from one case to
 * the next.
 */
#include "tessel/mstsgu/tunnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/mstsgu/http_auth/fake_auth_provider.hpp"
#include "tessel/mstsgu/testing/packet_bytes.hpp"
#include "tessel/mstsgu/tunnel_packet.hpp"

namespace tessel::mstsgu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// Drives a sequence against scripted replies and keeps what the client sent.
struct Scripted {
  // The handshake request is ready on construction, so taking it here makes `sent[0]` that request
  // in every test.
  explicit Scripted(TunnelSequenceParams params) : sequence(std::move(params)) { take(); }

  // Adds nothing when no packet is ready, so the size of `sent` is the number of packets the
  // client really produced.
  void take() {
    if (auto out = sequence.take_outgoing()) sent.push_back(std::move(*out));
  }
  // Feeds one gateway packet and then collects what it triggered, also after a failure, so a
  // packet wrongly queued by a failed step would show up in `sent`.
  GwResult<void> reply(std::uint16_t type, const Bytes& body) {
    // The type is dereferenced without a check, so tests may pass only numbers that
    // `pkt_ty_from_wire` knows. The length is made to agree with the body: 8 header bytes plus its
    // size.
    PktHdr header{*pkt_ty_from_wire(type), 0, static_cast<std::uint32_t>(8 + body.size())};
    auto result = sequence.receive(header, body);
    take();
    return result;
  }
  // Gives "ok" for a reply that was accepted, so a case that should have failed shows up as a
  // plain text mismatch.
  std::string error_of(std::uint16_t type, const Bytes& body) {
    auto result = reply(type, body);
    return result ? "ok" : result.error().to_string();
  }
  // The type is the first two bytes, low byte first: 4, 0 reads as 4. The shift binds tighter than
  // the `|`, so no parentheses are needed.
  std::uint16_t sent_type(std::size_t i) const {
    return static_cast<std::uint16_t>(sent.at(i)[0] | sent.at(i)[1] << 8);
  }

  TunnelSequence sequence;
  std::vector<Bytes> sent;
};

// The plain baseline: no extended authentication, no reauthentication context and no consent
// callback. Tests change single fields of the copy they get.
TunnelSequenceParams params() {
  TunnelSequenceParams p;
  p.client_name = "mac";
  p.server = "rdp.example";
  p.port = 3389;
  return p;
}

// The replies 2, 5, 7 and 9 answer the client's requests 1, 4, 6 and 8. The handshake reply allows
// NTLM although the parameters do not offer it, which must not add a step.
TEST(TunnelSequence, RunsToTheChannelAndSendsTheFixedValues) {
  Scripted run(params());
  ASSERT_TRUE(run.reply(2, handshake_resp(0, 0, extended_auth::ntlm_sspi)));
  ASSERT_TRUE(run.reply(5, tunnel_resp()));
  ASSERT_TRUE(run.reply(7, tunnel_auth_resp()));
  ASSERT_TRUE(run.reply(9, channel_resp()));
  EXPECT_TRUE(run.sequence.done());
  // The channel response is the last answer, so it leaves nothing to send.
  EXPECT_EQ(run.sequence.take_outgoing(), std::nullopt);
  // The authorisation response arrived one step before the end and must still be readable once the
  // sequence is done.
  EXPECT_EQ(run.sequence.tunnel_auth_response()->redir_flags, 0x40000000u);
  EXPECT_EQ(run.sequence.tunnel_auth_response()->idle_timeout, 30u);

  ASSERT_EQ(run.sent.size(), 4u);
  // Not offered by HTTP: no extended authentication, whatever the gateway's answer allows.
  EXPECT_EQ(run.sent[0], (Bytes{1, 0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  // The length 16 is the 8-byte header plus an 8-byte body. The last four bytes stay zero because
  // no reauthentication context follows.
  EXPECT_EQ(run.sent[1], (Bytes{4, 0, 0, 0, 16, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run.sent_type(2), 6);
  EXPECT_EQ(run.sent_type(3), 8);
  // One resource "rdp.example" in UTF-16 with its NUL, no alternates, port, protocol 3.
  const Bytes& channel = run.sent[3];
  EXPECT_EQ(channel[8], 1);
  EXPECT_EQ(channel[9], 0);
  // The port is stored low byte first: 3389 is 0x0D3D, so byte 10 is 0x3D and byte 11 is 0x0D.
  EXPECT_EQ(channel[10] | channel[11] << 8, 3389);
  EXPECT_EQ(channel[12] | channel[13] << 8, 3);
}

// The context adds 8 bytes to the plain request, 16 + 8 = 24, and turns byte 12 from 0 to 2. It is
// written low byte first, so it starts with 0x88.
TEST(TunnelSequence, ReauthenticationSendsTheContextInA24ByteTunnelRequest) {
  auto p = params();
  p.reauth_context = 0x1122334455667788;
  Scripted run(std::move(p));
  ASSERT_TRUE(run.reply(2, handshake_resp()));
  EXPECT_EQ(run.sent.at(1), (Bytes{4, 0, 0, 0, 24,   0,    0,    0,    0x14, 0,    0,    0,
                                   2, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(TunnelSequence, ChecksEachAnswerInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, Bytes>> replies;  // the last one fails
    const char* error;
  };
  // A valid handshake response with two bytes appended, so the check for leftover bytes is the one
  // thing that can reject it.
  const Bytes two_more = [] {
    Bytes b = handshake_resp();
    b.insert(b.end(), {0, 0});
    return b;
  }();
  // The context in each text tells which check fired. In the first case the versions are wrong
  // too, yet the gateway's code is reported, which pins the order. For the channel, a refusal is
  // reported as ChannelCreate, while a wrong type or extra bytes give ChannelResp.
  const std::vector<Case> cases = {
      {"error code before versions",
       {{2, Body().u32(0x800759DB).u8(9).u8(9).u16(5).u16(0).bytes}},
       "[Handshake] gateway error 0x800759db (E_PROXY_NAP_ACCESSDENIED)"},
      {"server version 1", {{2, handshake_resp(0, 1)}}, "[Handshake] connection error"},
      {"extra handshake bytes", {{2, two_more}}, "[Handshake] decode"},
      {"not a handshake response", {{5, handshake_resp()}}, "[Handshake] decode"},
      {"short handshake", {{2, Bytes{0, 0, 0}}}, "[Handshake] decode"},
      {"tunnel status",
       {{2, handshake_resp()}, {5, tunnel_resp(0x800759DA)}},
       "[Tunnel] gateway error 0x800759da (E_PROXY_RAP_ACCESSDENIED)"},
      {"tunnel extra bytes",
       {{2, handshake_resp()}, {5, Body().raw(tunnel_resp()).u8(0).bytes}},
       "[TunnelDecode] decode"},
      {"short tunnel response", {{2, handshake_resp()}, {5, Bytes{1, 0}}}, "[TunnelDecode] decode"},
      {"tunnel auth error",
       {{2, handshake_resp()}, {5, tunnel_resp()}, {7, tunnel_auth_resp(0x5)}},
       "[TunnelAuth] gateway error 0x00000005 (ERROR_ACCESS_DENIED)"},
      {"channel refused",
       {{2, handshake_resp()}, {5, tunnel_resp()}, {7, tunnel_auth_resp()}, {9, channel_resp(0x800759DD)}},
       "[ChannelCreate] gateway error 0x800759dd (E_PROXY_TS_CONNECTFAILED)"},
      {"channel answered with another type",
       {{2, handshake_resp()}, {5, tunnel_resp()}, {7, tunnel_auth_resp()}, {10, channel_resp()}},
       "[ChannelResp] decode"},
      {"channel extra bytes",
       {{2, handshake_resp()},
        {5, tunnel_resp()},
        {7, tunnel_auth_resp()},
        {9, Body().raw(channel_resp()).u8(1).bytes}},
       "[ChannelResp] decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted run(params());
    // Replies before the last must succeed, otherwise the case would fail at an earlier step than
    // the one it names. Writing `i + 1 <` avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) {
      ASSERT_TRUE(run.reply(c.replies[i].first, c.replies[i].second));
    }
    EXPECT_EQ(run.error_of(c.replies.back().first, c.replies.back().second), c.error);
    // A failure is final: the stage is Failed and no packet is left to send.
    EXPECT_EQ(run.sequence.stage(), TunnelSequence::Stage::Failed);
    EXPECT_EQ(run.sequence.take_outgoing(), std::nullopt);
  }
}

// The two types are swapped on purpose, 7 for the tunnel response and 5 for the authorisation.
// Neither step is given the header, so both accept this, unlike the handshake and channel steps.
TEST(TunnelSequence, TunnelAndTunnelAuthResponsesAreReadWhateverTheirType) {
  Scripted run(params());
  ASSERT_TRUE(run.reply(2, handshake_resp()));
  ASSERT_TRUE(run.reply(7, tunnel_resp()));
  // Bytes after the authorisation response are ignored.
  ASSERT_TRUE(run.reply(5, Body().raw(tunnel_auth_resp()).u32(0xFFFF).bytes));
  EXPECT_EQ(run.sequence.stage(), TunnelSequence::Stage::Channel);
}

// A sequence with extended authentication backed by a fake provider. The factory captures `this`,
// so the object must stay where it was built for as long as the sequence may call it. `run` is
// optional because its parameters are put together in the constructor's body.
struct ExtendedAuthRun {
  ExtendedAuthRun() : provider(std::make_shared<test::FakeProvider>(script)) {
    auto p = params();
    p.extended_auth_offered = true;
    p.new_extended_auth = [this] {
      return GatewayHttpAuth::new_extended_auth_ntlm(provider, "DOM\\user", auth::SecretString("pw"));
    };
    run.emplace(std::move(p));
  }
  // The token starts after 14 bytes: the 8-byte header and 6 bytes of fixed fields.
  std::string blob_sent(std::size_t i) const {
    const Bytes& p = run->sent.at(i);
    return std::string(p.begin() + 14, p.end());
  }
  // Must stay declared before `provider`: members are initialised in declaration order, and the
  // provider's constructor is given this script.
  test::FakeScript script;
  std::shared_ptr<test::FakeProvider> provider;
  std::optional<Scripted> run;
};

// The client's first token goes out on the handshake response, and its second answers the
// challenge. The gateway's empty blob then ends the exchange and releases the tunnel request, type
// 4.
TEST(TunnelSequence, ExtendedAuthenticationExchangesTokensUntilTheGatewaysEmptyReply) {
  ExtendedAuthRun e;
  // Byte 12 carries the offered method. It is zero in the run without extended authentication.
  EXPECT_EQ(e.run->sent[0][12], extended_auth::ntlm_sspi);
  ASSERT_TRUE(e.run->reply(2, handshake_resp(0, 0, extended_auth::ntlm_sspi)));
  EXPECT_EQ(e.run->sent_type(1), 3);
  EXPECT_EQ(e.blob_sent(1), "NEGOTIATE");
  ASSERT_TRUE(e.run->reply(3, ext_auth("CHALLENGE")));
  EXPECT_EQ(e.blob_sent(2), "AUTHENTICATE(CHALLENGE)");
  ASSERT_TRUE(e.run->reply(3, ext_auth("")));
  EXPECT_EQ(e.run->sent_type(3), 4);
  EXPECT_EQ(e.run->sequence.stage(), TunnelSequence::Stage::Tunnel);
}

// Covers how the exchange may go wrong. An empty blob is valid only once the client's context is
// complete, and a blob with content only before that.
TEST(TunnelSequence, ExtendedAuthenticationEndRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, Bytes>> replies;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"gateway lacks the method",
       {{2, handshake_resp(0, 0, 0x1)}},
       "[Handshake] unsupported extended authentication method NtlmSspi"},
      {"blob after completion",
       {{3, ext_auth("CHALLENGE")}, {3, ext_auth("MORE")}},
       "[extended authentication] connection error"},
      {"empty blob before completion", {{3, ext_auth("")}}, "[extended authentication] connection error"},
      {"gateway error code",
       {{3, ext_auth("x", 0x8009030C)}},
       "[extended authentication] gateway error 0x8009030c (SEC_E_LOGON_DENIED)"},
      {"another packet type", {{5, tunnel_resp()}}, "[extended authentication response] decode"},
      {"extra bytes", {{3, Body().raw(ext_auth("x")).u8(0).bytes}}, "[extended authentication] decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedAuthRun e;
    std::size_t i = 0;
    // A case that begins with type 2 brings its own handshake reply. The others get one that
    // allows NTLM, so that their first reply reaches the extended authentication step.
    if (c.replies.front().first != 2) {
      ASSERT_TRUE(e.run->reply(2, handshake_resp(0, 0, extended_auth::ntlm_sspi)));
    }
    for (; i + 1 < c.replies.size(); ++i) {
      ASSERT_TRUE(e.run->reply(c.replies[i].first, c.replies[i].second));
    }
    EXPECT_EQ(e.run->error_of(c.replies.back().first, c.replies.back().second), c.error);
  }
}

TEST(ConsentMessage, DecodesChecksAndAsksTheCallback) {
  struct Case {
    const char* name;
    Bytes message;
    std::optional<bool> answer;  // no callback when absent
    bool decline_without_callback;
    const char* result;
    // The text the callback was given. It stays empty when the callback was not called, so it also
    // proves that nobody was asked.
    std::string seen;
  };
  // The second case is "H" with two NULs, of which one must remain. Its expected text needs the
  // explicit length 2, since a plain literal would end at the first NUL. In the surrogate case
  // 0xD800 is followed by "A" instead of a low surrogate. The empty message is paired with a
  // refusing callback and the decline flag, and is accepted all the same.
  const std::vector<Case> cases = {
      {"accepted", {0x48, 0, 0x69, 0, 0, 0}, true, false, "ok", "Hi"},
      {"one NUL removed only", {0x48, 0, 0, 0, 0, 0}, true, false, "ok", std::string("H\0", 2)},
      {"declined by callback", {0x48, 0}, false, false, "[TunnelConsent] gateway consent declined", "H"},
      {"odd length", {0x48, 0, 0x69}, true, false, "[TunnelConsent] decode", ""},
      {"unpaired surrogate", {0x00, 0xD8, 0x41, 0}, true, false, "[TunnelConsent] decode", ""},
      {"declined without callback", {0x48, 0}, std::nullopt, true, "[TunnelConsent] gateway consent declined", ""},
      {"accepted without callback", {0x48, 0}, std::nullopt, false, "ok", ""},
      {"empty asks nobody", {}, false, true, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    ConsentCallback callback = [&](std::string_view text) {
      seen = text;
      return *c.answer;
    };
    // The callback dereferences `answer`, so it is passed only when the case has one.
    auto result = evaluate_consent_message(c.message, c.answer ? &callback : nullptr, c.decline_without_callback);
    EXPECT_EQ(result ? std::string("ok") : result.error().to_string(), c.result);
    EXPECT_EQ(seen, c.seen);
  }
}

// The two packets sent are the handshake and tunnel requests. The refusal must stop the sequence
// before the authorisation request is queued.
TEST(ConsentMessage, ADeclinedConsentEndsTheSequence) {
  auto p = params();
  p.consent = [](std::string_view) { return false; };
  Scripted run(std::move(p));
  ASSERT_TRUE(run.reply(2, handshake_resp()));
  EXPECT_EQ(run.error_of(5, tunnel_resp(0, {0x48, 0})), "[TunnelConsent] gateway consent declined");
  EXPECT_EQ(run.sent.size(), 2u);
}

TEST(TunnelPacket, ActionsForEachPacket) {
  struct Case {
    const char* name;
    Bytes packet;
    bool reauth_pending;
    std::string data;
    std::string warning;
    bool answer_close;
    bool end;
    std::string error;
  };
  // Builds a length-prefixed string: the size in bytes, then one 16-bit unit per character, so
  // "maintenance" has the prefix 22. This is right for ASCII text only.
  const auto utf16 = [](const std::string& s) {
    Body b;
    b.u16(static_cast<std::uint16_t>(2 * s.size()));
    for (char ch : s) b.u16(static_cast<std::uint8_t>(ch));
    return b.bytes;
  };
  // The optional last argument of `packet` puts a length in the header that differs from the real
  // one. With 13 the header covers 8 + 2 + 3 bytes while one more follows, and the payload's own
  // count of 3 decides what is returned. With 20 it promises 12 body bytes where 2 exist, which is
  // PacketEof. A correct header over a body that is too short gives PktDecode instead.
  const std::vector<Case> cases = {
      {"data", packet(10, Body().u16(3).raw({'a', 'b', 'c'}).bytes), false, "abc", "", false, false, ""},
      {"data longer than its header says", packet(10, Body().u16(3).raw({'a', 'b', 'c', 'd'}).bytes, 13), false, "abc",
       "", false, false, ""},
      {"service message", packet(11, utf16("maintenance")), false, "", "RD Gateway service message: maintenance", false,
       false, ""},
      {"reauthentication", packet(12, Body().u64(0x1122).bytes), false, "",
       "RD Gateway requested reauthentication (context 0x0000000000001122)", false, false, ""},
      {"second reauthentication", packet(12, Body().u64(0x1122).bytes), true, "", "", false, true,
       "[gateway reauthentication already pending] connection error"},
      {"keep-alive", packet(13, {}), false, "", "", false, false, ""},
      {"channel close", packet(16, Body().u32(0x800759DD).bytes), false, "",
       "RD Gateway closed the channel (E_PROXY_TS_CONNECTFAILED)", true, true, ""},
      {"channel close unnamed", packet(16, Body().u32(0x12345678).bytes), false, "",
       "RD Gateway closed the channel (0x12345678)", true, true, ""},
      {"close response", packet(17, Body().u32(0).bytes), false, "", "RD Gateway closed the channel (ERROR_SUCCESS)",
       false, true, ""},
      {"late tunnel response", packet(5, tunnel_resp()), false, "", "Unhandled gw packet type TunnelResp", false, false,
       ""},
      {"unknown type", packet(20, {}), false, "", "", false, true, "[Header Decode] custom"},
      {"short header", Bytes{10, 0, 0}, false, "", "", false, true, "[Header Decode] custom"},
      {"length below 8", packet(13, {}, 7), false, "", "", false, true, "[read_packet] PacketEOF"},
      {"shorter than its header says", packet(10, Body().u16(0).bytes, 20), false, "", "", false, true,
       "[read_packet] PacketEOF"},
      {"data body short", packet(10, Body().u16(5).u8(1).bytes), false, "", "", false, true, "[PktDecode] custom"},
      {"reauthentication body short", packet(12, Body().u32(1).bytes), false, "", "", false, true,
       "[PktDecode] custom"},
      {"close body short", packet(16, Body().u16(1).bytes), false, "", "", false, true, "[PktDecode] custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelPacketActions actions = handle_tunnel_packet(c.packet, c.reauth_pending);
    // The payload is a view into `c.packet`, which outlives the actions here. An absent payload
    // and an empty one compare alike.
    EXPECT_EQ(actions.data ? std::string(actions.data->begin(), actions.data->end()) : "", c.data);
    EXPECT_EQ(actions.warning.value_or(""), c.warning);
    EXPECT_EQ(actions.answer_close, c.answer_close);
    EXPECT_EQ(actions.end, c.end);
    EXPECT_EQ(actions.error ? actions.error->to_string() : "", c.error);
    // The context is expected in just one case, found by its name, so renaming that case means
    // changing this line too.
    EXPECT_EQ(actions.reauth_context.has_value(), std::string(c.name) == "reauthentication");
  }
}

}  // namespace
}  // namespace tessel::mstsgu
