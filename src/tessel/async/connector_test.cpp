/*
 * Runs the connection drivers against played servers and checks what they send, return and leave
 * behind. A ScriptLog stands for the far end: the test queues frames in its reads, the stream made
 * by scripted hands them to the client, and written collects the client's bytes. FakeSequence cuts
 * the real connector out so that one step can be watched alone, while connect_scripted chains
 * begin, upgrade and finalize as a caller would. The last two tests need other streams: a socket
 * pair that stays silent, and recorded sessions split where TLS began.
 */
#include "tessel/async/connector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "tessel/async/recorder.hpp"
#include "tessel/async/test_sessions.hpp"
#include "tessel/async/test_support.hpp"
#include "tessel/connector/test_server.hpp"

namespace tessel::async {
namespace {

namespace ct = connector::testing;
namespace cs = connector::client_state;
using testing::run;
using testing::scripted;
using testing::ScriptLog;
using Vec = std::vector<std::uint8_t>;

// The ids below are the scripted server's choices; its frames must use them consistently, since
// the connector learns them from the first frames and later ones are addressed with them.
constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kUser = 1007;
constexpr std::uint16_t kMessage = 1008;
constexpr std::uint32_t kShareId = 0x000103EA;
// Set both in the server's blocks and in the client's config; with both sides offering it, the
// handler is told soft_sync is true.
constexpr std::uint32_t kSoftSync = 0x200;

// The second byte counts the whole PDU, header included: 2 + 3 = 5. A wrong count would shift the
// start of the frame that follows it in the stream.
const Vec kFastPath = {0x00, 0x05, 0xaa, 0xbb, 0xcc};

class FakeState final : public connector::State {
 public:
  std::string debug() const override { return "Fake"; }
  // The driver puts this name into its end-of-stream error, which is why a test below expects
  // "during Fake".
  const char* name() const override { return "Fake"; }
  bool is_terminal() const override { return false; }
};

// Records what it is stepped with and answers with fixed bytes.
class FakeSequence final : public Sequence {
 public:
  // The hint is borrowed, so it must outlive the sequence. Null means the step awaits no PDU and
  // is run with empty input.
  FakeSequence(const pdu::PduHint* hint, Vec answer) : hint_(hint), answer_(std::move(answer)) {}
  const pdu::PduHint* next_pdu_hint() const override { return hint_; }
  const connector::State& state() const override { return state_; }
  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival,
                                core::WriteBuf& output) override {
    inputs.emplace_back(input.begin(), input.end());
    arrivals.push_back(arrival);
    // An empty answer leaves the output untouched and reports nothing, which is the case where the
    // driver must not write at all.
    if (answer_.empty()) return Written::nothing();
    output.write_slice(answer_);
    // The reported size has to equal what was just appended, because it tells the driver how much
    // to send.
    return Written::from_size(answer_.size());
  }
  std::vector<Vec> inputs;
  std::vector<std::optional<std::uint64_t>> arrivals;

 private:
  const pdu::PduHint* hint_;
  Vec answer_;
  FakeState state_;
};

// Flattens an error and its causes into one string of the form "[context] kind, caused by: cause",
// so a test can compare the whole chain at once.
std::string chain(const ConnectorError& e) { return error::report(e); }

// The log is shared with the stream made from it, so a test can still change the script or read
// the written bytes while a driver runs. The output buffer is reused across the steps of a test,
// so leftovers of one step would show in the next.
struct DriverTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  core::WriteBuf output;
};

TEST_F(DriverTest, SingleStepReadsOnlyWhatTheSequenceAwaits) {
  const pdu::X224Hint x224;
  struct Case {
    const pdu::PduHint* hint;
    Vec answer;
    std::size_t inputs_read;  // bytes the step saw
    // Compared with the number of flushes: a step that writes is flushed once, a step that writes
    // nothing is not flushed.
    std::size_t writes;
  } cases[] = {
      {nullptr, {}, 0, 0},
      {nullptr, {1, 2, 3}, 0, 1},
      {&x224, {9}, ct::connection_confirm(0, 1).size(), 1},
  };
  for (const Case& c : cases) {
    // A fresh log per case keeps the read and write counts from adding up across cases.
    log = std::make_shared<ScriptLog>();
    Vec stream = kFastPath;  // a fast-path PDU ahead of the awaited one is dropped
    ct::append(stream, ct::connection_confirm(0, 1));
    log->reads.push_back(stream);
    Framed framed(scripted(io, log));
    FakeSequence sequence(c.hint, c.answer);
    ASSERT_TRUE(run(io, single_sequence_step(framed, sequence, output)));
    ASSERT_EQ(sequence.inputs.size(), 1u);
    EXPECT_EQ(sequence.inputs[0].size(), c.inputs_read);
    // Without a hint the queued bytes must stay unread: a read there would wait for data the
    // sequence never asked for.
    EXPECT_EQ(log->read_calls > 0, c.hint != nullptr);
    EXPECT_EQ(log->flushes, c.writes);
    EXPECT_EQ(log->written, c.answer);
    // What a step sent (a Client Info PDU carries the password) does not stay in the buffer.
    EXPECT_EQ(output.filled_len(), 0u);
    // An empty filled part only shows that the buffer was cleared. This view reaches over the
    // bytes that earlier writes initialized, so it shows whether the old content was overwritten
    // with zeros too.
    const core::MutBytes held = output.unfilled_to(output.initialized_len());
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](std::uint8_t b) { return b == 0; }));
    if (c.hint) {
      EXPECT_EQ(sequence.inputs[0], ct::connection_confirm(0, 1));
      // The step must be given the time at which the stream was read, not the time at which it was
      // stepped.
      EXPECT_EQ(sequence.arrivals[0], framed.last_read_at());
    }
  }
}

// The error's context tells which half of the step failed. Each block sets up a stream on which
// only one half can go wrong.
TEST_F(DriverTest, SingleStepNamesTheFailedReadOrWrite) {
  const pdu::X224Hint x224;
  {
    Framed framed(scripted(io, log));  // the stream ends at once
    FakeSequence sequence(&x224, {});
    auto result = run(io, single_sequence_step(framed, sequence, output));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().kind().is<connector::ConnectorErrorKind::Custom>());
    EXPECT_EQ(chain(result.error()),
              "[read frame by hint] custom error, caused by: the server closed the connection during Fake");
  }
  {
    // With no hint there is no read before the write, so the refused write is the only possible
    // source of the error.
    log->write_limit = 0;
    Framed framed(scripted(io, log));
    FakeSequence sequence(nullptr, {1});
    auto result = run(io, single_sequence_step(framed, sequence, output));
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().context(), "write all");
  }
}

connector::Config tls_config() { return testing::recorded_session_config(1024, 768); }

TEST_F(DriverTest, ConnectBeginNegotiatesAndStopsAtTheUpgrade) {
  // The second argument is the protocol the server selects; 0x01 is TLS without CredSSP, so the
  // connector stops for the upgrade.
  log->reads.push_back(ct::connection_confirm(0x01, 0x01));
  Framed framed(scripted(io, log));
  ClientConnector connector(tls_config(), testing::recorded_session_client_addr());
  auto token = run(io, connect_begin(framed, connector));
  ASSERT_TRUE(token) << chain(token.error());
  EXPECT_TRUE(connector.should_perform_security_upgrade());
  // One X.224 Connection Request went out.
  ASSERT_GE(log->written.size(), 4u);
  EXPECT_EQ(log->written[0], 0x03);
  // Bytes 2 and 3 of the TPKT header hold the length of the whole packet, high byte first: 0x00
  // 0x13 is 19. Equality with everything written proves that exactly one packet went out.
  EXPECT_EQ(log->written.size(), std::size_t{log->written[2]} << 8 | log->written[3]);

  // Asked again, it does no I/O.
  const std::size_t reads = log->read_calls, writes = log->write_calls;
  // The connector already waits for the upgrade, so the driver has nothing left to step and just
  // returns another token.
  ASSERT_TRUE(run(io, connect_begin(framed, connector)));
  EXPECT_EQ(log->read_calls, reads);
  EXPECT_EQ(log->write_calls, writes);
  // For a connector that is already at the upgrade, skip_connect_begin yields the token without a
  // stream; marking it is what moves the connector on.
  Upgraded upgraded = mark_as_upgraded(skip_connect_begin(connector), connector);
  (void)upgraded;
  EXPECT_FALSE(connector.should_perform_security_upgrade());
}

TEST_F(DriverTest, ConnectBeginFailures) {
  struct Case {
    // No value means the server closes without answering.
    std::optional<Vec> server;
    // Null means that only the kind of the error is checked, not its text.
    const char* report;
  } cases[] = {
      {std::nullopt,
       "[read frame by hint] custom error, caused by: the server closed the connection during connection initiation"},
      {ct::negotiation_failure(0x00000005), nullptr},  // HYBRID_REQUIRED_BY_SERVER
  };
  for (const Case& c : cases) {
    log = std::make_shared<ScriptLog>();
    if (c.server) log->reads.push_back(*c.server);
    Framed framed(scripted(io, log));
    ClientConnector connector(tls_config(), testing::recorded_session_client_addr());
    auto token = run(io, connect_begin(framed, connector));
    ASSERT_FALSE(token);
    if (c.report) {
      EXPECT_EQ(chain(token.error()), c.report);
    } else {
      EXPECT_TRUE(token.error().kind().is<connector::ConnectorErrorKind::Negotiation>()) << chain(token.error());
    }
  }
}

// Neither the TLS nor the NTLM path here needs a KDC, so a request would end the attempt with this
// error and fail the test that caused it.
class NoNetwork final : public NetworkClient {
 public:
  asio::awaitable<ConnectorResult<std::vector<std::uint8_t>>> send(const NetworkRequest&) override {
    co_return std::unexpected(connector::ConnectorErrorExt::general("unexpected network request"));
  }
};

// Connects over a scripted server: negotiation, then the rest with `finalize`.
template <class Finalize>
ConnectorResult<ConnectionResult> connect_scripted(asio::io_context& io, std::shared_ptr<ScriptLog> log,
                                                   connector::Config config, Finalize finalize) {
  // Capturing by reference is sound because run drives the coroutine to its end before this
  // function returns.
  auto attempt = [&]() -> asio::awaitable<ConnectorResult<ConnectionResult>> {
    Framed framed(scripted(io, log));
    ClientConnector connector(std::move(config), testing::recorded_session_client_addr());
    auto begun = co_await connect_begin(framed, connector);
    if (!begun) co_return std::unexpected(std::move(begun).error());
    Upgraded token = mark_as_upgraded(*std::move(begun), connector);
    // Awaited here, while framed is still alive: the driver keeps a reference to the stream, which
    // ends with this coroutine.
    auto result = co_await finalize(token, std::move(connector), framed);
    co_return result;
  };
  return run(io, attempt());
}

TEST_F(DriverTest, ConnectFinalizeRunsCredsspWhereTheConnectorAsks) {
  connector::Config config = tls_config();
  config.enable_credssp = true;
  config.credentials.value = connector::UsernamePassword{"alice", "s3cret"};
  // This is the only frame in the script, so the client gets as far as its first CredSSP message
  // and then meets the end of the stream.
  log->reads.push_back(ct::connection_confirm(0x01, 0x02));  // HYBRID
  NoNetwork network;
  auto result = connect_scripted(io, log, config, [&](Upgraded token, ClientConnector c, Framed& framed) {
    return connect_finalize(token, std::move(c), framed, network, connector::sanitize_server_name("rdp.example"),
                            Vec{1, 2, 3}, std::nullopt);
  });
  // The client's NTLM NEGOTIATE went out; the script then ends the stream.
  const std::string ntlm = "NTLMSSP";
  EXPECT_NE(std::search(log->written.begin(), log->written.end(), ntlm.begin(), ntlm.end()), log->written.end());
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().context(), "read frame by hint");
  // The context alone would fit any read; the cause must also name the phase, since a server
  // refusing the credentials looks just like this.
  EXPECT_NE(chain(result.error()).find("network-level authentication"), std::string::npos) << chain(result.error());
}

// A server with a message channel that asks twice for a UDP transport between licensing and the
// capabilities exchange.
std::deque<Vec> multitransport_server() {
  // The order of the frames is the order in which the connector awaits them. No channel join
  // confirms are queued: the script goes from the attach user confirm straight to licensing.
  std::deque<Vec> s;
  s.push_back(ct::connection_confirm(0x01, 0x01));
  s.push_back(ct::connect_response(ct::server_blocks({}, kMessage, kSoftSync | 0x1, 0x8)));
  s.push_back(ct::attach_user_confirm(kUser));
  s.push_back(ct::license(kIo, ct::licensing_error(pdu::LicenseErrorCode::StatusValidClient)));
  s.push_back(ct::indication(ct::kServerUserId, kMessage, ct::multitransport_request(0x42, 1)));
  // A different request id from the one before, so that the two responses can be told apart in the
  // written bytes.
  s.push_back(ct::indication(ct::kServerUserId, kMessage, ct::multitransport_request(0x43, 2)));
  s.push_back(ct::share_control(kIo, kShareId, pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}));
  // The last frame the connector waits for; after it the connection counts as complete.
  s.push_back(ct::share_data(kIo, kShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
  return s;
}

connector::Config multitransport_config() {
  connector::Config config = tls_config();
  config.multitransport_flags = pdu::MultiTransportFlags(kSoftSync);
  return config;
}

// The bytes of an Initiate Multitransport Response body: request id, then the HRESULT.
Vec response_body(std::uint32_t request_id, std::uint32_t hr) {
  Vec v;
  ct::put_u32(v, request_id);
  ct::put_u32(v, hr);
  return v;
}
// Searches the joined bytes of all frames sent, so it shows that a body went out but not in which
// frame or order. An empty needle would match any non-empty haystack.
bool contains(const Vec& haystack, const Vec& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(DriverTest, ConnectFinalizeDeclinesEveryMultitransportRequest) {
  for (Vec& frame : multitransport_server()) log->reads.push_back(std::move(frame));
  NoNetwork network;
  auto result = connect_scripted(io, log, multitransport_config(), [&](Upgraded token, ClientConnector c, Framed& f) {
    return connect_finalize(token, std::move(c), f, network, connector::sanitize_server_name("rdp.example"), {},
                            std::nullopt);
  });
  ASSERT_TRUE(result) << chain(result.error());
  // The id must come back from the server's blocks, as the responses below are sent for requests
  // that arrived on this channel.
  EXPECT_EQ(result->message_channel_id, kMessage);
  EXPECT_TRUE(contains(log->written, response_body(0x42, kHresultAbort)));
  EXPECT_TRUE(contains(log->written, response_body(0x43, kHresultAbort)));
}

TEST_F(DriverTest, MultitransportHandlerDecidesEachRequest) {
  struct Call {
    std::uint32_t request_id;
    bool soft_sync;
  };
  NoNetwork network;
  // The returned callable keeps its own copy of the handler, since the argument is gone by the
  // time the connection runs; network is only referenced and must outlive the attempt.
  auto finalize_with = [&](MultitransportHandler handler) {
    return [&network, handler](Upgraded token, ClientConnector c, Framed& f) {
      return connect_finalize_with_multitransport(
          token, std::move(c), f, network, connector::sanitize_server_name("rdp.example"), {}, std::nullopt, handler);
    };
  };

  // Accepting answers S_OK; the handler is asked again for the second request.
  std::vector<Call> calls;
  for (Vec& frame : multitransport_server()) log->reads.push_back(std::move(frame));
  auto accepted =
      connect_scripted(io, log, multitransport_config(),
                       finalize_with([&](pdu::MultitransportRequestPdu request,
                                         bool soft_sync) -> asio::awaitable<ConnectorResult<MultitransportAnswer>> {
                         calls.push_back({request.request_id, soft_sync});
                         // An empty answer accepts the request, which goes on the wire as S_OK,
                         // that is 0.
                         co_return MultitransportAnswer();
                       }));
  ASSERT_TRUE(accepted) << chain(accepted.error());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request_id, 0x42u);
  EXPECT_EQ(calls[1].request_id, 0x43u);
  EXPECT_TRUE(calls[0].soft_sync);
  EXPECT_TRUE(contains(log->written, response_body(0x42, 0)));

  // A failing handler ends the driver with its own error, after the abort response went out.
  log = std::make_shared<ScriptLog>();
  // The earlier attempt used up its script and left its responses in its log, so both the log and
  // the frames are set up anew.
  for (Vec& frame : multitransport_server()) log->reads.push_back(std::move(frame));
  auto failed = connect_scripted(
      io, log, multitransport_config(),
      finalize_with([](pdu::MultitransportRequestPdu, bool) -> asio::awaitable<ConnectorResult<MultitransportAnswer>> {
        co_return std::unexpected(connector::ConnectorErrorExt::general("handler gave up"));
      }));
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().context(), "handler gave up");
  // The server is waiting for an answer, so the request is declined before the handler's error is
  // returned.
  EXPECT_TRUE(contains(log->written, response_body(0x42, kHresultAbort)));

  // A response that cannot be written is the driver's error.
  log = std::make_shared<ScriptLog>();
  for (Vec& frame : multitransport_server()) log->reads.push_back(std::move(frame));
  auto unwritten = connect_scripted(
      io, log, multitransport_config(),
      finalize_with([&](pdu::MultitransportRequestPdu, bool) -> asio::awaitable<ConnectorResult<MultitransportAnswer>> {
        // Set only once the handler runs, so that the earlier messages still get through and the
        // response is the first write to fail. The log is the one the stream holds, so the change
        // takes effect at once.
        log->write_limit = 0;
        co_return MultitransportAnswer(kHresultAbort);
      }));
  ASSERT_FALSE(unwritten);
  EXPECT_STREQ(unwritten.error().context(), "write multitransport response");
}

TEST_F(DriverTest, SilentServerRunsIntoTheTimeLimit) {
  using Socket = asio::local::stream_protocol::socket;
  // The server end stays open until the test ends; closing it would give the client an end of
  // stream instead of silence.
  Socket client(io), server(io);
  asio::local::connect_pair(client, server);
  Framed framed(make_stream(std::move(client)));
  ClientConnector connector(tls_config(), testing::recorded_session_client_addr());
  // The request fits into the socket's buffer, so the attempt hangs in the read. The limit
  // reappears in the expected message as 50 ms.
  auto begun = run(io, within_time_limit(connect_begin(framed, connector), std::chrono::milliseconds(50)));
  ASSERT_FALSE(begun);
  EXPECT_EQ(chain(begun.error()),
            "[connection sequence timed out] custom error, caused by: the server did not complete the connection "
            "sequence within 50 ms");
  const auto* cause = begun.error().source();
  ASSERT_NE(cause, nullptr);
}

// The recorded xrdp sessions played back: negotiation over the first part, the rest (after TLS)
// over the second.
TEST(RecordedXrdpSession, ReplaysToTheSameConnectionResult) {
  for (const auto& recorded : testing::kRecordedSessions) {
    SCOPED_TRACE(recorded.file);
    auto recording = Recording::load(std::string(ORVEX_TEST_DATA_DIR) + "/recordings/" + recorded.file);
    ASSERT_TRUE(recording) << recording.error().text();
    asio::io_context io;
    NoNetwork network;
    auto replay = [&]() -> asio::awaitable<ConnectorResult<ConnectionResult>> {
      // Part 0 holds the bytes before TLS and part 1 those after it, so each gets its own framed
      // stream, as a real upgrade would replace the stream.
      Framed plain(AnyStream(std::make_unique<ReplayStream>(io.get_executor(), recording->part(0))));
      ClientConnector connector(testing::recorded_session_config(recorded.width, recorded.height),
                                testing::recorded_session_client_addr());
      auto begun = co_await connect_begin(plain, connector);
      if (!begun) co_return std::unexpected(std::move(begun).error());
      Upgraded token = mark_as_upgraded(*std::move(begun), connector);
      Framed upgraded(AnyStream(std::make_unique<ReplayStream>(io.get_executor(), recording->part(1))));
      auto result = co_await connect_finalize(token, std::move(connector), upgraded, network,
                                              connector::sanitize_server_name("localhost"), {}, std::nullopt);
      // What follows the connection (the login screen) stays in the stream for the session.
      if (result) {
        auto next = co_await upgraded.read_pdu();
        EXPECT_TRUE(next);
      }
      co_return result;
    };
    auto result = run(io, replay());
    ASSERT_TRUE(result) << chain(result.error());
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(result->desktop_size, (connector::DesktopSize{recorded.width, recorded.height}));
    EXPECT_EQ(result->io_channel_id, 1003);
    // The user channel and the share id are picked by the server and may differ between
    // recordings, so only their plausibility is checked.
    EXPECT_GT(result->user_channel_id, 1001);
    EXPECT_NE(result->share_id, 0u);
  }
}

}  // namespace
}  // namespace tessel::async
