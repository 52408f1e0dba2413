// The VM console front: the blob by hand-computed bytes, and the whole opening against a loopback
// server playing the VM connection service.
#include "tessel/vmconnect/vmconnect.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <sstream>

#include "tessel/async/test_support.hpp"
#include "tessel/tls/tls.hpp"
#include "tessel/vmconnect/test_server.hpp"

// gss-ntlmssp keeps some allocations of each context past gss_delete_sec_context.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so.3\n"; }

namespace tessel::vmconnect {
namespace {

using async::testing::run;
using connector::ClientConnector;
using connector::ConnectionResult;
using connector::ConnectorError;
using testing::Confirm;
using testing::VmConsoleServer;
using V = std::vector<std::uint8_t>;

constexpr const char* kPassword = "-Vm-console-pa55";  // starts with "-" on purpose
// 36 characters; with the 15 of ";EnhancedMode=1" the payload is 51 units long, a number that
// several expectations below rest on.
constexpr const char* kGuid = "6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B";

std::string report(const ConnectorError& e) { return error::report(e); }
// Gives an empty string when the error is of another kind, so a comparison with an expected text
// fails instead of dereferencing null.
std::string reason(const ConnectorError& e) {
  const auto* r = e.kind().get<connector::ConnectorErrorKind::Reason>();
  return r != nullptr ? r->text : "";
}

// UTF-16LE of ASCII text, written out without the encoder.
V ascii_utf16(std::string_view text) {
  // Each character becomes its own byte followed by a zero high byte, so "abc" gives 61 00 62 00
  // 63 00. This holds for ASCII only.
  V out;
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The head is taken by value and extended, so nested calls can join header, text and terminator in
// one expression without changing their arguments.
V cat(V head, const V& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each expected blob is an 18-byte header, the text in UTF-16LE and a two-byte terminator. For
// "abc" in basic mode that is 18 + 6 + 2 = 26, hence 0x1A in front, and a count of 4 because the
// terminator is included.
TEST(PreconnectionBlob, BytesComputedByHand) {
  struct Case {
    std::string id;
    ConsoleMode mode;
    V expected;
  } cases[] = {
      // cbSize 122, flags 0, version 2, id 0, cchPCB 52, 51 units, terminator.
      {kGuid, ConsoleMode::Enhanced,
       cat(cat({0x7A, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x34, 0},
               ascii_utf16(std::string(kGuid) + ";EnhancedMode=1")),
           {0, 0})},
      {"abc", ConsoleMode::Basic, {0x1A, 0, 0, 0, 0, 0,   0, 0,   2, 0,   0, 0, 0,
                                   0,    0, 0, 4, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {"abc", ConsoleMode::Enhanced,
       cat(cat({0x38, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x13, 0}, ascii_utf16("abc;EnhancedMode=1")),
           {0, 0})},
      // Surrounding spaces are only trimmed for the blank test: the id goes out as given.
      {" abc\t", ConsoleMode::Basic, {0x1E, 0, 0, 0,   0, 0,   0, 0,   2, 0,   0, 0,    0, 0, 0,
                                      0,    6, 0, ' ', 0, 'a', 0, 'b', 0, 'c', 0, '\t', 0, 0, 0}},
      // A character outside the BMP is two units.
      {"\U0001F600", ConsoleMode::Basic, {0x18, 0, 0, 0, 0, 0, 0,    0,    2,    0,    0, 0,
                                          0,    0, 0, 0, 3, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
  };
  // The id is put into the trace because the cases share one set of assertions and a failure would
  // not say which blob differed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto blob = encode_preconnection_blob(c.id, c.mode);
    ASSERT_TRUE(blob) << report(blob.error());
    EXPECT_EQ(*blob, c.expected);
  }
  EXPECT_EQ(preconnection_blob_payload(kGuid, ConsoleMode::Enhanced)->size(), 51u);
}

// The blank ids include white space beyond ASCII, such as U+00A0 and U+3000, which takes two and
// three bytes in UTF-8, so the decoder is tested along with the table. Both modes must refuse
// them, since a suffix added before the check would make any id look filled.
TEST(PreconnectionBlob, BlankIdsAndOversizedPayloads) {
  for (const char* id : {"", "   ", "\t \t", "\u00A0", "\u3000", " \u2003\n"}) {
    SCOPED_TRACE(id);
    for (ConsoleMode mode : {ConsoleMode::Enhanced, ConsoleMode::Basic}) {
      auto blob = encode_preconnection_blob(id, mode);
      ASSERT_FALSE(blob);
      EXPECT_STREQ(blob.error().context(), "vmconnect");
      EXPECT_EQ(reason(blob.error()), "vmconnect VM ID is empty");
    }
  }
  // Not white space: a zero-width space, and a byte that is no UTF-8.
  EXPECT_TRUE(preconnection_blob_payload("\u200B", ConsoleMode::Basic));
  // 0xFF fits none of the lead-byte patterns, so it is read as U+FFFD, which is not white space,
  // and the id is accepted.
  EXPECT_TRUE(preconnection_blob_payload("\xFF", ConsoleMode::Basic));

  // cchPCB counts the terminator in 16 bits.
  EXPECT_TRUE(encode_preconnection_blob_payload(std::string(65534, 'x')));
  // One unit more than the limit: 65535 units and the terminator make 65536, which no longer fits
  // in 16 bits.
  auto too_long = encode_preconnection_blob_payload(std::string(65535, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().kind().is<connector::ConnectorErrorKind::Encode>());
  EXPECT_STREQ(too_long.error().context(), "encode error");
}

// Adds a sink to the default logger at trace level while it lives.
class LogCapture {
 public:
  // The sink writes into captured_ by reference, so captured_ has to be declared before sink_ to
  // be constructed first and destroyed last.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_)) {
    // The old level is kept for the destructor. Trace level is needed because some of the records
    // looked for, such as the blob's length, are logged at debug level.
    level_ = spdlog::default_logger()->level();
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    // Removes the last sink, whichever it is, so captures must end in the reverse order of their
    // creation and nothing else may add a sink in between.
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(level_);
  }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Runs the sender over a scripted stream, first with short writes, then with an id that is
// refused, then with a stream that accepts no bytes.
TEST(PreconnectionBlob, SenderWritesTheWholeBlobAndLogsItsLength) {
  asio::io_context io;
  auto script = std::make_shared<async::testing::ScriptLog>();
  // The blob has 122 bytes, so at 7 a time it takes 17 full writes and one of 3 bytes.
  script->write_limit = 7;  // the write-all loop must go on until every byte is out
  async::Framed framed(async::testing::scripted(io, script));
  LogCapture capture;
  auto sent = run(io, send_preconnection_blob(framed, kGuid, ConsoleMode::Enhanced));
  ASSERT_TRUE(sent) << report(sent.error());
  // Compared with the encoder's own output, because the byte layout is settled by the
  // hand-computed test above; what matters here is that nothing is lost or repeated between the
  // partial writes.
  EXPECT_EQ(script->written, *encode_preconnection_blob(kGuid, ConsoleMode::Enhanced));
  EXPECT_NE(capture.text().find("Send Preconnection Blob length=122"), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("mode=Enhanced"), std::string::npos);

  // A blank id writes nothing; a stream that takes nothing fails the write.
  script->written.clear();
  // The script's record was cleared just before, so an empty record now means that this call wrote
  // nothing.
  auto blank = run(io, send_preconnection_blob(framed, " ", ConsoleMode::Basic));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(script->written.empty());
  script->write_limit = 0;
  auto unwritten = run(io, send_preconnection_blob(framed, "abc", ConsoleMode::Basic));
  ASSERT_FALSE(unwritten);
  EXPECT_STREQ(unwritten.error().context(), "write preconnection blob");
  EXPECT_TRUE(unwritten.error().kind().is<connector::ConnectorErrorKind::Custom>());
  // The I/O error must survive as the cause, since the context only names the step that failed.
  EXPECT_NE(unwritten.error().source(), nullptr);
}

// Stands in for the network that CredSSP may ask for. Every request is answered with an error, so
// a console opened with it got no help from outside.
class NoNetwork final : public async::NetworkClient {
 public:
  asio::awaitable<ConnectorResult<V>> send(const async::NetworkRequest&) override {
    co_return std::unexpected(connector::ConnectorErrorExt::general("no network in this test"));
  }
};

// A client configuration with more enabled than the service takes, a user name that would make a
// cookie, a domain and automatic logon.
connector::Config console_config(std::string password = kPassword) {
  // The extra settings give the later checks something to detect: if the front failed to clear the
  // domain or the automatic logon, they would show up afterwards, whereas with default values the
  // checks could pass without testing anything.
  connector::Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.enable_credssp = true;
  config.credentials.value = connector::UsernamePassword{"alice", std::move(password)};
  config.domain = "EXAMPLE";
  config.autologon = true;
  config.client_name = "orvex-test";
  config.client_build = 2600;
  config.keyboard_layout = 0x409;
  config.enable_audio_playback = false;
  return config;
}

// Gives a connector that has sent nothing yet, the state that the front expects to start from.
ClientConnector new_connector(connector::Config config) {
  return ClientConnector(std::move(config), connector::SocketAddress::v4({127, 0, 0, 1}, 50000));
}

// Goes through connect_front rather than prepare_connector alone, to show that the check comes
// before any I/O. The first case has both settings off and expects the TLS message, which fixes
// the order of the two tests.
TEST(Front, RefusesAConnectorWithoutTlsOrCredsspBeforeWritingAnything) {
  struct Case {
    bool tls, credssp;
    const char* text;
  } cases[] = {
      {false, false, "vmconnect requires TLS"},
      {false, true, "vmconnect requires TLS"},
      {true, false, "vmconnect requires CredSSP"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto script = std::make_shared<async::testing::ScriptLog>();
    async::Framed framed(async::testing::scripted(io, script));
    connector::Config config = console_config();
    config.enable_tls = c.tls;
    config.enable_credssp = c.credssp;
    ClientConnector connector = new_connector(config);
    NoNetwork network;
    // The 32 bytes of ones only fill the key parameter; the call fails before CredSSP would use
    // them.
    auto front = run(io, connect_front(framed, connector, network, connector::sanitize_server_name("localhost"),
                                       V(32, 1), std::nullopt));
    ASSERT_FALSE(front);
    EXPECT_STREQ(front.error().context(), "vmconnect");
    EXPECT_EQ(reason(front.error()), c.text);
    EXPECT_TRUE(script->written.empty());
    // No read either: the refusal must not depend on anything the server sends.
    EXPECT_EQ(script->read_calls, 0u);
  }
}

// Calls finish_front directly, so no CredSSP exchange has to be scripted and the first write on
// the stream is the X.224 request itself.
TEST(Front, AFailingX224WriteIsNamed) {
  asio::io_context io;
  auto script = std::make_shared<async::testing::ScriptLog>();
  // The stream accepts no bytes, which makes the write fail before any Confirm is awaited.
  script->write_limit = 0;
  async::Framed framed(async::testing::scripted(io, script));
  ClientConnector connector = new_connector(console_config());
  core::WriteBuf output;
  auto front = run(io, finish_front(framed, connector, output));
  ASSERT_FALSE(front);
  EXPECT_STREQ(front.error().context(), "write X.224 connection request");
  EXPECT_TRUE(front.error().kind().is<connector::ConnectorErrorKind::Custom>());
  EXPECT_NE(front.error().source(), nullptr);
}

TEST(Front, EnsureSelectedCredsspNamesTheStateOrTheSelection) {
  namespace cs = connector::client_state;
  // The one accepted combination: the right state with exactly HYBRID. Each case below departs
  // from it in either the selection or the state.
  EXPECT_TRUE(ensure_selected_credssp(cs::EnhancedSecurityUpgrade{pdu::SecurityProtocol::HYBRID}));
  struct Case {
    connector::ClientConnectorState state;
    const char* text;
  } cases[] = {
      {cs::EnhancedSecurityUpgrade{pdu::SecurityProtocol(0x3)},
       "server must select HYBRID for a Hyper-V console, but it selected SSL | HYBRID"},
      {cs::EnhancedSecurityUpgrade{pdu::SecurityProtocol(0x2 | 0x8)},
       "server must select HYBRID for a Hyper-V console, but it selected HYBRID | HYBRID_EX"},
      {cs::ConnectionInitiationWaitConfirm{pdu::SecurityProtocol::HYBRID},
       "expected EnhancedSecurityUpgrade after Hyper-V X.224 initiation, got ConnectionInitiationWaitResponse"},
      {cs::Credssp{pdu::SecurityProtocol::HYBRID},
       "expected EnhancedSecurityUpgrade after Hyper-V X.224 initiation, got Credssp"},
  };
  // The expected texts are compared whole, so they also fix how states and protocol sets are
  // spelled. The state type ConnectionInitiationWaitConfirm, for instance, reports itself as
  // ConnectionInitiationWaitResponse.
  for (const Case& c : cases) {
    auto checked = ensure_selected_credssp(c.state);
    ASSERT_FALSE(checked);
    EXPECT_STREQ(checked.error().context(), "Initiation");
    EXPECT_EQ(reason(checked.error()), c.text);
  }
}

// What the client looked like between the front and the rest of the sequence.
struct AfterFront {
  std::string state;
  // Empty if the connector held some other kind of credentials, so the test can tell a blank user
  // name and password from a different alternative.
  std::optional<connector::UsernamePassword> credentials;
  std::optional<std::string> domain;
  // Starts at true, the value the tests do not want, so a forgotten assignment would be noticed.
  bool autologon = true;
};

struct Attempt {
  ConnectorResult<ConnectionResult> result;
  // Set only once connect_front has succeeded; an empty value therefore means that the attempt
  // ended in the front or earlier.
  std::optional<AfterFront> after_front;
  std::string log;
};

// Plays the connect path of a VM console against `server`: TCP, the blob, TLS, the front, and
// the rest of the connection sequence, all under one time limit.
Attempt open_console(asio::io_context& io, const VmConsoleServer& server, connector::Config config,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Created before the path runs, so records from the first step onwards are caught.
  LogCapture capture;
  // The result needs some value before the path has run, and an error with its own text cannot be
  // mistaken for a real outcome.
  Attempt attempt{std::unexpected(connector::ConnectorErrorExt::general("not run")), std::nullopt, {}};
  NoNetwork network;
  // The coroutine reaches its surroundings through the lambda's reference captures, so the lambda
  // is a named local: it and everything captured must stay alive until run has returned.
  auto path = [&]() -> asio::awaitable<ConnectorResult<ConnectionResult>> {
    asio::ip::tcp::socket socket(io);
    // With as_tuple a failed connect comes back as an error code instead of an exception, in
    // keeping with the result type used in the rest of the path.
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(connector::ConnectorErrorExt::general("connect"));
    async::Framed plain(async::make_stream(std::move(socket)));
    ClientConnector connector = new_connector(std::move(config));
    // Must go out on the plain stream: once the upgrade below has taken the stream, everything
    // written is encrypted.
    auto blob = co_await send_preconnection_blob(plain, kGuid, ConsoleMode::Enhanced);
    if (!blob) co_return std::unexpected(std::move(blob).error());
    // Takes the stream out of the plain Framed, which is finished from here on; a new Framed is
    // built over the encrypted stream.
    auto upgraded =
        co_await tls::upgrade_with_certificate_validation(std::move(plain).into_stream(), "localhost", true);
    if (!upgraded) co_return std::unexpected(connector::ConnectorErrorExt::custom("TLS upgrade", upgraded.error()));
    // CredSSP is bound to the public key of the certificate seen in this very handshake, so it can
    // only be read after the upgrade.
    V key = tls::subject_public_key(upgraded->server_certificate.der()).value();
    async::Framed framed(std::move(upgraded->stream));
    // The key is passed as a copy because connect_finalize needs it again.
    auto token = co_await connect_front(framed, connector, network, connector::sanitize_server_name("localhost"), key,
                                        std::nullopt);
    if (!token) co_return std::unexpected(std::move(token).error());
    const connector::Config& after = connector.config();
    // The values are copied now because the connector is moved into connect_finalize below, after
    // which this state could not be seen any more.
    attempt.after_front = AfterFront{
        connector.state().name(),
        after.credentials.username_password() ? std::optional(*after.credentials.username_password()) : std::nullopt,
        after.domain, after.autologon};
    co_return co_await async::connect_finalize(*token, std::move(connector), framed, network,
                                               connector::sanitize_server_name("localhost"), key, std::nullopt);
  };
  // The limit spans everything from the TCP connect to the end of the sequence, because the
  // operations set none of their own.
  attempt.result = run(io, async::within_time_limit(path(), limit));
  // Let the server see the client's last frames and the end of the stream.
  io.restart();
  // The restart above clears the stopped state, without which this call would return at once. The
  // bounded run gives the server's pending work 200 ms, then returns even if some of it is still
  // waiting.
  io.run_for(std::chrono::milliseconds(200));
  // Read after the extra run, so that records made during it are covered by the search for
  // passwords too.
  attempt.log = capture.text();
  return attempt;
}

// The server is given kPassword whatever the client uses; a wrong password is produced on the
// client's side, through console_config.
VmConsoleServer::Settings settings(Confirm confirm) {
  VmConsoleServer::Settings s;
  s.password = kPassword;
  s.confirm = confirm;
  return s;
}

// The Client Info PDU among the client's frames: the Send Data Request whose security header
// carries SEC_INFO_PKT.
std::optional<V> client_info(const std::vector<V>& frames) {
  // Goes through the frames in order and returns the first match. Frames that do not decode as MCS
  // messages, or that are not Send Data Requests, are passed over rather than treated as errors.
  for (const V& frame : frames) {
    core::ReadCursor cursor(frame);
    auto message = pdu::X224<pdu::McsMessage>::decode(cursor);
    if (!message) continue;
    const auto* request = std::get_if<pdu::SendDataRequest>(&message->body.value);
    if (request == nullptr) continue;
    const core::Bytes data = request->user_data.bytes();
    // The size is checked before the flags are read. They are little-endian: bytes 40 00 give
    // 0x0040 and match. The header stays in the returned data, so offsets into it count from the
    // header's start.
    if (data.size() >= 4 && (data[0] | data[1] << 8) & 0x0040) return V(data.begin(), data.end());
  }
  return std::nullopt;
}

// The full opening against the loopback server, checked from both ends: what the server received,
// and what the connector still held after the front.
TEST(VmConsoleService, OpensTheConsoleWithCredsspBeforeX224) {
  tls::testing::Pki pki;
  asio::io_context io;
  VmConsoleServer server(io, pki, settings(Confirm::Hybrid));
  // Separates a missing NTLM mechanism on the machine from a failure of the code under test.
  ASSERT_TRUE(server.ready()) << "gss-ntlmssp is not installed";
  Attempt attempt = open_console(io, server, console_config());
  ASSERT_TRUE(attempt.result) << report(attempt.result.error());

  const auto& seen = server.seen();
  EXPECT_EQ(seen.blob, *encode_preconnection_blob(kGuid, ConsoleMode::Enhanced));
  // One CredSSP exchange (negotiate, authenticate, credentials), with the real password.
  EXPECT_EQ(seen.ts_requests, 3u);
  // The delegated password arrives as UTF-16LE, so it is compared with text converted by the
  // helper rather than with the string itself.
  ASSERT_TRUE(seen.delegated_password);
  EXPECT_EQ(*seen.delegated_password, ascii_utf16(kPassword));

  // X.224 inside TLS: HYBRID alone, no cookie, though SSL is enabled and a user name was set.
  const V hybrid_only{0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
  // The request is 19 bytes (0x13): 4 of TPKT, 7 of X.224 and 8 of negotiation request. The last
  // four bytes are the requested protocols, little-endian 2 for HYBRID. A cookie would stand
  // before the negotiation request and change both length fields.
  ASSERT_TRUE(seen.x224_request);
  EXPECT_EQ(*seen.x224_request, hybrid_only);

  // The front sends nothing further after its marks, so the connector itself is examined here,
  // before the Client Info shows the same thing on the wire.
  ASSERT_TRUE(attempt.after_front);
  EXPECT_EQ(attempt.after_front->state, "BasicSettingsExchangeSendInitial");
  ASSERT_TRUE(attempt.after_front->credentials);
  EXPECT_EQ(attempt.after_front->credentials->username, "");
  EXPECT_EQ(attempt.after_front->credentials->password, "");
  EXPECT_FALSE(attempt.after_front->domain);
  EXPECT_FALSE(attempt.after_front->autologon);

  // The Client Info: no domain, user name or password, and no automatic logon.
  std::optional<V> info = client_info(seen.client_frames);
  ASSERT_TRUE(info) << seen.client_frames.size() << " client frames";
  // Offsets include the 4-byte security header. The code page takes bytes 4 to 7 and the flags 8
  // to 11, so the length fields begin at 12 with the domain, followed by the user name at 14 and
  // the password at 16.
  const auto u16_at = [&](std::size_t at) { return (*info)[at] | (*info)[at + 1] << 8; };
  EXPECT_EQ(((*info)[8] & 0x08), 0) << "autologon";
  EXPECT_EQ(u16_at(12), 0) << "domain";
  EXPECT_EQ(u16_at(14), 0) << "user name";
  EXPECT_EQ(u16_at(16), 0) << "password";

  // Some of these are debug records, found only because the capture lowers the level to trace.
  for (const char* record : {"connect_front", "Begin CredSSP (before X.224)", "send_preconnection_blob"})
    EXPECT_NE(attempt.log.find(record), std::string::npos) << record;
  // The password really was used in this run, as the delegated copy above proves, so its absence
  // from the log is a meaningful result.
  EXPECT_EQ(attempt.log.find(kPassword), std::string::npos);
}

// Each case breaks the opening at a different point: the selection, the negotiation, the CredSSP
// logon and the waiting. All of them must end in the front, with its error reaching the caller
// unchanged.
TEST(VmConsoleService, Failures) {
  struct Case {
    const char* name;
    Confirm confirm;
    std::string password;
    std::chrono::milliseconds limit;
    const char* context;
    // Null where the error is not of kind Reason or its text is not fixed here; the context is
    // then the only thing compared.
    const char* reason;
  } cases[] = {
      {"SSL and HYBRID", Confirm::SslAndHybrid, kPassword, std::chrono::seconds(20), "Initiation",
       "server must select HYBRID for a Hyper-V console, but it selected SSL | HYBRID"},
      {"failure code", Confirm::Failure, kPassword, std::chrono::seconds(20), "negotiation failure", nullptr},
      {"wrong password", Confirm::Hybrid, "-Another-pa55", std::chrono::seconds(20), "read frame by hint", nullptr},
      {"silent server", Confirm::Silent, kPassword, std::chrono::milliseconds(300), "connection sequence timed out",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Certificates, I/O context and server are new for each case, so nothing left over from one
    // failure can affect the next.
    tls::testing::Pki pki;
    asio::io_context io;
    VmConsoleServer server(io, pki, settings(c.confirm));
    ASSERT_TRUE(server.ready());
    // The silent server is given 300 ms, because that case can only end by running out of time;
    // the others have 20 seconds and are expected to fail by themselves.
    Attempt attempt = open_console(io, server, console_config(c.password), c.limit);
    ASSERT_FALSE(attempt.result);
    EXPECT_STREQ(attempt.result.error().context(), c.context) << report(attempt.result.error());
    if (c.reason) {
      EXPECT_EQ(reason(attempt.result.error()), c.reason);
    }
    EXPECT_FALSE(attempt.after_front);
    // Nothing past the X.224 request reached the server.
    EXPECT_TRUE(server.seen().client_frames.empty());
    // Both the server's password and the one the client typed are searched for. They differ only
    // in the wrong-password case, where a leak of either would matter.
    for (const std::string& secret : {std::string(kPassword), c.password}) {
      // The report is searched as well as the log, since it is the text a caller would show or
      // store.
      EXPECT_EQ(report(attempt.result.error()).find(secret), std::string::npos);
      EXPECT_EQ(attempt.log.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessel::vmconnect
