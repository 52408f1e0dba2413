// Decompression speed of MPPC 64K, NCRUSH and XCRUSH on the streams of the bulk fixtures
// (bitmap-like and text-like PDUs from an independent compressor, sharing one history).
// Reports decompressed bytes per second, and "of memcpy": that rate as a fraction of a memcpy of the
// same output, timed in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "memcpy_reference.hpp"
#include "tessel/bulk/bulk.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pdu {
  std::uint8_t flags;
  Bytes compressed;
  std::size_t original_size;
};

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::vector<Pdu> load(const char* name, Bytes* originals) {
  std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/src/tessel/bulk/testdata/" + name, std::ios::binary);
  const Bytes file(std::istreambuf_iterator<char>(in), {});
  std::vector<Pdu> pdus;
  for (std::size_t at = 0; at + 5 <= file.size();) {
    Pdu pdu{file[at], {}, 0};
    const std::uint32_t compressed = le32(file, at + 1);
    pdu.compressed.assign(file.begin() + at + 5, file.begin() + at + 5 + compressed);
    at += 5 + compressed;
    pdu.original_size = le32(file, at);
    originals->insert(originals->end(), file.begin() + at + 4, file.begin() + at + 4 + pdu.original_size);
    at += 4 + pdu.original_size;
    pdus.push_back(std::move(pdu));
  }
  if (pdus.empty()) {
    std::fprintf(stderr, "no fixture %s\n", name);
    std::exit(1);
  }
  return pdus;
}

// Replays one stream per iteration. The first PDU is made to restart its history (MPPC at front,
// NCRUSH flushed, XCRUSH level-1 at front) so that every iteration decodes the same bytes.
void decompress_stream(benchmark::State& state, const char* name) {
  Bytes originals;
  std::vector<Pdu> pdus = load(name, &originals);
  const std::uint8_t type = pdus.front().flags & tessel::bulk::kCompressionTypeMask;
  if (type <= 1) pdus.front().flags |= tessel::bulk::kPacketAtFront;
  if (type == 2) pdus.front().flags |= tessel::bulk::kPacketFlushed;
  if (type == 3) pdus.front().compressed[0] |= 0x04;

  tessel::bulk::BulkCompressor bulk(tessel::pdu::CompressionType::Rdp61);
  Bytes check;
  for (const Pdu& pdu : pdus) {
    auto out = bulk.decompress(pdu.compressed, pdu.flags);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    check.insert(check.end(), out->begin(), out->end());
  }
  if (check != originals) {
    state.SkipWithError("output differs from the originals");
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Pdu& pdu : pdus) {
      auto out = bulk.decompress(pdu.compressed, pdu.flags);
      benchmark::DoNotOptimize(out);
    }
  }
  report_memcpy_fraction(state, originals.size(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(originals.size()));
}

void BM_Mppc64k(benchmark::State& state) { decompress_stream(state, "mppc64k.bin"); }
void BM_Mppc8k(benchmark::State& state) { decompress_stream(state, "mppc8k.bin"); }
void BM_NCrush(benchmark::State& state) { decompress_stream(state, "ncrush.bin"); }
void BM_XCrush(benchmark::State& state) { decompress_stream(state, "xcrush.bin"); }

}  // namespace

BENCHMARK(BM_Mppc64k);
BENCHMARK(BM_Mppc8k);
BENCHMARK(BM_NCrush);
BENCHMARK(BM_XCrush);
