// How the pipe proxy frames what the local program writes: each chunk read from the socket goes to
// the server as one message of the channel, cut into DataFirst and Data PDUs. The input's first
// four bytes give the channel id (so that every id width is met), the rest is the chunk. Every PDU
// must decode as the server reads it, carry the channel's id, and the server's reassembly must give
// back the chunk exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tessel/core/decode.hpp"
#include "tessel/dvc/dvc.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/dvc_pipe_proxy/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  if (size < 4) return 0;
  std::uint32_t channel_id = 0;
  std::memcpy(&channel_id, data, 4);
  const std::span<const std::uint8_t> chunk(data + 4, size - 4);

  auto messages = dvc_pipe_proxy::encode_chunk(channel_id, chunk);
  if (!messages) std::abort();
  if (chunk.empty() != messages->empty()) std::abort();

  dvc::CompleteData reassembly(std::make_shared<dvc::ReassemblyBudget>(dvc::CompleteData::kMaxMessageLength));
  std::vector<std::uint8_t> delivered;
  std::size_t complete = 0;
  for (const auto& m : *messages) {
    auto bytes = m.encode_unframed_pdu();
    if (!bytes) std::abort();
    auto pdu = core::decode<dvc::DrdynvcClientPdu>(*bytes);
    if (!pdu) std::abort();
    const auto* pdu_data = std::get_if<dvc::DrdynvcDataPdu>(&pdu->value);
    if (pdu_data == nullptr || pdu_data->channel_id() != channel_id) std::abort();
    auto message = reassembly.process_data(*pdu_data);
    if (!message) std::abort();
    if (*message) {
      ++complete;
      delivered.assign((*message)->begin(), (*message)->end());
    }
  }
  if (!chunk.empty() && (complete != 1 || !std::equal(chunk.begin(), chunk.end(), delivered.begin(), delivered.end())))
    std::abort();
  return 0;
}
