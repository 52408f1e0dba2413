// Encoding and decoding of the gateway's packets. A data packet is encoded into a buffer the
// caller keeps (the header written in place, the data copied once) and decoded as a view of the
// received bytes, so encoding should run near memcpy speed and decoding should take the same time
// whatever the data's size. Reports, per packet: "of memcpy" (the encoder's rate as a fraction of
// a memcpy of the same packet bytes, timed in the same run), "allocs/packet" (heap allocations),
// and for comparison MemcpyReference, a plain memcpy of the same bytes under the same harness.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/proto/packets.hpp"

namespace {

using namespace tessel::mstsgu;
using tessel::core::ReadCursor;
using tessel::core::WriteCursor;
using Buf = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Buf payload(std::size_t n) {
  Buf out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

void report_allocations(benchmark::State& state, std::size_t before) {
  if (state.iterations() == 0) return;
  state.counters["allocs/packet"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_DataPktEncode(benchmark::State& state) {
  const Buf data = payload(static_cast<std::size_t>(state.range(0)));
  const DataPkt pkt{data};
  Buf out(pkt.size());
  const std::size_t allocations = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    WriteCursor cursor(out);
    if (!pkt.encode(cursor)) std::abort();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report_allocations(state, allocations);
  report_memcpy_fraction(state, out.size(), seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_DataPktDecode(benchmark::State& state) {
  const Buf data = payload(static_cast<std::size_t>(state.range(0)));
  Buf packet(DataPkt{data}.size());
  WriteCursor writer(packet);
  if (!DataPkt{data}.encode(writer)) std::abort();
  const std::size_t allocations = g_allocations.load();
  for (auto _ : state) {
    ReadCursor cursor(packet);
    auto hdr = PktHdr::decode(cursor);
    auto pkt = DataPkt::decode(cursor);
    if (!hdr || !pkt || hdr->length != packet.size()) std::abort();
    benchmark::DoNotOptimize(pkt->data.data());
    benchmark::DoNotOptimize(pkt->data.size());
  }
  report_allocations(state, allocations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

// A memcpy of the bytes of one data packet, for the figures above.
void BM_MemcpyReference(benchmark::State& state) {
  const Buf from = payload(static_cast<std::size_t>(state.range(0)) + 10);
  Buf to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}

// The packets of the tunnel sequence and the I/O task, encoded into a buffer the caller keeps.
template <class Encode>
void encode_control(benchmark::State& state, std::size_t size, Encode encode) {
  Buf out(size);
  const std::size_t allocations = g_allocations.load();
  for (auto _ : state) {
    WriteCursor cursor(out);
    if (!encode(cursor)) std::abort();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report_allocations(state, allocations);
}

void BM_EncodeHandshakeReq(benchmark::State& state) {
  const HandshakeReqPkt pkt{0, extended_auth::ntlm_sspi, 1, 0};
  encode_control(state, pkt.size(), [&](WriteCursor& c) { return pkt.encode(c); });
}
void BM_EncodeTunnelReq(benchmark::State& state) {
  const TunnelReqPkt pkt{0x14, 0, 0x1122334455667788};
  encode_control(state, pkt.size(), [&](WriteCursor& c) { return pkt.encode(c); });
}
void BM_EncodeTunnelAuth(benchmark::State& state) {
  const TunnelAuthPkt pkt{0, "workstation-0042"};
  encode_control(state, pkt.size(), [&](WriteCursor& c) { return pkt.encode(c); });
}
void BM_EncodeChannel(benchmark::State& state) {
  const ChannelPkt pkt{{"rdp-host-17.corp.example"}, 3389, 3};
  encode_control(state, pkt.size(), [&](WriteCursor& c) { return pkt.encode(c); });
}
void BM_EncodeKeepalive(benchmark::State& state) {
  encode_control(state, KeepalivePkt{}.size(), [](WriteCursor& c) { return KeepalivePkt{}.encode(c); });
}
void BM_EncodeCloseResponse(benchmark::State& state) {
  const ChannelClosePkt pkt{0};
  encode_control(state, pkt.size(), [&](WriteCursor& c) { return pkt.encode_as(PktTy::ChannelCloseResponse, c); });
}

// Received control packets, header and body. Records that keep owned bytes (a certificate, a
// consent message) allocate them; the others allocate nothing.
template <class T>
void decode_control(benchmark::State& state, const Buf& packet) {
  const std::size_t allocations = g_allocations.load();
  for (auto _ : state) {
    ReadCursor cursor(packet);
    auto hdr = PktHdr::decode(cursor);
    auto pkt = T::decode(cursor);
    if (!hdr || !pkt) std::abort();
    benchmark::DoNotOptimize(&*pkt);
  }
  report_allocations(state, allocations);
}

Buf packet_of(PktTy ty, const Buf& body) {
  Buf out(8 + body.size());
  WriteCursor cursor(out);
  if (!PktHdr{ty, 0, static_cast<std::uint32_t>(out.size())}.encode(cursor)) std::abort();
  cursor.write_slice(body);
  return out;
}

void BM_DecodeHandshakeResp(benchmark::State& state) {
  decode_control<HandshakeRespPkt>(state, packet_of(PktTy::HandshakeResp, {0, 0, 0, 0, 1, 0, 2, 0, 4, 0}));
}
void BM_DecodeTunnelResp(benchmark::State& state) {
  // Tunnel id, capabilities and a 64-byte consent message.
  Buf body{5, 0, 0, 0, 0, 0, 0x13, 0, 0, 0, 7, 0, 0, 0, 0x3F, 0, 0, 0, 64, 0};
  for (int i = 0; i < 32; ++i) body.insert(body.end(), {static_cast<std::uint8_t>('a' + i % 26), 0});
  decode_control<TunnelRespPkt>(state, packet_of(PktTy::TunnelResp, body));
}
void BM_DecodeTunnelAuthResp(benchmark::State& state) {
  decode_control<TunnelAuthRespPkt>(
      state, packet_of(PktTy::TunnelAuthResponse, {0, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0, 0, 0, 0x2C, 1, 0, 0}));
}
void BM_DecodeChannelResp(benchmark::State& state) {
  decode_control<ChannelResp>(state, packet_of(PktTy::ChannelResp, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}
void BM_DecodeChannelClose(benchmark::State& state) {
  decode_control<ChannelClosePkt>(state, packet_of(PktTy::ChannelClose, {0, 0, 0, 0}));
}

}  // namespace

// 8182 bytes fill the I/O task's 8192-byte packet buffer; 65535 is the most a packet carries.
BENCHMARK(BM_DataPktEncode)->Arg(8182)->Arg(65535);
BENCHMARK(BM_DataPktDecode)->Arg(8182)->Arg(65535);
BENCHMARK(BM_MemcpyReference)->Arg(8182)->Arg(65535);
BENCHMARK(BM_EncodeHandshakeReq);
BENCHMARK(BM_EncodeTunnelReq);
BENCHMARK(BM_EncodeTunnelAuth);
BENCHMARK(BM_EncodeChannel);
BENCHMARK(BM_EncodeKeepalive);
BENCHMARK(BM_EncodeCloseResponse);
BENCHMARK(BM_DecodeHandshakeResp);
BENCHMARK(BM_DecodeTunnelResp);
BENCHMARK(BM_DecodeTunnelAuthResp);
BENCHMARK(BM_DecodeChannelResp);
BENCHMARK(BM_DecodeChannelClose);
