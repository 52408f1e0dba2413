// Dynamic channel throughput on one core: an 8 MiB message reassembled from 1590-byte data PDUs
// through the "drdynvc" handler, and one chunked into data PDUs. Reports message bytes per second,
// and as "of_memcpy" that speed as a fraction of copying the same bytes once with memcpy, timed in
// the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tessel/dvc/client.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageSize = std::size_t{8} << 20;
constexpr std::uint32_t kChannel = 7;

// Byte i is i * 7 + 1 cut to eight bits, so i = 36 gives 253 and i = 37 wraps to 4. As 7 is odd,
// the sequence runs through 256 different values before it repeats.
Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// Takes each message and answers nothing.
class Sink final : public tessel::dvc::DvcProcessor {
 public:
  // Has to equal the name spelled out in the create message of BM_ReassembleThroughClient, or the
  // channel does not open.
  std::string channel_name() const override { return "SINK"; }
  tessel::pdu::PduResult<tessel::dvc::DvcMessages> start(std::uint32_t) override { return tessel::dvc::DvcMessages{}; }
  tessel::pdu::PduResult<tessel::dvc::DvcMessages> process(std::uint32_t, tessel::core::Bytes payload) override {
    received += payload.size();
    benchmark::DoNotOptimize(payload.data());
    return tessel::dvc::DvcMessages{};
  }
  std::size_t received = 0;
};

// A message that encodes from bytes it borrows.
struct View {
  tessel::core::Bytes bytes;
  tessel::core::EncodeResult<void> encode(tessel::core::WriteCursor& cursor) const {
    // Checks the room first, so a cursor that is too short gives an error instead of a partial
    // write.
    TESSEL_TRY(tessel::core::require_remaining("View::encode", cursor, bytes.size()));
    cursor.write_slice(bytes);
    return {};
  }
  const char* name() const { return "View"; }
  std::size_t size() const { return bytes.size(); }
};

// Seconds for `iterations` copies of `size` bytes.
double memcpy_seconds(std::size_t size, std::int64_t iterations) {
  const Bytes from = pattern(size);
  Bytes to(size);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < iterations; ++i) {
    std::memcpy(to.data(), from.data(), size);
    // Makes the compiler treat the copy as observed; without it the repeated identical copies
    // could be dropped and the reference would come out far too fast.
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double seconds) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageSize));
  // Both times cover the same number of 8 MiB messages: 0.5 s of memcpy against 2 s through the
  // channel gives 0.25.
  state.counters["of_memcpy"] = memcpy_seconds(kMessageSize, state.iterations()) / seconds;
}

void BM_ReassembleThroughClient(benchmark::State& state) {
  auto sink = std::make_unique<Sink>();
  // Taken before the move, since the client owns the sink afterwards; the pointer is good only as
  // long as the client keeps it.
  Sink* counted = sink.get();
  auto client = tessel::dvc::DrdynvcClient().with_dynamic_channel(std::move(sink));
  // The braces accept kChannel as a byte only because it is a constant that fits, so it must stay
  // below 256.
  const Bytes create{0x10, kChannel, 'S', 'I', 'N', 'K', 0};
  if (!client.process(Bytes{0x50, 0, 1, 0}) || !client.process(create)) {
    state.SkipWithError("channel did not open");
    return;
  }
  auto chunks = tessel::dvc::encode_dvc_messages(
      kChannel, tessel::dvc::dvc_messages(tessel::core::LegacyBytes{pattern(kMessageSize)}), {});
  std::vector<Bytes> pdus;
  // Encoded ahead of the clock, so that the loop times reassembly alone.
  for (const auto& chunk : *chunks) pdus.push_back(chunk.encode_unframed_pdu().value());

  const auto start = Clock::now();
  for (auto _ : state) {
    // One pass feeds exactly one whole message in order, so the same PDUs can be replayed on the
    // open channel in the next iteration.
    for (const Bytes& pdu : pdus) {
      auto out = client.process(pdu);
      benchmark::DoNotOptimize(out);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked before any rate is reported: three iterations must have delivered 25165824 bytes.
  if (counted->received != static_cast<std::size_t>(state.iterations()) * kMessageSize) {
    state.SkipWithError("messages were lost");
    return;
  }
  report(state, seconds);
}
BENCHMARK(BM_ReassembleThroughClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeDvcMessages(benchmark::State& state) {
  const Bytes message = pattern(kMessageSize);
  const auto start = Clock::now();
  for (auto _ : state) {
    // View borrows the message, which outlives the loop, so no extra 8 MiB copy is made here and
    // timed.
    auto out = tessel::dvc::encode_dvc_messages(kChannel, tessel::dvc::dvc_messages(View{message}), {});
    benchmark::DoNotOptimize(out);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report(state, seconds);
}
BENCHMARK(BM_EncodeDvcMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
