// The host drive back end behind the device-redirection channel, on tmpfs (a temporary folder where
// /dev/shm is not writable), on one core:
// - sequential 64 KiB Read and Write requests over a 256 MiB file through `Rdpdr::process` (each
//   answer encoded as the session sends it), in bytes per second; "of local" is that speed as a
//   fraction of a plain pread/pwrite loop of the same sizes over the same file, and "of memcpy" as a
//   fraction of one memcpy of the same bytes, both timed in the same run;
// - a listing of a folder of 10,000 files, one entry per request as the server asks, in entries per
//   second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/rdpdr_native/nix/testing/drive_session.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpdr_native;
using namespace tessel::rdpdr_native::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::uint32_t kChunk = 64 << 10;
constexpr std::size_t kListed = 10'000;

struct Fixture {
  TempDir tmp;
  fs::path root = tmp.path() / "share";
  std::shared_ptr<DriveTable> table = std::make_shared<DriveTable>();
  std::unique_ptr<DriveSession> session;

  Fixture() {
    spdlog::set_level(spdlog::level::warn);
    fs::create_directories(root);
    table->insert(1, root.string());
    session = std::make_unique<DriveSession>(table);
  }
};

// Seconds of the best of three local passes over the file in 64 KiB chunks.
double local_pass(const fs::path& path, bool writing) {
  const int fd = ::open(path.c_str(), writing ? O_WRONLY : O_RDONLY);
  std::vector<std::uint8_t> buffer(kChunk, 0x5A);
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    for (std::size_t offset = 0; offset < kFileBytes; offset += kChunk) {
      const ssize_t n = writing ? ::pwrite(fd, buffer.data(), kChunk, static_cast<off_t>(offset))
                                : ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(offset));
      if (n != static_cast<ssize_t>(kChunk)) break;
      benchmark::DoNotOptimize(buffer.data());
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  return best;
}

void sequential(benchmark::State& state, bool writing) {
  Fixture f;
  const fs::path file = f.root / "big.bin";
  {
    std::vector<std::uint8_t> block(1 << 20, 0xA5);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t i = 0; i < kFileBytes / block.size(); ++i)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    ::close(fd);
  }
  const auto opened = f.session->create("\\big.bin", 1, 0, kGenericRead | kGenericWrite);
  if (opened.status != 0) return state.SkipWithError("not opened");
  // The requests, made once: only the offset changes between them.
  std::vector<Bytes> requests;
  const Bytes data(kChunk, 0x3C);
  for (std::size_t offset = 0; offset < kFileBytes; offset += kChunk) {
    const Bytes body = writing ? ServerMessages::write_body(offset, data) : ServerMessages::read_body(kChunk, offset);
    requests.push_back(ServerMessages::io(1, opened.file_id, 1,
                                          writing ? rdpdr::MajorFunction::Write : rdpdr::MajorFunction::Read, body));
  }
  double seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    for (const Bytes& request : requests) {
      auto out = f.session->channel().process(request);
      if (!out || out->size() != 1) return state.SkipWithError("no answer");
      auto wire = out->front().encode_unframed_pdu();
      if (!wire || (!writing && wire->size() != 20 + kChunk)) return state.SkipWithError("short answer");
      benchmark::DoNotOptimize(wire->data());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    allocations += g_allocations.load() - before;
    state.SetIterationTime(took);
    seconds += took;
  }
  const double per_pass = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  state.counters["of local"] = local_pass(file, writing) / per_pass;
  report_memcpy_fraction(state, kFileBytes, seconds);
  state.counters["allocs/request"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * requests.size());
}

void BM_SequentialRead(benchmark::State& state) { sequential(state, false); }
BENCHMARK(BM_SequentialRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SequentialWrite(benchmark::State& state) { sequential(state, true); }
BENCHMARK(BM_SequentialWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Listing(benchmark::State& state) {
  Fixture f;
  fs::create_directories(f.root / "many");
  for (std::size_t i = 0; i < kListed; ++i) {
    const fs::path name = f.root / "many" / ("file-" + std::to_string(i) + ".txt");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
  }
  const auto dir = f.session->create("\\many", 1, 1);
  if (dir.status != 0) return state.SkipWithError("not opened");
  const Bytes first = ServerMessages::io(1, dir.file_id, 1, rdpdr::MajorFunction::DirectoryControl,
                                         ServerMessages::query_directory_body(3, true, "\\many\\*"), 1);
  const Bytes next = ServerMessages::io(1, dir.file_id, 1, rdpdr::MajorFunction::DirectoryControl,
                                        ServerMessages::query_directory_body(3, false, ""), 1);
  std::size_t entries = 0;
  for (auto _ : state) {
    std::size_t listed = 0;
    for (const Bytes* request = &first;; request = &next) {
      auto out = f.session->channel().process(*request);
      if (!out || out->size() != 1) return state.SkipWithError("no answer");
      auto wire = out->front().encode_unframed_pdu();
      if (!wire) return state.SkipWithError("not encoded");
      if (get_u32(*wire, kStatusAt) != 0) break;
      ++listed;
    }
    if (listed != kListed) return state.SkipWithError("listing incomplete");
    entries += listed;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries));
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

}  // namespace
