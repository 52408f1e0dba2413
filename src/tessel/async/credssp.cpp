/*
 * Carries a CredSSP exchange between the connector's sequence, the framed stream and the caller's
 * network client. perform_credssp_step takes the connector in its CredSSP phase, builds the
 * sequence and the first request, hands both to perform_credssp and marks the phase done only on
 * success. Each round of perform_credssp lets the provider process one TSRequest through
 * resolve_generator, sends the reply and reads the server's next message. The output buffer is
 * reused from round to round and wiped after each send.
 */
#include "tessel/async/credssp.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tessel/async/log.hpp"
#include "tessel/auth/secret.hpp"

// g++ 12 reports the frames of coroutines that take a large argument by value as freed by a
// mismatched operator delete; Asio allocates and frees them with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessel::async {

using connector::ConnectorError;
using connector::ConnectorErrorExt;
using connector::ConnectorErrorKind;
using connector::ConnectorResult;

namespace {

// A server that refuses the credentials of network-level authentication just closes the
// connection; the bare end-of-stream would not say where or why.
IoError name_the_phase(IoError error) {
  // Other failures, such as a reset, get the phase's name from as_server_close; only a plain end
  // of stream is taken as a likely refusal. The kind stays UnexpectedEof, so callers can still
  // test for it.
  if (error.kind() != IoErrorKind::UnexpectedEof)
    return as_server_close(std::move(error), "network-level authentication (CredSSP)");
  return IoError(IoErrorKind::UnexpectedEof,
                 "the server closed the connection during network-level authentication (CredSSP), likely because "
                 "it refused the credentials");
}

}  // namespace

asio::awaitable<ConnectorResult<auth::ProcessResult>> resolve_generator(auth::CredsspGenerator generator,
                                                                        NetworkClient& network_client) {
  auth::CredsspGenerator::Step step = generator.start();
  // The request points into step, so it is valid only until step is assigned again; the send is
  // awaited before that happens.
  while (const auto* request = std::get_if<auth::NetworkRequest>(&step)) {
    ConnectorResult<std::vector<std::uint8_t>> reply = co_await network_client.send(*request);
    // A failed send ends the exchange: the generator is dropped without being resumed.
    if (!reply) co_return std::unexpected(std::move(reply).error());
    step = generator.resume(std::move(*reply));
  }
  // The loop ends only when step no longer holds a request, so the final result is what remains.
  auto& result = std::get<auth::AuthResult<auth::ProcessResult>>(step);
  if (!result)
    co_return std::unexpected(ConnectorError(
        "CredSSP", {ConnectorErrorKind::Credssp{
                       std::make_shared<tessel::error::BoxedSource<auth::AuthError>>(std::move(result).error())}}));
  co_return std::move(*result);
}

asio::awaitable<ConnectorResult<void>> perform_credssp(Framed& framed, NetworkClient& network_client,
                                                       core::WriteBuf& output, connector::CredsspSequence sequence,
                                                       auth::TsRequest first_request) {
  detail::log().trace("perform_credssp span=perform_credssp");
  auth::TsRequest current = std::move(first_request);
  for (;;) {
    // Declared outside the inner scope so that it outlives the generator, which is gone before the
    // sequence is used again.
    ConnectorResult<auth::ProcessResult> result;
    {
      auth::CredsspGenerator generator = sequence.process_ts_request(std::move(current));
      detail::log().trace("resolving network");
      result = co_await resolve_generator(std::move(generator), network_client);
    }
    if (!result) co_return std::unexpected(std::move(result).error());

    // The message must start at the front of the buffer, because the send below takes the first n
    // filled bytes.
    output.clear();
    ConnectorResult<connector::Written> written = sequence.handle_process_result(std::move(*result), output);
    if (!written) co_return std::unexpected(std::move(written).error());
    if (!written->is_nothing()) {
      const std::size_t n = *written->size();
      detail::log().trace("Send response response_len={}", n);
      IoResult<void> sent = co_await framed.write_all(output.filled().first(n));
      // The message carried an NTLM response (or sealed credentials): not left in the buffer.
      output.clear();
      // Clearing only moves the fill mark back, which makes the first n unfilled bytes the message
      // just sent. The wipe comes before the check of sent, so a failed write leaves nothing
      // behind either.
      auth::wipe(output.unfilled_to(n));
      if (!sent) co_return std::unexpected(ConnectorErrorExt::custom("write all", std::move(sent).error()));
    }

    const pdu::PduHint* hint = sequence.next_pdu_hint();
    // No hint means the sequence expects nothing more. With HYBRID that is right after the
    // credentials; with HYBRID_EX one more read fetches the server's early authorization result.
    if (hint == nullptr) co_return ConnectorResult<void>();
    detail::log().debug("Wait for PDU hint={}", hint->debug());
    IoResult<SharedBytes> pdu = co_await framed.read_by_hint(*hint);
    if (!pdu)
      co_return std::unexpected(
          ConnectorErrorExt::custom("read frame by hint", name_the_phase(std::move(pdu).error())));
    detail::log().trace("PDU received length={}", pdu->size());
    ConnectorResult<std::optional<auth::TsRequest>> next = sequence.decode_server_message(pdu->bytes());
    if (!next) co_return std::unexpected(std::move(next).error());
    // No further request means the server's message ended the exchange, as an early authorization
    // result of 0 does; a result of 5 comes back as an error above.
    if (!*next) co_return ConnectorResult<void>();
    current = std::move(**next);
  }
}

asio::awaitable<ConnectorResult<void>> perform_credssp_step(Framed& framed, connector::ClientConnector& connector,
                                                            core::WriteBuf& output, connector::ServerName server_name,
                                                            std::vector<std::uint8_t> server_public_key,
                                                            NetworkClient& network_client,
                                                            std::optional<KerberosConfig> kerberos) {
  // Checked first because the state lookup below dereferences its result without a test and is
  // only valid in this phase.
  if (!connector.should_perform_credssp()) {
    std::fputs("assertion failed: connector.should_perform_credssp()\n", stderr);
    std::abort();
  }
  detail::log().trace("perform_credssp_step span=perform_credssp_step");
  detail::log().debug("Begin CredSSP connector.state={}", connector.state().name());
  pdu::SecurityProtocol selected =
      connector.connector_state().get<connector::client_state::Credssp>()->selected_protocol;
  auto init =
      connector::CredsspSequence::init(connector.config().credentials, connector.config().domain, selected,
                                       std::move(server_name), std::move(server_public_key), std::move(kerberos));
  // On success init holds a pair: the sequence, and the request that starts its first round.
  if (!init) co_return std::unexpected(std::move(init).error());
  ConnectorResult<void> done =
      co_await perform_credssp(framed, network_client, output, std::move(init->first), std::move(init->second));
  if (!done) co_return std::unexpected(std::move(done).error());
  // Reached only after a complete exchange. After any failure the connector stays in its CredSSP
  // phase, so it cannot go on to the basic settings exchange unauthenticated.
  connector.mark_credssp_as_done();
  co_return ConnectorResult<void>();
}

}  // namespace tessel::async
