/*
 * Drives a connection sequence over a framed stream: it asks the sequence whether it needs a PDU,
 * reads one if so, feeds it in and sends what the steps wrote. connect_begin runs up to the
 * security upgrade, mark_as_upgraded records that upgrade, and connect_finalize carries on to the
 * connection result. The token returned by one phase is an argument of the next, which puts this
 * order into the signatures. Within a phase one output buffer is carried from step to step, so the
 * points where it is sent and wiped decide what reaches the server.
 */
#include "tessel/async/connector.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessel/async/log.hpp"

namespace tessel::async {

using connector::ConnectorErrorExt;
namespace state = connector::client_state;

namespace {

// The step of the connection sequence a connector state waits in, as a user would name it.
std::string step_of(std::string_view state) {
  // Several states can share a step: WaitAttachUserConfirm and WaitChannelJoinConfirm both read as
  // "channel connection". The keys must match the text of state().name(), because a name not
  // listed here is returned as it is.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"ConnectionInitiationWaitResponse", "connection initiation"},
      {"BasicSettingsExchangeWaitResponse", "basic settings exchange"},
      {"ChannelConnection", "channel connection"},
      {"WaitAttachUserConfirm", "channel connection"},
      {"WaitChannelJoinConfirm", "channel connection"},
      {"SecureSettingsExchange", "secure settings exchange"},
      {"ConnectTimeAutoDetection", "connect-time auto-detection"},
      {"LicensingExchange", "licensing"},
      {"MultitransportBootstrapping", "multitransport bootstrapping"},
      {"CapabilitiesExchange", "capability exchange"},
      {"ConnectionFinalization", "connection finalization"},
  };
  for (const auto& [name, step] : kSteps)
    if (name == state) return std::string(step);
  return std::string(state);
}

// A server that closes or resets the connection mid-sequence leaves only an end of stream or an
// operating-system error; say so, and where.
IoError name_the_step(IoError error, const Sequence& sequence) {
  // The state is read at the time of the failure. A failed read leaves the sequence unstepped, so
  // the name is still that of the state that was waiting.
  return as_server_close(std::move(error), step_of(sequence.state().name()));
}

}  // namespace

// Because output is wiped first, whatever an earlier step left in it must have been sent before
// this call. On return it holds the response of this step, which the caller has to send.
asio::awaitable<ConnectorResult<Written>> single_sequence_step_read(Framed& framed, Sequence& sequence,
                                                                    core::WriteBuf& output) {
  // What the previous step sent may have carried credentials (the Client Info PDU).
  output.wipe();
  const pdu::PduHint* hint = sequence.next_pdu_hint();
  if (hint == nullptr) co_return sequence.step_no_input(output);

  detail::log().debug("Wait for PDU connector.state={} hint={}", sequence.state().name(), hint->debug());
  IoResult<SharedBytes> pdu = co_await framed.read_by_hint(*hint);
  if (!pdu)
    co_return std::unexpected(
        ConnectorErrorExt::custom("read frame by hint", name_the_step(std::move(pdu).error(), sequence)));
  detail::log().trace("PDU received length={}", pdu->size());
  // The step gets a view into the block that pdu owns; pdu lives in this coroutine until the step
  // has returned.
  co_return sequence.step(pdu->bytes(), framed.last_read_at(), output);
}

// The result is either what a step wrote or a PDU that belongs to the session. In the second case
// the sequence was not stepped and still waits for its own PDU, so the caller has to deal with the
// one returned and call again.
asio::awaitable<ConnectorResult<ReactivationRead>> reactivation_step_read(
    Framed& framed, connector::ConnectionActivationSequence& sequence, core::WriteBuf& output) {
  output.wipe();
  if (sequence.next_pdu_hint() == nullptr) {
    auto written = sequence.step_no_input(output);
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return ReactivationRead(*written);
  }
  // Takes whichever PDU comes next instead of reading by the hint, since session PDUs can arrive
  // between those of the sequence.
  IoResult<FramedPdu> pdu = co_await framed.read_pdu();
  if (!pdu)
    co_return std::unexpected(ConnectorErrorExt::custom("read frame", name_the_step(std::move(pdu).error(), sequence)));
  if (connector::belongs_to_session(pdu->framing, pdu->bytes.bytes(), sequence.io_channel_id()))
    co_return ReactivationRead(std::move(*pdu));
  detail::log().trace("PDU received length={}", pdu->bytes.size());
  auto written = sequence.step(pdu->bytes.bytes(), framed.last_read_at(), output);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return ReactivationRead(*written);
}

asio::awaitable<ConnectorResult<void>> single_sequence_step_write(Framed& framed, core::WriteBuf& output,
                                                                  Written written) {
  // This return also guards the log line below, which dereferences the size.
  if (written.is_nothing()) co_return ConnectorResult<void>();
  detail::log().trace("Send response response_len={}", *written.size());
  IoResult<void> sent = co_await framed.write_all(output.filled());
  // Wiped before the result is checked, so the bytes are cleared after a failed write too.
  output.wipe();
  if (!sent) co_return std::unexpected(ConnectorErrorExt::custom("write all", std::move(sent).error()));
  co_return ConnectorResult<void>();
}

// Sends the response of the step at once, unlike flight_step, which leaves it in output for the
// next flight.
asio::awaitable<ConnectorResult<void>> single_sequence_step(Framed& framed, Sequence& sequence,
                                                            core::WriteBuf& output) {
  ConnectorResult<Written> written = co_await single_sequence_step_read(framed, sequence, output);
  if (!written) co_return std::unexpected(std::move(written).error());
  ConnectorResult<void> sent = co_await single_sequence_step_write(framed, output, *written);
  co_return sent;
}

namespace {

// Sends what the steps since the last flight wrote, in one write.
asio::awaitable<ConnectorResult<void>> send_flight(Framed& framed, core::WriteBuf& output, const Sequence& sequence) {
  // Nothing may have been gathered, for example when the PDU read last called for no response;
  // then no write is made.
  if (output.filled_len() == 0) co_return ConnectorResult<void>();
  detail::log().trace("Send response response_len={}", output.filled_len());
  IoResult<void> sent = co_await framed.write_all(output.filled());
  // What went out may have carried credentials (the Client Info PDU).
  output.wipe();
  // The sequence has already moved past the steps that wrote these bytes, so the error names the
  // step it is in now.
  if (!sent)
    co_return std::unexpected(ConnectorErrorExt::custom("write all", name_the_step(std::move(sent).error(), sequence)));
  co_return ConnectorResult<void>();
}

// One step of the sequence. The PDUs of steps that need no input are gathered and leave together
// just before the sequence waits for the server: a flight in one write, not one small write per
// PDU that would wait for the acknowledgement of the one before.
asio::awaitable<ConnectorResult<void>> flight_step(Framed& framed, Sequence& sequence, core::WriteBuf& output) {
  if (sequence.next_pdu_hint() == nullptr) {
    // No wipe and no write here: if three such steps run in a row, their PDUs leave together when
    // the fourth step needs input.
    ConnectorResult<Written> written = sequence.step_no_input(output);
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return ConnectorResult<void>();
  }
  // This has to come before the read. The server may be waiting for these PDUs before it answers,
  // and single_sequence_step_read wipes output, which would drop anything unsent.
  ConnectorResult<void> sent = co_await send_flight(framed, output, sequence);
  if (!sent) co_return sent;
  // The response to this PDU stays in output and leaves with the next flight.
  ConnectorResult<Written> written = co_await single_sequence_step_read(framed, sequence, output);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return ConnectorResult<void>();
}

}  // namespace

asio::awaitable<ConnectorResult<UpgradeRequired>> connect_begin(Framed& framed, ClientConnector& connector) {
  core::WriteBuf output;
  detail::log().info("Begin connection procedure span=connect_begin");
  while (!connector.should_perform_security_upgrade()) {
    ConnectorResult<void> stepped = co_await flight_step(framed, connector, output);
    if (!stepped) co_return std::unexpected(std::move(stepped).error());
  }
  // The last step may have left a response in output, as flight_step sends only ahead of a read.
  // It must go out before the caller upgrades the stream, and the buffer ends with this coroutine.
  ConnectorResult<void> sent = co_await send_flight(framed, output, connector);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return UpgradeRequired();
}

UpgradeRequired skip_connect_begin(ClientConnector& connector) {
  // An explicit check with abort also holds in builds that define NDEBUG, where assert would be
  // compiled out.
  if (!connector.should_perform_security_upgrade()) {
    std::fputs("assertion failed: connector.should_perform_security_upgrade()\n", stderr);
    std::abort();
  }
  return UpgradeRequired();
}

// Call this once the stream itself has been upgraded; it only tells the connector, which then
// carries on from there.
Upgraded mark_as_upgraded(UpgradeRequired, ClientConnector& connector) {
  detail::log().trace("Marked as upgraded span=mark_as_upgraded");
  connector.mark_security_upgrade_as_done();
  return Upgraded();
}

// Writes from a buffer of its own, so the caller must first send what it has gathered, or those
// PDUs would reach the server after this response.
asio::awaitable<ConnectorResult<void>> complete_multitransport(Framed& framed, ClientConnector& connector,
                                                               MultitransportAnswer answer) {
  core::WriteBuf output;
  ConnectorResult<Written> written = connector.complete_multitransport(answer, output);
  if (!written) co_return std::unexpected(std::move(written).error());
  if (written->is_nothing()) co_return ConnectorResult<void>();
  IoResult<void> sent = co_await framed.write_all(output.filled());
  if (!sent)
    co_return std::unexpected(ConnectorErrorExt::custom("write multitransport response", std::move(sent).error()));
  co_return ConnectorResult<void>();
}

asio::awaitable<ConnectorResult<ConnectionResult>> connect_finalize_with_multitransport(
    Upgraded, ClientConnector connector, Framed& framed, NetworkClient& network_client,
    connector::ServerName server_name, std::vector<std::uint8_t> server_public_key,
    std::optional<KerberosConfig> kerberos, MultitransportHandler handler) {
  core::WriteBuf output;
  // Runs ahead of the loop, so that no further step of the sequence is taken if it fails.
  if (connector.should_perform_credssp()) {
    ConnectorResult<void> credssp =
        co_await perform_credssp_step(framed, connector, output, std::move(server_name), std::move(server_public_key),
                                      network_client, std::move(kerberos));
    if (!credssp) co_return std::unexpected(std::move(credssp).error());
  }

  for (;;) {
    // Checked before each step, because this state is left through the handler's answer and not
    // through flight_step.
    if (const auto* pending = connector.connector_state().get<state::MultitransportPending>()) {
      // Sent now so that the gathered PDUs go ahead of the multitransport response and do not wait
      // for as long as the handler takes.
      ConnectorResult<void> sent = co_await send_flight(framed, output, connector);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      // The server's next PDUs wait in the stream while the handler decides.
      ConnectorResult<MultitransportAnswer> answer = co_await handler(pending->request, pending->soft_sync);
      if (!answer) {
        // The server still gets an answer when the handler fails. A failure to send it is only
        // logged, so the caller sees the handler's error and not the later one.
        ConnectorResult<void> abort = co_await complete_multitransport(framed, connector, kHresultAbort);
        if (!abort)
          detail::log().warn("Failed to send multitransport abort response response_error={}",
                             tessel::error::report(abort.error()));
        co_return std::unexpected(std::move(answer).error());
      }
      ConnectorResult<void> answered = co_await complete_multitransport(framed, connector, *answer);
      if (!answered) co_return std::unexpected(std::move(answered).error());
      // Back to the top to look at the new state; pending pointed into the one just completed and
      // must not be used again.
      continue;
    }

    ConnectorResult<void> stepped = co_await flight_step(framed, connector, output);
    if (!stepped) co_return std::unexpected(std::move(stepped).error());
    // The step that completes the sequence may also have written PDUs, so they are flushed before
    // success is reported; returning first would lose them with output.
    if (std::optional<ConnectionResult> result = connector.take_connection_result()) {
      ConnectorResult<void> sent = co_await send_flight(framed, output, connector);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      detail::log().info("Connected with success");
      co_return std::move(*result);
    }
  }
}

asio::awaitable<ConnectorResult<ConnectionResult>> connect_finalize(Upgraded token, ClientConnector connector,
                                                                    Framed& framed, NetworkClient& network_client,
                                                                    connector::ServerName server_name,
                                                                    std::vector<std::uint8_t> server_public_key,
                                                                    std::optional<KerberosConfig> kerberos) {
  // Answers each multitransport request with an abort code. That is an ordinary answer and not an
  // error, so the sequence goes on after it.
  MultitransportHandler decline = [](pdu::MultitransportRequestPdu,
                                     bool) -> asio::awaitable<ConnectorResult<MultitransportAnswer>> {
    co_return MultitransportAnswer(kHresultAbort);
  };
  auto result = co_await connect_finalize_with_multitransport(token, std::move(connector), framed, network_client,
                                                              std::move(server_name), std::move(server_public_key),
                                                              std::move(kerberos), std::move(decline));
  co_return result;
}

ConnectorError connect_timed_out_error(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string text = "the server did not complete the connection sequence within ";
  // Whole seconds are shown as such: 15000 ms gives "15 s", while 1500 ms stays "1500 ms". The
  // cast above cuts off fractions of a millisecond, so a limit below 1 ms reads "0 s".
  text += ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return ConnectorErrorExt::custom("connection sequence timed out", IoError(IoErrorKind::TimedOut, std::move(text)));
}

}  // namespace tessel::async
