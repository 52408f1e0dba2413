// TPKT and X.224 framing, and frame-length detection on real server streams.
#include "tessel/pdu/x224.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/test_support.hpp"

namespace tessel::pdu {
namespace {

using core::ReadCursor;
using V = std::vector<std::uint8_t>;

// An empty optional is a success that means more bytes are needed, which is distinct from the
// errors tested below.
TEST(FindSize, Table) {
  struct Case {
    V bytes;
    std::optional<PduInfo> want;
  };
  // A fast-path length below 0x80 takes one byte. With the top bit set it takes two, the remaining
  // bits being the high part: 0x81 0x00 is 256, and 0x80 0x03 is a valid long form of 3. In the
  // TPKT case 0x13 is 19, and the byte after the header does not change the result.
  const Case cases[] = {
      {{}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x00, 0x80}, std::nullopt},
      {{0x03, 0x00, 0x00}, std::nullopt},
      {{0x00, 0x05}, PduInfo{PduFraming::FastPath, 5}},
      {{0x44, 0x05}, PduInfo{PduFraming::FastPath, 5}},
      {{0x00, 0x81, 0x00}, PduInfo{PduFraming::FastPath, 256}},
      {{0x00, 0x80, 0x03}, PduInfo{PduFraming::FastPath, 3}},
      {{0x00, 0x02}, PduInfo{PduFraming::FastPath, 2}},
      {{0x03, 0x00, 0x00, 0x13, 0xFF}, PduInfo{PduFraming::X224, 19}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.bytes));
    auto got = find_size(k.bytes);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, k.want);
  }
}

TEST(FindSize, Errors) {
  struct Case {
    V bytes;
    std::string text;
  };
  // The smallest fast-path length depends on its form: 2 is accepted in one byte but refused as
  // 0x80 0x02, whose header alone takes 3 bytes. A first byte of 0x07 gets the version error of
  // the TPKT reader, while 0x01 is refused as soon as it is seen, without waiting for a length.
  const Case cases[] = {
      {{0x00, 0x80, 0x02},
       "[tessel_pdu::find_size] invalid `fastPathLength` at offset 1: length is smaller than the Fast-Path header"},
      {{0x00, 0x01},
       "[tessel_pdu::find_size] invalid `fastPathLength` at offset 1: length is smaller than the Fast-Path header"},
      {{0x00, 0x00},
       "[tessel_pdu::find_size] invalid `fastPathLength` at offset 1: length is smaller than the Fast-Path header"},
      {{0x03, 0x00, 0x00, 0x06},
       "[tessel_pdu::tpkt::TpktHeader::read] invalid `packetLength` at offset 4: length is smaller than the minimum "
       "TPKT size"},
      {{0x07, 0x00, 0x00, 0x13}, "[TPKT version] unsupported version (7) at offset 1"},
      {{0x01}, "[fpOutputHeader] invalid message type (1) at offset 0"},
      {{0x02, 0x00}, "[fpOutputHeader] invalid message type (2) at offset 0"},
  };
  for (const Case& k : cases) {
    // No case may return an empty optional: that would be a success here, and a reader would go on
    // waiting for bytes that cannot help.
    auto got = find_size(k.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), k.text);
  }
}

TEST(FindSize, HintMatchesOnlyTpkt) {
  X224Hint hint;
  EXPECT_EQ(hint.debug(), "X224Hint");
  const V tpkt{0x03, 0x00, 0x00, 0x13};
  const V fast{0x00, 0x81, 0x00};
  // The first dereference unwraps the result and the second the optional inside it. A fast-path
  // frame still reports its length, only with the match flag false.
  EXPECT_EQ(**hint.find_size(tpkt), (HintMatch{true, 19}));
  EXPECT_EQ(**hint.find_size(fast), (HintMatch{false, 256}));
  // One dereference here: the call succeeds but the length is not known yet. The next line expects
  // an error instead, because 0x02 cannot start either kind of frame.
  EXPECT_EQ(*hint.find_size(V{0x03}), std::nullopt);
  EXPECT_FALSE(hint.find_size(V{0x02}));
}

// Every captured stream splits exactly into the frames its listing counts.
TEST(FindSize, SplitsCapturedStreams) {
  // `frames` counts both framings and `tpkt` only the X.224 ones, so the first capture has 46 - 21
  // = 25 fast-path frames.
  struct Capture {
    const char* file;
    std::size_t frames;
    std::size_t tpkt;
  };
  const Capture captures[] = {
      {"shadow-rdp-bpp16.server.bin", 46, 21},    {"shadow-rdp-bpp32.server.bin", 45, 21},
      {"shadow-rdp-rfx.server.bin", 37, 21},      {"xrdp-tls-login-bpp32.server.bin", 58, 55},
      {"xrdp-tls-user-bpp16.server.bin", 41, 37}, {"xrdp-tls-user-bpp16.client.bin", 28, 24},
  };
  for (const Capture& cap : captures) {
    SCOPED_TRACE(cap.file);
    const V stream = testing::read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + cap.file);
    // read_file gives an empty vector for a file it cannot open, so this catches a missing capture
    // before the counts are compared.
    ASSERT_FALSE(stream.empty());
    std::size_t pos = 0, frames = 0, tpkt = 0;
    while (pos < stream.size()) {
      // Feed the detector growing prefixes, as a reader does with partial reads.
      std::optional<PduInfo> info;
      // Starts at one byte and stops at the first prefix that yields a length. An error on any
      // shorter prefix fails the test, so incomplete headers must be reported as incomplete, not
      // as invalid.
      for (std::size_t have = 1; !info; ++have) {
        ASSERT_LE(pos + have, stream.size());
        auto r = find_size(core::Bytes(stream).subspan(pos, have));
        ASSERT_TRUE(r) << r.error().to_string();
        info = *r;
      }
      // The whole frame must lie within the capture before `pos` moves on, so a stream cut in its
      // last frame fails here.
      ASSERT_LE(pos + info->length, stream.size());
      pos += info->length;
      ++frames;
      if (info->framing == PduFraming::X224) ++tpkt;
    }
    EXPECT_EQ(pos, stream.size());
    EXPECT_EQ(frames, cap.frames);
    EXPECT_EQ(tpkt, cap.tpkt);
  }
}

TEST(Tpkt, HeaderErrors) {
  const V v2{0x02, 0x00, 0x00, 0x10};
  ReadCursor c(v2);
  auto e = TpktHeader::read(c);
  ASSERT_FALSE(e);
  EXPECT_STREQ(e.error().context(), "TPKT version");
  // `got` holds the version byte that was read, not the expected 3.
  EXPECT_EQ(e.error().kind().get<core::UnsupportedVersion>()->got, 2);

  const V three{0x03, 0x00, 0x00};
  ReadCursor s(three);
  // The three values are the bytes available, the bytes needed and the offset: 3 of the 4 header
  // bytes are there, starting at 0.
  EXPECT_EQ(*TpktHeader::read(s).error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{3, 4, 0}));
}

TEST(X224Frame, DataRoundTripAndBoundaries) {
  // Smallest frame: empty data.
  const V empty{0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80};
  // The packet length 7 minus 4 TPKT and 3 TPDU bytes leaves 0 bytes of user data, which is valid.
  ReadCursor c(empty);
  auto frame = X224<X224Data>::decode(c);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body.data.size(), 0u);

  // Trailing bytes of the next frame stay unread.
  const V two{0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0xAA, 0xBB, 0x03, 0x00};
  ReadCursor t(two);
  auto f2 = X224<X224Data>::decode(t);
  ASSERT_TRUE(f2);
  EXPECT_EQ(V(f2->body.data.bytes().begin(), f2->body.data.bytes().end()), (V{0xAA, 0xBB}));
  // The buffer has 11 bytes and the frame announces 9.
  EXPECT_EQ(t.remaining(), 2u);
  // Encoding the same body must reproduce the first 9 bytes exactly, which also checks the
  // computed packet length and LI.
  EXPECT_EQ(*core::encode_vec(X224<X224Data>{X224Data{MaybeOwnedBytes::owned({0xAA, 0xBB})}}),
            V(two.begin(), two.end() - 2));

  // Shorter than announced: refused before the TPDU header is read.
  const V cut{0x03, 0x00, 0x00, 0x0A, 0x02, 0xF0, 0x80};
  ReadCursor u(cut);
  auto e = X224<X224Data>::decode(u);
  ASSERT_FALSE(e);
  EXPECT_STREQ(e.error().context(), "tessel_pdu::x224::X224::decode");
  // A packet length of 10 needs 6 more bytes after the TPKT header, but 3 are left. The context
  // above shows that the frame decoder refused it, not the TPDU reader.
  EXPECT_EQ(e.error().kind().get<core::NotEnoughBytes>()->expected, 6u);
}

TEST(X224Frame, DataTpduWithLongerHeaderSkipsExtraHeaderBytes) {
  // LI 4: two extra header bytes (0xEE 0xEE) that must not become user data.
  const V frame{0x03, 0x00, 0x00, 0x0B, 0x04, 0xF0, 0x80, 0xEE, 0xEE, 0x11, 0x22};
  ReadCursor c(frame);
  auto f = X224<X224Data>::decode(c);
  ASSERT_TRUE(f);
  // LI 4 means a 5-byte header, of which 3 are the fixed part, so 2 bytes are skipped. User data
  // is then 11 - 4 - 5 = 2 bytes.
  EXPECT_EQ(V(f->body.data.bytes().begin(), f->body.data.bytes().end()), (V{0x11, 0x22}));
  EXPECT_EQ(c.remaining(), 0u);
}

TEST(X224Frame, TpduHeaderErrors) {
  struct Case {
    const char* what;
    V bytes;
    std::string text;
  };
  // The frame is 0x012C = 300 bytes long so that LI 255 passes the length test (255 + 5 = 260) and
  // reaches the test for the extension.
  V li255_big(300, 0);
  li255_big[0] = 0x03;
  li255_big[2] = 0x01;
  li255_big[3] = 0x2C;
  li255_big[4] = 0xFF;
  li255_big[5] = 0xF0;
  // Here 260 exceeds the packet length of 100, so the same LI is stopped by the length test.
  V li255_small(100, 0);
  li255_small[0] = 0x03;
  li255_small[3] = 100;
  li255_small[4] = 0xFF;
  li255_small[5] = 0xF0;
  // The last case passes TpduHeader::read, since 1 + 5 is within 8, and fails in X224::decode: LI
  // 1 gives a 2-byte header where Data needs 3. That check passes no position, so the text has no
  // offset.
  const Case cases[] = {
      {"li 255 in a long frame", li255_big,
       "[TpduHeader] invalid `li` at offset 4: unsupported X.224 extension (suggested by LI field set to 255)"},
      {"li 255 in a short frame", li255_small,
       "[TpduHeader] invalid `li` at offset 4: tpdu length greater than tpkt length"},
      {"li 1",
       {0x03, 0x00, 0x00, 0x08, 0x01, 0xF0, 0x80, 0x00},
       "[TpduHeader] invalid `li`: fixed part bigger than total header size"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ReadCursor c(k.bytes);
    auto r = X224<X224Data>::decode(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), k.text);
  }

  // A data TPDU where a connection confirm is expected.
  const V data{0x03, 0x00, 0x00, 0x0B, 0x06, 0xF0, 0x80, 0, 0, 0, 0};
  // LI 6 plus 5 equals the packet length 11, so the header itself is accepted and only the code
  // check can fail.
  ReadCursor c(data);
  auto r = X224<ConnectionConfirm>::decode(c);
  ASSERT_FALSE(r);
  // 240 is 0xF0, the code that was received, not the one expected.
  EXPECT_EQ(r.error().to_string(), "[TpduHeader] invalid message type (240)");
}

TEST(X224Frame, EncodeLimits) {
  // A frame of 65536 bytes: the room check passes, the length does not fit.
  V data(65536 - 7);
  // Larger than the frame, so the room check cannot be what fails.
  V out(70000);
  core::WriteCursor w(out);
  auto e = X224<X224Data>{X224Data{MaybeOwnedBytes::borrowed(data)}}.encode(w);
  ASSERT_FALSE(e);
  // 65529 data bytes and 7 header bytes make 65536, one more than 16 bits hold. Offset 0 is where
  // the frame would start, since encode saves the position before writing.
  EXPECT_EQ(*e.error().kind().get<core::InvalidField>(), (core::InvalidField{"packet length", "too many elements", 0}));

  // Not enough room for the frame at all.
  V small(8);
  core::WriteCursor ws(small);
  auto r = X224<X224Data>{X224Data{MaybeOwnedBytes::owned({1, 2})}}.encode(ws);
  ASSERT_FALSE(r);
  // The frame needs 4 + 3 + 2 = 9 bytes and 8 are available. Offset 0 shows that the check for the
  // whole frame failed before any header was written.
  EXPECT_EQ(*r.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{8, 9, 0}));
}

}  // namespace
}  // namespace tessel::pdu
