// The connect sequence on arbitrary gateway answers, and the consent message on arbitrary bytes.
// The input is a series of a 16-bit length and that many bytes, each one answer (its first two
// bytes the packet type). The sequence either fails or goes on, never past Done, and sends nothing
// after a failure. Consent text reaches the callback as well-formed UTF-8, and only from an even
// number of bytes.
// Seeds: tests/data/fuzz/gateway_tunnel_sequence_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel/core/utf.hpp"
#include "tessel/mstsgu/tunnel.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConsentCallback callback = [](std::string_view text) {
    const tessel::core::Bytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!tessel::core::is_valid_utf8(bytes)) std::abort();
    return text.size() % 2 == 0;
  };
  bool called = false;
  ConsentCallback direct = [&](std::string_view text) {
    called = true;
    return callback(text);
  };
  (void)evaluate_consent_message(tessel::core::Bytes(data, size), &direct, false);
  if (called && size % 2 != 0) std::abort();
  if (size > 0 && evaluate_consent_message(tessel::core::Bytes(data, size), nullptr, true)) std::abort();

  TunnelSequenceParams params;
  params.client_name = "fuzz";
  params.server = "rdp.example";
  params.port = 3389;
  params.consent = callback;
  TunnelSequence sequence(std::move(params));
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    tessel::core::ReadCursor cursor(tessel::core::Bytes(data + at + 2, n));
    at += 2 + n;
    auto header = PktHdr::decode(cursor);
    if (!header) continue;
    (void)sequence.take_outgoing();
    const bool was_done = sequence.done();
    auto fed = sequence.receive(*header, cursor.peek_remaining());
    if (was_done && fed) std::abort();
    if (!fed && (sequence.stage() != TunnelSequence::Stage::Failed || sequence.take_outgoing())) std::abort();
    if (!fed) break;
  }
  return 0;
}
