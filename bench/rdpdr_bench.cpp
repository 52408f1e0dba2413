// The device-redirection channel's I/O path on one core, with a back end that serves one file from
// memory: a 64 KiB Read and a 64 KiB Write request decoded by `Rdpdr::process`, routed to the back
// end and answered, the answer encoded as the session sends it. Reports bytes per second, "of
// memcpy" (that speed as a fraction of one memcpy of the same bytes, timed in the same run) and the
// allocations per request; and the allocations of the session's idle 50-ms tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpdr;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kChunk = 64 << 10;
constexpr std::size_t kFileBytes = std::size_t{16} << 20;
constexpr std::uint32_t kDevice = 1;
constexpr std::uint32_t kFileId = 5;

// One file in memory behind every file id: reads copy out of it, writes into it; nothing else is
// asked of it here.
class MemoryBackend final : public RdpdrBackend {
 public:
  std::string debug() const override { return "MemoryBackend"; }
  pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t, std::uint32_t) override { return {}; }
  pdu::PduResult<Messages> handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>&, const ScardCall&) override {
    return Messages{};
  }
  pdu::PduResult<Messages> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    Messages out;
    if (const auto* read = std::get_if<DeviceReadRequest>(&request.value)) {
      const std::uint64_t from = std::min<std::uint64_t>(read->offset, file.size());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(read->length, file.size() - from));
      DeviceReadResponse answer{DeviceIoResponse::for_request(read->device_io_request, NtStatus::STATUS_SUCCESS),
                                Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                                      file.begin() + static_cast<std::ptrdiff_t>(from + n))};
      out.push_back(rdpdr_message(RdpdrPdu{std::move(answer)}));
    } else if (const auto* write = std::get_if<DeviceWriteRequest>(&request.value)) {
      const std::uint64_t at = std::min<std::uint64_t>(write->offset, file.size());
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(write->write_data.size(), file.size() - at));
      std::memcpy(file.data() + at, write->write_data.data(), n);
      out.push_back(rdpdr_message(RdpdrPdu{
          DeviceWriteResponse{DeviceIoResponse::for_request(write->device_io_request, NtStatus::STATUS_SUCCESS),
                              static_cast<std::uint32_t>(n)}}));
    }
    return out;
  }

  Bytes file = Bytes(kFileBytes, 0xA5);
};

Bytes encode(const RdpdrPdu& pdu) { return core::encode_vec(pdu).value(); }

void put_u32(Bytes& b, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t x) {
  put_u32(b, static_cast<std::uint32_t>(x));
  put_u32(b, static_cast<std::uint32_t>(x >> 32));
}

// The server's request: the I/O header, Length (or the write's length), Offset, 20 bytes of
// padding, then the data of a write.
Bytes io_request(MajorFunction major, std::uint32_t completion_id, std::uint64_t offset, const Bytes* data) {
  Bytes out = encode(RdpdrPdu{DeviceIoRequest{kDevice, kFileId, completion_id, major, MinorFunction{0}}});
  put_u32(out, data != nullptr ? static_cast<std::uint32_t>(data->size()) : kChunk);
  put_u64(out, offset);
  out.resize(out.size() + 20, 0);
  if (data != nullptr) out.insert(out.end(), data->begin(), data->end());
  return out;
}

// A channel past its opening with drive 1 announced and accepted, as xrdp opens it.
std::unique_ptr<Rdpdr> open_channel() {
  auto channel = std::make_unique<Rdpdr>(std::make_unique<MemoryBackend>(), "ORVEX-BENCH");
  channel->with_drives(std::vector<RdpdrDrive>{{"Memory", kDevice}});
  CoreCapability caps;
  caps.kind = CoreCapabilityKind::ServerCoreCapabilityRequest;
  GeneralCapabilitySet general;
  general.protocol_minor_version = 0x000C;
  caps.capabilities.push_back(CapabilityMessage::general(general));
  caps.capabilities.push_back(CapabilityMessage::empty(CapabilityType::Drive, 1));
  for (const Bytes& message :
       {encode(RdpdrPdu{VersionAndIdPdu{1, 0x000C, 7, VersionAndIdPduKind::ServerAnnounceRequest}}),
        encode(RdpdrPdu{caps}),
        encode(RdpdrPdu{VersionAndIdPdu{1, 0x000C, 7, VersionAndIdPduKind::ServerClientIdConfirm}}),
        encode(RdpdrPdu{UserLoggedon{}}), encode(RdpdrPdu{ServerDeviceAnnounceResponse{kDevice, 0}})}) {
    if (!channel->process(message)) return nullptr;
  }
  return channel;
}

void io(benchmark::State& state, MajorFunction major) {
  auto channel = open_channel();
  if (!channel) return state.SkipWithError("channel did not open");
  const bool writing = major == MajorFunction::Write;
  const Bytes data(kChunk, 0x3C);
  // Requests over the whole file, made once: the channel is handed the bytes as the session's
  // reassembly hands them over.
  std::vector<Bytes> requests;
  for (std::uint32_t i = 0; i < kFileBytes / kChunk; ++i)
    requests.push_back(io_request(major, i, std::uint64_t{i} * kChunk, writing ? &data : nullptr));
  const std::size_t answer_size = writing ? 4 + 17 : 4 + 16 + kChunk;

  double seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    for (const Bytes& request : requests) {
      auto out = channel->process(request);
      if (!out || out->size() != 1) return state.SkipWithError("no answer");
      auto wire = out->front().encode_unframed_pdu();
      if (!wire || wire->size() != answer_size) return state.SkipWithError("wrong answer");
      benchmark::DoNotOptimize(wire->data());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    allocations += g_allocations.load() - before;
    state.SetIterationTime(took);
    seconds += took;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  report_memcpy_fraction(state, kFileBytes, seconds);
  state.counters["allocs/request"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * requests.size());
}

void BM_Read64KiB(benchmark::State& state) { io(state, MajorFunction::Read); }
BENCHMARK(BM_Read64KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_Write64KiB(benchmark::State& state) { io(state, MajorFunction::Write); }
BENCHMARK(BM_Write64KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The session's 50-ms tick with nothing deferred.
void BM_IdleTick(benchmark::State& state) {
  auto channel = open_channel();
  if (!channel) return state.SkipWithError("channel did not open");
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    auto out = channel->poll_deferred_messages();
    allocations += g_allocations.load() - before;
    if (!out || !out->empty()) return state.SkipWithError("the idle tick sent something");
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["allocs/tick"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleTick);

}  // namespace
