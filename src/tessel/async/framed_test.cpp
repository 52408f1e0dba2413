/*
 * Checks how Framed cuts a byte stream into PDUs and writes slices back, using scripted streams
 * and, for arrival times, a local socket pair. The fixture's io_context and ScriptLog are shared
 * with the stream under test: read chunks are queued in the log, an operation is driven to its
 * result with run, and the log then shows how many reads, writes and flushes it took. How the
 * chunks are cut is part of a test's meaning, since a PDU may span several chunks or share one
 * with the next. Bytes left in the buffer carry over between the run calls of one test.
 */
#include "tessel/async/framed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <string>

#include "tessel/async/test_support.hpp"

namespace tessel::async {
namespace {

using testing::run;
using testing::scripted;
using testing::ScriptLog;
using Vec = std::vector<std::uint8_t>;

// An X.224 Connection Confirm in a TPKT frame, and a small fast-path frame.
const Vec kX224 = {0x03, 0x00, 0x00, 0x0b, 0x06, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00};
// The second byte, 0x05, is the length of the whole frame, header included. In kX224 the TPKT
// length 0x000b likewise counts all 11 bytes.
const Vec kFastPath = {0x00, 0x05, 0xaa, 0xbb, 0xcc};

Vec concat(const Vec& a, const Vec& b) {
  Vec out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Vec to_vec(const SharedBytes& b) { return b.to_vec(); }

// Turns a lambda into a hint, so that a test can count the questions put to it or give answers
// that a real hint would not.
class FnHint final : public pdu::PduHint {
 public:
  using Fn = std::function<core::DecodeResult<std::optional<pdu::HintMatch>>(core::Bytes)>;
  explicit FnHint(Fn fn) : fn_(std::move(fn)) {}
  std::string debug() const override { return "FnHint"; }
  core::DecodeResult<std::optional<pdu::HintMatch>> find_size(core::Bytes b) const override { return fn_(b); }

 private:
  Fn fn_;
};

struct FramedTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  // The stream holds the same log as the fixture, so the counters stay readable while the Framed
  // owns the stream.
  Framed framed() { return Framed(scripted(io, log)); }
};

// The TPKT length sits in the third and fourth bytes, so X224Hint cannot answer before four bytes
// are buffered. The first question comes before any read, with an empty buffer.
TEST_F(FramedTest, PduInOneBytePiecesIsAskedAfterEachByteAndReturnedWhole) {
  for (std::uint8_t b : kX224) log->reads.push_back({b});
  std::vector<std::size_t> asked;
  const pdu::X224Hint x224;
  FnHint counting([&](core::Bytes b) {
    asked.push_back(b.size());
    return x224.find_size(b);
  });
  Framed f = framed();
  auto pdu = run(io, f.read_by_hint(counting));
  ASSERT_TRUE(pdu) << pdu.error().text();
  EXPECT_EQ(to_vec(*pdu), kX224);
  // Asked with 0..4 bytes; once the length is known the rest is read without asking again.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // One read for each of the 11 bytes: the end of the stream is never touched once the PDU is
  // complete.
  EXPECT_EQ(log->read_calls, kX224.size());
  EXPECT_TRUE(f.last_read_at().has_value());
}

TEST_F(FramedTest, SecondPduOfOneReadComesFromTheBuffer) {
  log->reads.push_back(concat(kX224, kX224));
  Framed f = framed();
  const pdu::X224Hint hint;
  auto first = run(io, f.read_by_hint(hint));
  ASSERT_TRUE(first);
  // Taken after the first PDU; an unchanged count at the end proves that the second one needed no
  // call to the stream.
  const std::size_t reads = log->read_calls;
  auto second = run(io, f.read_by_hint(hint));
  ASSERT_TRUE(second);
  EXPECT_EQ(to_vec(*first), kX224);
  EXPECT_EQ(to_vec(*second), kX224);
  EXPECT_EQ(log->read_calls, reads);
}

// The 5 fast-path bytes are skipped and the 11 that follow are returned, which leaves nothing
// buffered.
TEST_F(FramedTest, UnmatchedPduIsDroppedUnderAHint) {
  log->reads.push_back(concat(kFastPath, kX224));
  Framed f = framed();
  auto pdu = run(io, f.read_by_hint(pdu::X224Hint()));
  ASSERT_TRUE(pdu);
  EXPECT_EQ(to_vec(*pdu), kX224);
  EXPECT_EQ(f.buffered(), 0u);
}

TEST_F(FramedTest, ZeroLengthAnswersOfAHint) {
  log->reads.push_back(kX224);
  Framed f = framed();
  ASSERT_TRUE(run(io, f.read()));

  // A match of length 0 is a valid answer: it yields an empty PDU and consumes none of the 11
  // buffered bytes.
  FnHint empty_match([](core::Bytes) { return std::optional(pdu::HintMatch{true, 0}); });
  auto empty = run(io, f.read_by_hint(empty_match));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(f.buffered(), kX224.size());

  // Dropping an unmatched PDU of 0 bytes would leave the buffer as it was and ask the same
  // question forever, so it has to end in an error.
  FnHint empty_unmatched([](core::Bytes) { return std::optional(pdu::HintMatch{false, 0}); });
  auto stuck = run(io, f.read_by_hint(empty_unmatched));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(stuck.error().text(), "PduHint reported a zero-length unmatched PDU; cannot make progress");
}

TEST_F(FramedTest, DecodeErrorOfTheFrameLengthBecomesAnIoError) {
  log->reads.push_back({0x01, 0x02, 0x03});  // neither fast-path nor TPKT
  Framed f = framed();
  auto by_hint = run(io, f.read_by_hint(pdu::X224Hint()));
  ASSERT_FALSE(by_hint);
  EXPECT_EQ(by_hint.error().kind(), IoErrorKind::Other);
  EXPECT_NE(by_hint.error().text().find("fpOutputHeader"), std::string::npos) << by_hint.error().text();
  // The failed decode consumed nothing. Had the three bytes been dropped, this call would reach
  // the end of the script and report UnexpectedEof instead of Other.
  auto any = run(io, f.read_pdu());
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().kind(), IoErrorKind::Other);
}

// Six of the 11 bytes arrive, enough to know the length but not to complete the PDU.
TEST_F(FramedTest, EndOfStreamInsideAPduKeepsWhatArrived) {
  log->reads.push_back(Vec(kX224.begin(), kX224.begin() + 6));
  Framed f = framed();
  auto pdu = run(io, f.read_by_hint(pdu::X224Hint()));
  ASSERT_FALSE(pdu);
  EXPECT_EQ(pdu.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(pdu.error().text(), "not enough bytes");
  EXPECT_EQ(f.buffered(), 6u);
  // A plain read at the end of the stream is not an error.
  auto more = run(io, f.read());
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0u);
  // Seven is one more than the buffer holds, so this has to read again and meets the end of the
  // stream.
  auto exact = run(io, f.read_exact(7));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().text(), "not enough bytes");
}

TEST_F(FramedTest, ReadPduTellsTheFraming) {
  log->reads.push_back(concat(kFastPath, kX224));
  Framed f = framed();
  auto first = run(io, f.read_pdu());
  auto second = run(io, f.read_pdu());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->framing, pdu::PduFraming::FastPath);
  EXPECT_EQ(to_vec(first->bytes), kFastPath);
  EXPECT_EQ(second->framing, pdu::PduFraming::X224);
  EXPECT_EQ(to_vec(second->bytes), kX224);
}

// With at most 3 bytes taken per call, 11 bytes go out as 3, 3, 3 and 2, hence four write calls
// and a single flush.
TEST_F(FramedTest, WriteAllFinishesPartialWritesThenFlushesOnce) {
  log->write_limit = 3;
  Framed f = framed();
  ASSERT_TRUE(run(io, f.write_all(kX224)));
  EXPECT_EQ(log->written, kX224);
  EXPECT_EQ(log->write_calls, 4u);
  EXPECT_EQ(log->flushes, 1u);

  // An empty slice causes no write call but is still flushed.
  ASSERT_TRUE(run(io, f.write_all({})));
  EXPECT_EQ(log->write_calls, 4u);
  EXPECT_EQ(log->flushes, 2u);

  // A stream that accepts 0 bytes makes no progress; write_all reports WriteZero rather than
  // trying again without end.
  log->write_limit = 0;
  auto stuck = run(io, f.write_all(kX224));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), IoErrorKind::WriteZero);
}

TEST_F(FramedTest, BufferedBytesGoWithTheStream) {
  log->reads.push_back(concat(kX224, kFastPath));
  log->reads.push_back(kX224);
  Framed f = framed();
  ASSERT_TRUE(run(io, f.read_by_hint(pdu::X224Hint())));
  ASSERT_EQ(f.buffered(), kFastPath.size());

  // The five leftover bytes move into the new stream and have to come out ahead of the second
  // scripted chunk.
  Framed next(std::move(f).into_stream());
  auto a = run(io, next.read_pdu());
  auto b = run(io, next.read_pdu());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_vec(a->bytes), kFastPath);
  EXPECT_EQ(to_vec(b->bytes), kX224);
}

TEST_F(FramedTest, PduOutlivesLaterReads) {
  log->reads.push_back(kX224);
  // The zeros would show up in the first PDU if later reads reused the memory it still refers to.
  log->reads.push_back(Vec(4096, 0x00));
  Framed f = framed();
  auto pdu = run(io, f.read_by_hint(pdu::X224Hint()));
  ASSERT_TRUE(pdu);
  ASSERT_TRUE(run(io, f.read()));
  ASSERT_TRUE(run(io, f.read()));
  EXPECT_EQ(to_vec(*pdu), kX224);
}

// The arrival time a sequence step is given (auto-detection measures round trips with it) is when
// the bytes arrived, not when the read was started.
TEST(Framed, LastReadAtIsWhenTheBytesArrived) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io), server(io);
  asio::local::connect_pair(client, server);
  Framed f(make_stream(std::move(client)));
  EXPECT_FALSE(f.last_read_at().has_value());

  // Taken before the timer is armed, so the bytes cannot arrive earlier than 30 ms after it. A
  // timestamp taken when the read began would fall below that bound.
  const std::uint64_t started = monotonic_now();
  asio::steady_timer later(io, std::chrono::milliseconds(30));
  // The handler runs on the same io_context that run drives, so the write happens while the read
  // is already waiting.
  later.async_wait([&](const boost::system::error_code&) { asio::write(server, asio::buffer(kX224)); });
  auto pdu = run(io, f.read_by_hint(pdu::X224Hint()));
  ASSERT_TRUE(pdu) << pdu.error().text();
  ASSERT_TRUE(f.last_read_at().has_value());
  EXPECT_GE(*f.last_read_at(), started + 30);
  EXPECT_LE(*f.last_read_at(), monotonic_now());
}

}  // namespace
}  // namespace tessel::async
