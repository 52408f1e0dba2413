// Clipboard text throughput on one core: a Format Data Response of 16 MiB of UTF-16 text taken in
// by the clipboard channel (decoded and handed to the back end as an owned record), and the same
// answer sent by it (submitted, encoded and cut into static-channel chunks framed for the wire, as
// the session sends them). Reports bytes of text per second, "of memcpy" (that speed as a
// fraction of one memcpy of the same bytes, timed in the same run) and allocations per message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/cliprdr/stub.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/svc/svc.hpp"

namespace {

using namespace tessel;
using namespace tessel::cliprdr;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kTextBytes = std::size_t{16} << 20;

// UTF-16LE text (Cyrillic and Latin) ending in a zero unit.
Bytes utf16_text(std::size_t bytes) {
  Bytes v(bytes);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint16_t unit = (i / 2) % 3 == 0 ? 0x0430 + (i / 2) % 32 : 'a' + (i / 2) % 26;
    v[i] = static_cast<std::uint8_t>(unit);
    v[i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  v[bytes - 2] = v[bytes - 1] = 0;
  return v;
}

// The stub back end, keeping what it is handed until the next message, as a back end holding the
// latest paste would.
class Sink final : public StubCliprdrBackend {
 public:
  void on_format_data_response(FormatDataResponse response) override { last = std::move(response); }

  FormatDataResponse last;
};

// A channel past its opening.
std::unique_ptr<Cliprdr> ready_channel(Sink*& sink) {
  auto backend = std::make_unique<Sink>();
  sink = backend.get();
  auto channel = Cliprdr::with_all_config(std::move(backend), std::chrono::seconds(60), std::chrono::seconds(7200),
                                          std::chrono::seconds(60));
  const Bytes accepted = core::encode_vec(ClipboardPdu(FormatListResponse::Ok)).value();
  if (!channel->process(accepted)) return nullptr;
  return channel;
}

void report(benchmark::State& state, double seconds, std::size_t allocations) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextBytes));
  report_memcpy_fraction(state, kTextBytes, seconds);
  state.counters["allocs/message"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_ReceiveText(benchmark::State& state) {
  Sink* sink = nullptr;
  auto channel = ready_channel(sink);
  if (!channel) return state.SkipWithError("channel did not open");
  // The reassembled message as the channel layer hands it over.
  const Bytes message =
      core::encode_vec(ClipboardPdu(FormatDataResponse{false, pdu::MaybeOwnedBytes::owned(utf16_text(kTextBytes))}))
          .value();
  double seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    auto out = channel->process(message);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    allocations += g_allocations.load() - before;
    if (!out || sink->last.data.size() != kTextBytes) return state.SkipWithError("text not handed over");
    benchmark::DoNotOptimize(sink->last.data.bytes().data());
  }
  report(state, seconds, allocations);
}
BENCHMARK(BM_ReceiveText)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SendText(benchmark::State& state) {
  Sink* sink = nullptr;
  auto channel = ready_channel(sink);
  if (!channel) return state.SkipWithError("channel did not open");
  const Bytes text = utf16_text(kTextBytes);
  double seconds = 0;
  std::size_t allocations = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    // The back end's owned answer is made outside the timing: its copy is the back end's.
    FormatDataResponse response{false, pdu::MaybeOwnedBytes::owned(text)};
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    auto messages = channel->submit_format_data(std::move(response));
    if (!messages) return state.SkipWithError("refused");
    auto wire = svc::client_encode_svc_messages_with_max_chunk_len(std::move(*messages), 1004, 1007,
                                                                   svc::ChunkProcessor::kMinChunkLength);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    allocations += g_allocations.load() - before;
    if (!wire) return state.SkipWithError("not encoded");
    frames = wire->size();
    benchmark::DoNotOptimize(wire->data());
  }
  report(state, seconds, allocations);
  state.counters["wire bytes"] = static_cast<double>(frames);
}
BENCHMARK(BM_SendText)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
