/*
 * Checks that traffic recorded through wrapped streams survives the trip to disk and back, and
 * that the parser refuses damaged input with a precise message. The first test runs two scripted
 * transports through one recorder with an upgrade mark between them, loads the file, and feeds
 * each part to a new framed reader. The second gives byte arrays straight to the parser.
 */
#include "tessel/async/recorder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tessel/async/framed.hpp"
#include "tessel/async/test_support.hpp"

namespace tessel::async {
namespace {

using testing::run;
using Vec = std::vector<std::uint8_t>;

// The length inside each PDU counts the whole PDU, header included: 0x0b for these 11 bytes, 0x05
// for both 5-byte ones below.
const Vec kX224 = {0x03, 0x00, 0x00, 0x0b, 0x06, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00};
const Vec kFastPath = {0x00, 0x05, 0xaa, 0xbb, 0xcc};
const Vec kRequest = {0x03, 0x00, 0x00, 0x05, 0x01};

TEST(Recorder, RecordsBothDirectionsInPartsAndReplaysTheServerSide) {
  asio::io_context io;
  const std::string path = (std::filesystem::temp_directory_path() / "orvex-recorder-test.rec").string();
  {
    // The recorder is destroyed with this block, before the file is loaded.
    auto recorder = Recorder::create(path);
    ASSERT_TRUE(recorder);
    auto before = std::make_shared<testing::ScriptLog>();
    before->reads = {kX224};
    auto after = std::make_shared<testing::ScriptLog>();
    after->reads = {kFastPath};
    auto session = [&]() -> asio::awaitable<bool> {
      Framed plain(record(testing::scripted(io, before), *recorder));
      bool ok = bool(co_await plain.write_all(kRequest)) && bool(co_await plain.read_by_hint(pdu::X224Hint()));
      (*recorder)->mark_upgrade();
      Framed upgraded(record(testing::scripted(io, after), *recorder));
      ok = ok && bool(co_await upgraded.read_pdu());
      co_return ok;
    };
    ASSERT_TRUE(run(io, session()));
  }

  auto recording = Recording::load(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(recording) << recording.error().text();
  // The request, the X.224 answer, the upgrade mark and the fast-path PDU. The mark splits the
  // parts and belongs to neither, hence 2 and 1 below.
  ASSERT_EQ(recording->records.size(), 4u);
  EXPECT_EQ(recording->records[0].tag, RecordTag::ClientToServer);
  EXPECT_EQ(recording->records[0].bytes, kRequest);
  EXPECT_EQ(recording->records[2].tag, RecordTag::Upgrade);
  ASSERT_EQ(recording->part(0).size(), 2u);
  ASSERT_EQ(recording->part(1).size(), 1u);

  auto replay = [&](std::size_t part) -> asio::awaitable<std::vector<Vec>> {
    Framed framed(AnyStream(std::make_unique<ReplayStream>(io.get_executor(), recording->part(part))));
    std::vector<Vec> pdus;
    for (;;) {
      auto pdu = co_await framed.read_pdu();
      // Any failure ends the loop, the end of the replayed part included.
      if (!pdu) break;
      pdus.push_back(pdu->bytes.to_vec());
    }
    co_return pdus;
  };
  EXPECT_EQ(run(io, replay(0)), std::vector<Vec>{kX224});
  EXPECT_EQ(run(io, replay(1)), std::vector<Vec>{kFastPath});
}

TEST(Recording, RefusesDamagedFiles) {
  const Vec magic = {'O', 'R', 'V', 'X', 'R', 'E', 'C', '1'};
  auto with = [&](Vec tail) {
    Vec out = magic;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Each file has a single fault; the third, for example, announces 9 bytes and carries one.
  struct Case {
    Vec file;
    const char* error;
  } cases[] = {
      {{'n', 'o', 'p', 'e'}, "not a session recording"},
      {with({'S', 1, 0}), "truncated record header"},
      {with({'S', 9, 0, 0, 0, 1}), "truncated record"},
      {with({'X', 0, 0, 0, 0}), "unknown record tag"},
  };
  for (const Case& c : cases) {
    auto parsed = Recording::parse(c.file);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tessel::async
