/*
 * Runs recorded and hand-built compressed PDUs through `BulkCompressor` and checks the bytes,
 * errors and counters that come out. The fixtures carry the expected output beside each PDU. The
 * captured sessions do not, so there the walker parses the server's framing and checks that the
 * decompressed updates have consistent headers and lengths. In both, one compressor takes a whole
 * stream in order, because later PDUs may copy from the history of earlier ones.
 */
#include "tessel/bulk/bulk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessel::bulk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  // A missing file is recorded as a failure but still returns empty bytes, since a gtest ASSERT
  // cannot be used in a function that returns a value; the callers' minimum counts then fail too.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned first: a promoted int shifted by 24 would run into the
  // sign bit from 0x80 up.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

struct FixturePdu {
  std::uint8_t flags;
  Bytes compressed;
  Bytes original;
};

// Records of the generator in tools/fixtures/: flags, length-prefixed compressed and original bytes.
std::vector<FixturePdu> read_fixture(const std::string& name) {
  const Bytes file = read_file(std::string(TESSEL_TESTDATA_DIR) + "/" + name);
  std::vector<FixturePdu> pdus;
  std::size_t at = 0;
  // A record with 3 compressed and 5 original bytes takes 1 + 4 + 3 + 4 + 5 = 17 bytes, and the
  // next one starts right after it.
  while (at < file.size()) {
    FixturePdu pdu;
    pdu.flags = file[at++];
    const std::uint32_t compressed = le32(file, at);
    pdu.compressed.assign(file.begin() + at + 4, file.begin() + at + 4 + compressed);
    at += 4 + compressed;
    const std::uint32_t original = le32(file, at);
    pdu.original.assign(file.begin() + at + 4, file.begin() + at + 4 + original);
    at += 4 + original;
    pdus.push_back(std::move(pdu));
  }
  return pdus;
}

TEST(BulkCompressor, IndependentCompressorStreamsDecompressToTheOriginals) {
  for (const char* name : {"mppc8k.bin", "mppc64k.bin", "ncrush.bin", "xcrush.bin"}) {
    SCOPED_TRACE(name);
    const auto pdus = read_fixture(name);
    ASSERT_GE(pdus.size(), 4u);
    BulkCompressor bulk(pdu::CompressionType::Rdp61);
    std::uint64_t in = 0, out = 0;
    for (std::size_t i = 0; i < pdus.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(pdus[i].flags & kPacketCompressed);  // every PDU exercises the decoder
      auto result = bulk.decompress(pdus[i].compressed, pdus[i].flags);
      ASSERT_TRUE(result) << result.error().to_string();
      // Compared before the next call, because the result is a view into a history that the next
      // call may overwrite.
      ASSERT_EQ(Bytes(result->begin(), result->end()), pdus[i].original);
      in += pdus[i].compressed.size();
      out += pdus[i].original.size();
    }
    EXPECT_EQ(bulk.total_compressed(), in);
    EXPECT_EQ(bulk.total_decompressed(), out);
  }
}

TEST(BulkCompressor, UncompressedFlagsReturnTheInput) {
  BulkCompressor bulk(pdu::CompressionType::K64);
  const Bytes input = {0xDE, 0xAD};
  for (int flags = 0; flags < 0x20; ++flags) {
    auto out = bulk.decompress(input, static_cast<std::uint8_t>(flags));
    ASSERT_TRUE(out);
    // Equal pointers show that the input itself is returned, not a copy, whatever type the low
    // bits name.
    EXPECT_EQ(out->data(), input.data());
    EXPECT_EQ(out->size(), input.size());
  }
  EXPECT_EQ(bulk.total_compressed(), 0u);
}

TEST(BulkCompressor, UnsupportedTypeFailsAndLeavesTheCounters) {
  BulkCompressor bulk(pdu::CompressionType::K64);
  // 0x25 marks the data as compressed with type 5, which no decoder handles; counters move only
  // after a successful decode.
  auto out = bulk.decompress(Bytes{1, 2, 3}, 0x25);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), BulkError::unsupported_compression_type(5));
  EXPECT_EQ(out.error().to_string(), "unsupported compression type: 0x05");
  EXPECT_EQ(BulkError::unsupported_compression_type(0x0F).to_string(), "unsupported compression type: 0x0f");
  EXPECT_EQ(bulk.total_compressed(), 0u);
  EXPECT_EQ(bulk.total_decompressed(), 0u);
}

TEST(BulkCompressor, ErrorTexts) {
  EXPECT_EQ(BulkError::output_buffer_too_small(10, 4).to_string(),
            "output buffer too small: need 10 bytes, but only 4 available");
  EXPECT_EQ(BulkError::history_buffer_overflow().to_string(), "history buffer overflow");
  EXPECT_EQ(BulkError::unexpected_end_of_input().to_string(), "unexpected end of input");
  EXPECT_EQ(BulkError::invalid_compressed_data("x").to_string(), "invalid compressed data: x");
}

TEST(BulkCompressor, MppcLevelsShareOneHistory) {
  BulkCompressor bulk(pdu::CompressionType::K64);
  // 64K PDU: literal 'q' (8 bits) then copy offset 1 (11111 000001) with length 4 (10 00).
  const Bytes first = {0x71, 0xF8, 0x30};
  // The copy overlaps its own output: offset 1 repeats the byte just written, so one literal grows
  // to five. The 23 bits used leave one padding bit.
  auto out = bulk.decompress(first, 0x21);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin(), out->end()), (Bytes{'q', 'q', 'q', 'q', 'q'}));
  // 8K PDU: copy offset 5 (1111 000101) with length 3 (0), against the same history.
  const Bytes second = {0xF1, 0x40};
  out = bulk.decompress(second, 0x20);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(Bytes(out->begin(), out->end()), (Bytes{'q', 'q', 'q'}));
  EXPECT_EQ(bulk.mppc().history_size(), 8192u);
  // The first PDU filled positions 0 to 4, so offset 5 from position 5 reaches the first 'q';
  // three more bytes end at 8. A history reset between the levels would break this copy.
  EXPECT_EQ(bulk.mppc().history_offset(), 8u);
}

// --- Real sessions -----------------------------------------------------------------------------

// Walks a server byte stream frame by frame (TPKT or fast-path) and decompresses, in order and
// with one compressor, every compressed fast-path update and slow-path share data PDU.
struct CaptureStats {
  // Bitmap updates are counted once whole, other fast-path updates per fragment, and share data
  // only when it came compressed.
  int bitmap_updates = 0;
  int other_fast_path = 0;
  int share_data = 0;
};

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void check_bitmap_update(std::span<const std::uint8_t> data, CaptureStats& stats) {
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(le16(data, 0), 1) << "updateType";
  const std::uint16_t rectangles = le16(data, 2);
  EXPECT_GE(rectangles, 1);
  // A rectangle takes at least 18 bytes of header.
  EXPECT_LE(std::size_t{rectangles} * 18, data.size() - 4);
  ++stats.bitmap_updates;
}

CaptureStats walk_capture(const std::string& name) {
  const Bytes stream = read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name + ".server.bin");
  BulkCompressor bulk(pdu::CompressionType::Rdp61);
  CaptureStats stats;
  Bytes reassembly;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t length = 0;
    // TPKT has a big-endian length in bytes 2 and 3. Fast-path uses one byte, or two when the high
    // bit is set: 81 2c is 300.
    if (stream[at] == 0x03) {
      length = (stream[at + 2] << 8) | stream[at + 3];
    } else {
      length = stream[at + 1];
      if (length & 0x80) length = ((length & 0x7F) << 8) | stream[at + 2];
    }
    EXPECT_GT(length, 0u);
    // A zero length would never advance `at`, so the walk stops here, and the final check on `at`
    // reports the unread rest.
    if (length == 0 || at + length > stream.size()) break;
    const std::span<const std::uint8_t> frame(stream.data() + at, length);
    at += length;

    if (frame[0] != 0x03) {
      // Fast-path: header, length, then updates of updateHeader [compressionFlags] size data.
      std::size_t p = (frame[1] & 0x80) ? 3 : 2;
      while (p < frame.size()) {
        // The low four bits are the update code, the next two the fragmentation and the top two
        // the compression. 0xA1 is thus a bitmap (1), first fragment (2), with a flags byte
        // following.
        const std::uint8_t header = frame[p++];
        const std::uint8_t code = header & 0x0F;
        const std::uint8_t fragmentation = (header >> 4) & 0x03;
        std::uint8_t flags = 0;
        if ((header >> 6) == 0x02) flags = frame[p++];
        const std::uint16_t size = le16(frame, p);
        p += 2;
        EXPECT_LE(p + size, frame.size());
        // Updates of every code are decompressed, even those not inspected, since skipping one
        // would leave the shared history behind the server's.
        auto data = bulk.decompress(frame.subspan(p, size), flags);
        p += size;
        EXPECT_TRUE(data) << name << ": " << data.error().to_string();
        if (!data) return stats;
        if (code != 1) {
          ++stats.other_fast_path;
          continue;
        }
        if (fragmentation == 0) {
          check_bitmap_update(*data, stats);
        } else {
          // Fragmentation 2 is the first piece, 3 a middle one and 1 the last. Each is
          // decompressed separately and copied, as its view does not outlive the next call.
          if (fragmentation == 2) reassembly.clear();
          reassembly.insert(reassembly.end(), data->begin(), data->end());
          if (fragmentation == 1) check_bitmap_update(reassembly, stats);
        }
      }
      continue;
    }

    // Slow path: TPKT, X.224 data, MCS send data indication, then a share control header.
    if (frame.size() < 8 || frame[7] != 0x68) continue;
    // The first 8 bytes are 4 of TPKT, 3 of X.224 and the MCS choice byte. The user data length
    // after these fields takes one or two bytes, by its high bit.
    std::size_t p = 8 + 5;  // initiator, channel id, priority and segmentation
    p += (frame[p] & 0x80) ? 2 : 1;
    const auto pdu = frame.subspan(p);
    // Only share data PDUs pass: the total length must match the bytes present, and the low type
    // byte 0x17 is type 7 with protocol version 1. The 18 bytes are 6 of share control and 12 of
    // share data header.
    if (pdu.size() < 18 || le16(pdu, 0) != pdu.size() || (le16(pdu, 2) & 0xFF) != 0x17) continue;
    const std::uint16_t uncompressed_length = le16(pdu, 12);
    const std::uint8_t flags = pdu[15];
    auto data = bulk.decompress(pdu.subspan(18), flags);
    EXPECT_TRUE(data) << name << ": " << data.error().to_string();
    if (!data) return stats;
    if (flags & kPacketCompressed) {
      // The length field counts the 18 header bytes as well, so 100 bytes of data are announced as
      // 118.
      EXPECT_EQ(data->size() + 18, uncompressed_length);
      ++stats.share_data;
    }
  }
  EXPECT_EQ(at, stream.size());
  return stats;
}

TEST(BulkCompressor, RealSessionsDecompressIntoWellFormedUpdates) {
  // These captures must supply fast-path bitmaps and the xrdp ones compressed share data, so both
  // branches of the walker run; the minimum counts keep a walk that skipped everything from
  // passing.
  for (const char* name : {"shadow-rdp-bpp16", "shadow-rdp-bpp32"}) {
    SCOPED_TRACE(name);
    const CaptureStats stats = walk_capture(name);
    EXPECT_GT(stats.bitmap_updates, 5);
  }
  for (const char* name : {"xrdp-tls-login-bpp32", "xrdp-tls-user-bpp16"}) {
    SCOPED_TRACE(name);
    const CaptureStats stats = walk_capture(name);
    EXPECT_GT(stats.share_data, 5);
  }
}

}  // namespace
}  // namespace tessel::bulk
