// The local side's operations on the clipboard channel and its clean-up on a stepped clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/cliprdr/test_channel.hpp"

namespace tessel::cliprdr {
namespace {

using namespace testing;

constexpr std::uint64_t kSecond = 1000;
// Long format names throughout, as the server's lists below are written.
const Flags kFiles = Flags::STREAM_FILECLIP_ENABLED | Flags::USE_LONG_FORMAT_NAMES;
const Flags kFilesAndLocks = kFiles | Flags::CAN_LOCK_CLIPDATA;

std::string error_of(const pdu::PduResult<std::vector<svc::SvcMessage>>& result) {
  return result ? std::string("sent") : error::report(result.error());
}

FileDescriptor file(std::string name, std::optional<std::uint64_t> size = std::nullopt,
                    std::optional<std::string> path = std::nullopt) {
  FileDescriptor fd;
  fd.name = std::move(name);
  fd.file_size = size;
  fd.relative_path = std::move(path);
  return fd;
}

FormatList server_file_formats() {
  const std::vector<ClipboardFormat> formats{{ClipboardFormatId{0xC0AA}, ClipboardFormatName::file_list()}};
  return FormatList::new_unicode(formats, true).value();
}

// A ready channel that holds the server's file list: three files of 150 bytes, 149 bytes and of
// unknown size, fetched under lock 1 when the server can lock.
void fetch_remote_files(Channel& c) {
  c.process(server_file_formats());
  c.cliprdr->initiate_paste(ClipboardFormatId{0xC0AA}).value();
  const PackedFileList list{{file("a", 150), file("b", 149), file("c")}};
  c.process(FormatDataResponse::new_file_list(list).value());
  ASSERT_TRUE(c.cliprdr->remote_file_list());
  c.take_calls();
}

std::vector<V> unlocks(std::initializer_list<std::uint32_t> ids) {
  std::vector<V> out;
  for (const std::uint32_t id : ids) out.push_back(bytes_of(UnlockClipdata{{id}}));
  return out;
}

TEST(CliprdrLocal, CopyBeforeAndAfterReady) {
  Channel c(kFiles);
  const std::vector<ClipboardFormat> text{{ClipboardFormatId::CF_UNICODETEXT, std::nullopt}};
  const std::vector<V> opening{bytes_of(c.cliprdr->capabilities()),
                               bytes_of(ClientTemporaryDirectory::new_("tmp").value()),
                               bytes_of(FormatList::new_unicode(text, true).value())};
  // Until the server accepts a list, every copy opens the exchange again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(wire(c.cliprdr->initiate_copy(text).value()), opening);

  c.open(kFiles);
  EXPECT_EQ(wire(c.cliprdr->initiate_copy(text).value()), std::vector<V>{opening[2]});
  // Short names when the server does not take long ones; an empty list is still a list.
  Channel short_names;
  short_names.open(Flags());
  EXPECT_EQ(wire(short_names.cliprdr->initiate_copy({}).value()),
            std::vector<V>{bytes_of(FormatList::new_unicode({}, false).value())});

  // A copy withdraws the file offer without unlocking anything: the server's request for the file
  // list goes to the back end again.
  c.cliprdr->initiate_file_copy({file("x")}).value();
  EXPECT_EQ(c.process(FormatDataRequest{Cliprdr::kFileListFormatId}).size(), 1u);
  EXPECT_EQ(wire(c.cliprdr->initiate_copy(text).value()).size(), 1u);
  EXPECT_FALSE(c.cliprdr->local_file_list());
  EXPECT_TRUE(c.process(FormatDataRequest{Cliprdr::kFileListFormatId}).empty());
  EXPECT_TRUE(c.process(FormatDataRequest{Cliprdr::kDropEffectFormatId}).empty());
  EXPECT_EQ(c.take_calls(), (std::vector<std::string>{"on_format_data_request 49406", "on_format_data_request 49405"}));
}

TEST(CliprdrLocal, RefusalsChangeNothing) {
  Channel before_ready(kFiles);
  Cliprdr& early = *before_ready.cliprdr;
  const FileContentsRequest request{1, 0, FileContentsFlags::SIZE, 0, 8, std::nullopt};
  EXPECT_EQ(error_of(early.initiate_paste(ClipboardFormatId::CF_UNICODETEXT)),
            "[initiate_paste] other (clipboard channel is not in Ready state)");
  EXPECT_FALSE(early.pending_format_data_request());
  EXPECT_EQ(error_of(early.initiate_file_copy({file("x")})),
            "[initiate_file_copy] other (clipboard channel is not in Ready state)");
  EXPECT_FALSE(early.local_file_list());
  EXPECT_EQ(error_of(early.submit_format_data(FormatDataResponse::new_unicode_string("t"))),
            "[submit_format_data] other (clipboard channel is not in Ready state)");
  EXPECT_EQ(error_of(early.submit_file_contents(FileContentsResponse::new_error(1))),
            "[submit_file_contents] other (clipboard channel is not in Ready state)");
  EXPECT_EQ(error_of(early.request_file_contents(request)),
            "[request_file_contents] other (clipboard channel is not in Ready state)");
  EXPECT_TRUE(early.sent_file_contents_requests().empty());

  Channel no_files(kFiles);
  no_files.open(Flags::CAN_LOCK_CLIPDATA);
  EXPECT_EQ(error_of(no_files.cliprdr->initiate_file_copy({file("x")})),
            "[initiate_file_copy] other (CB_STREAM_FILECLIP_ENABLED not negotiated - server does not support file "
            "transfer)");
  EXPECT_FALSE(no_files.cliprdr->local_file_list());
  EXPECT_EQ(error_of(no_files.cliprdr->request_file_contents(request)),
            "[request_file_contents] other (CB_STREAM_FILECLIP_ENABLED not negotiated)");
}

TEST(CliprdrLocal, PasteAndAnswersGoOutAsGiven) {
  Channel c;
  c.open(Flags());
  EXPECT_EQ(wire(c.cliprdr->initiate_paste(ClipboardFormatId::CF_UNICODETEXT).value()),
            std::vector<V>{bytes_of(FormatDataRequest{ClipboardFormatId::CF_UNICODETEXT})});
  EXPECT_EQ(c.cliprdr->pending_format_data_request(), ClipboardFormatId::CF_UNICODETEXT);
  const auto text = FormatDataResponse::new_unicode_string("Привет");
  EXPECT_EQ(wire(c.cliprdr->submit_format_data(text).value()), std::vector<V>{bytes_of(text)});
  // Answers are not matched to requests: a failure for a stream never asked for is sent too.
  EXPECT_EQ(wire(c.cliprdr->submit_file_contents(FileContentsResponse::new_error(77)).value()),
            std::vector<V>{bytes_of(FileContentsResponse::new_error(77))});
}

TEST(CliprdrLocal, FileOfferReleasesLocksFirstAndKeepsNamesThatEncode) {
  Channel c(kFilesAndLocks);
  c.open(kFilesAndLocks);
  for (int i = 0; i < 3; ++i) c.process(server_file_formats());
  ASSERT_EQ(c.cliprdr->outgoing_locks().size(), 3u);
  c.take_calls();

  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  std::string emoji_129, emoji_130;
  for (int i = 0; i < 129; ++i) emoji_129 += emoji;
  emoji_130 = emoji_129 + emoji;
  std::vector<FileDescriptor> files{
      file(std::string(259, 'a')),          // kept
      file(std::string(260, 'b')),          // too long
      file(std::string(257, 'c'), 1, "d"),  // path + "\" + name: 259, kept
      file(std::string(258, 'e'), 1, "d"),  // 260
      file(emoji_129),                      // 258 units, kept
      file(emoji_130),                      // 130 characters but 260 units
      file(""),                             // empty
      file("f.txt", 3, ""),                 // an empty path is no path
  };
  const auto out = wire(c.cliprdr->initiate_file_copy(files).value());

  const std::vector<ClipboardFormat> offered{
      {ClipboardFormatId{0xC0FE}, ClipboardFormatName::file_list()},
      {ClipboardFormatId{0xC0FC}, ClipboardFormatName::file_contents()},
      {ClipboardFormatId{0xC0FD}, ClipboardFormatName::drop_effect()},
  };
  std::vector<V> expected = unlocks({1, 2, 3});
  expected.push_back(bytes_of(FormatList::new_unicode(offered, true).value()));
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(c.cliprdr->outgoing_locks().empty());
  EXPECT_FALSE(c.cliprdr->current_lock_id());
  EXPECT_EQ(c.take_calls(), std::vector<std::string>{"on_outgoing_locks_cleared 1,2,3"});

  const PackedFileList kept{{files[0], files[2], files[4], files[7]}};
  EXPECT_EQ(c.cliprdr->local_file_list(), kept);
  // Every name offered encodes: the server's request for the list is answered.
  EXPECT_EQ(c.process(FormatDataRequest{Cliprdr::kFileListFormatId}),
            std::vector<V>{bytes_of(FormatDataResponse::new_file_list(kept).value())});
  EXPECT_EQ(c.process(FormatDataRequest{Cliprdr::kDropEffectFormatId}),
            std::vector<V>{bytes_of(FormatDataResponse{false, pdu::MaybeOwnedBytes::owned({1, 0, 0, 0})})});
  // No locks left: nothing to unlock on the next offer. An offer with nothing left is still made.
  EXPECT_EQ(wire(c.cliprdr->initiate_file_copy({file("")}).value()), std::vector<V>{expected.back()});
  EXPECT_EQ(c.cliprdr->local_file_list(), PackedFileList{});
}

TEST(CliprdrLocal, FileOfferWithoutPaths) {
  Channel c(kFiles | Flags::FILECLIP_NO_FILE_PATHS);
  c.open(kFiles | Flags::FILECLIP_NO_FILE_PATHS);
  const std::vector<FileDescriptor> files{
      file("a", 1, "C:\\x"), file("b", 1, "/x"),      file("c", 1, "\\\\srv\\x"),
      file("C:d"),           file("e", 1, "docs\\x"),  // relative: kept
      file("f", 1, ""),                                // empty path: the name decides
  };
  c.cliprdr->initiate_file_copy(files).value();
  EXPECT_EQ(c.cliprdr->local_file_list(), (PackedFileList{{files[4], files[5]}}));

  // The same names pass when the server takes paths.
  Channel paths(kFiles);
  paths.open(kFiles);
  paths.cliprdr->initiate_file_copy(files).value();
  EXPECT_EQ(paths.cliprdr->local_file_list()->files.size(), files.size());
}

TEST(CliprdrLocal, FileContentsRequestChecks) {
  const auto SIZE = FileContentsFlags::SIZE;
  const auto RANGE = FileContentsFlags::RANGE;
  struct Case {
    FileContentsRequest request;
    Flags extra;
    const char* outcome;
  };
  const Case cases[] = {
      {{1, 0, SIZE, 0, 8, {}}, {}, "sent"},
      {{1, 0, SIZE | RANGE, 0, 8, {}}, {}, "SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3"},
      {{1, 0, SIZE, 4, 4, {}}, {}, "SIZE request must have requested_size=8"},
      {{1, 0, SIZE, 4, 8, {}}, {}, "SIZE request must have position=0"},
      {{1, 0, FileContentsFlags(0x4), 0, 8, {}}, {}, "exactly one of SIZE or RANGE must be set"},
      {{1, -1, SIZE, 0, 8, {}}, {}, "file index is negative"},
      {{1, 3, SIZE, 0, 8, {}}, {}, "file index out of bounds for remote file list"},
      {{1, 0, RANGE, 0, 0, {}}, {}, "RANGE request must have requested_size > 0"},
      {{1, 0, RANGE, 100, 50, {}}, {}, "sent"},
      {{1, 1, RANGE, 100, 50, {}}, {}, "RANGE request exceeds file bounds"},
      {{1, 2, RANGE, 100, 50, {}}, {}, "sent"},  // size unknown
      {{1, 0, RANGE, 0xFFFFFFFFFFFFFFF0, 0x20, {}}, {}, "RANGE request exceeds file bounds"},
      {{1, 2, RANGE, 0x7FFFFFFF, 1, {}}, {}, "sent"},
      {{1, 2, RANGE, 0x80000000, 1, {}}, {}, "large file position requires CB_HUGE_FILE_SUPPORT_ENABLED capability"},
      {{1, 2, RANGE, 0x80000000, 1, {}}, Flags::HUGE_FILE_SUPPORT_ENABLED, "sent"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.debug());
    Channel c(kFiles | Flags::HUGE_FILE_SUPPORT_ENABLED);
    c.open(kFiles | k.extra);
    fetch_remote_files(c);
    const auto result = c.cliprdr->request_file_contents(k.request);
    if (std::string(k.outcome) == "sent") {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(wire(*result), std::vector<V>{bytes_of(k.request)});
      EXPECT_EQ(c.cliprdr->sent_file_contents_requests().size(), 1u);
    } else {
      EXPECT_EQ(error_of(result), fmt::format("[request_file_contents] other ({})", k.outcome));
      EXPECT_TRUE(c.cliprdr->sent_file_contents_requests().empty());
    }
  }

  // Without a remote file list only the list's own checks are skipped.
  Channel c(kFiles);
  c.open(kFiles);
  const FileContentsRequest blind{4, 9, RANGE, 0x80000000, 0, {}};
  EXPECT_EQ(wire(c.cliprdr->request_file_contents(blind).value()), std::vector<V>{bytes_of(blind)});
  EXPECT_EQ(error_of(c.cliprdr->request_file_contents({4, -9, RANGE, 0, 1, {}})),
            "[request_file_contents] other (file index is negative)");
}

TEST(CliprdrLocal, PendingRequestsAreCappedAndReplacedByStream) {
  Channel c(kFiles);
  c.open(kFiles);
  fetch_remote_files(c);
  for (std::uint32_t stream = 0; stream < 1000; ++stream)
    ASSERT_TRUE(c.cliprdr->request_file_contents({stream, 0, FileContentsFlags::SIZE, 0, 8, {}}));
  EXPECT_EQ(error_of(c.cliprdr->request_file_contents({1000, 0, FileContentsFlags::SIZE, 0, 8, {}})),
            "[request_file_contents] other (too many pending file contents requests)");
  EXPECT_EQ(c.cliprdr->sent_file_contents_requests().size(), 1000u);
  // An answer frees a place; a repeated stream id replaces its entry (and its answer matches it).
  c.process(FileContentsResponse::new_size_response(999, 150));
  ASSERT_TRUE(c.cliprdr->request_file_contents({5, 2, FileContentsFlags::RANGE, 0, 10, {}}));
  ASSERT_TRUE(c.cliprdr->request_file_contents({1000, 0, FileContentsFlags::SIZE, 0, 8, {}}));
  EXPECT_EQ(c.cliprdr->sent_file_contents_requests().at(5).file_index, 2u);
  // A 4-byte answer is fine for the RANGE request that replaced the SIZE one.
  c.take_calls();
  c.process(FileContentsResponse{false, 5, pdu::MaybeOwnedBytes::owned({1, 2, 3, 4})});
  EXPECT_EQ(c.take_calls(),
            std::vector<std::string>{
                "on_file_contents_response FileContentsResponse { is_error: false, stream_id: 5, data: <4 "
                "bytes> }"});
}

TEST(CliprdrLocal, RequestsTakeAndRefreshTheCurrentLock) {
  Channel c(kFilesAndLocks);
  c.open(kFilesAndLocks);
  fetch_remote_files(c);
  ASSERT_EQ(c.cliprdr->current_lock_id(), 1u);
  c.now += 30 * kSecond;
  FileContentsRequest request{7, 0, FileContentsFlags::SIZE, 0, 8, {}};
  FileContentsRequest with_lock = request;
  with_lock.data_id = 1;
  EXPECT_EQ(wire(c.cliprdr->request_file_contents(request).value()), std::vector<V>{bytes_of(with_lock)});
  EXPECT_EQ(c.cliprdr->outgoing_locks().at(1).last_used_at_ms, c.now);
  // A refused request still counts as use of the lock it names.
  c.now += kSecond;
  EXPECT_FALSE(c.cliprdr->request_file_contents({8, 0, FileContentsFlags::SIZE, 1, 8, 1}));
  EXPECT_EQ(c.cliprdr->outgoing_locks().at(1).last_used_at_ms, c.now);
  EXPECT_EQ(c.cliprdr->sent_file_contents_requests().size(), 1u);
}

TEST(CliprdrLocal, ExpiredLocksAreReleasedAfterInactivity) {
  Channel c(kFilesAndLocks);
  c.open(kFilesAndLocks);
  const std::uint64_t start = c.now;
  c.process(server_file_formats());  // lock 1
  c.now = start + 10 * kSecond;
  c.process(server_file_formats());  // lock 1 expires, lock 2 is current
  c.now = start + 20 * kSecond;
  c.cliprdr->request_file_contents({1, 0, FileContentsFlags::RANGE, 0, 1, 1}).value();  // lock 1 used
  c.process(FileContentsResponse{false, 1, pdu::MaybeOwnedBytes::owned({9})});
  c.process(server_file_formats());  // lock 2 (last used when taken, at 10 s) expires, lock 3 is current
  c.take_calls();

  c.now = start + 69 * kSecond;
  EXPECT_TRUE(wire(c.cliprdr->drive_timeouts().value()).empty());
  c.now = start + 70 * kSecond;  // lock 2 unused for exactly 60 s
  EXPECT_EQ(wire(c.cliprdr->drive_timeouts().value()), unlocks({2}));
  EXPECT_EQ(c.take_calls(), std::vector<std::string>{"on_outgoing_locks_cleared 2"});
  c.now = start + 80 * kSecond;
  EXPECT_EQ(wire(c.cliprdr->drive_timeouts().value()), unlocks({1}));
  EXPECT_EQ(c.cliprdr->current_lock_id(), 3u);

  // The active lock stays, however old.
  c.now = start + 10000 * kSecond;
  EXPECT_TRUE(wire(c.cliprdr->drive_timeouts().value()).empty());
  EXPECT_EQ(c.cliprdr->outgoing_locks().size(), 1u);
}

TEST(CliprdrLocal, LockInUseIsReleasedAtItsLifetime) {
  Channel c(kFilesAndLocks);
  c.open(kFilesAndLocks);
  fetch_remote_files(c);                                 // lock 1, current
  c.process(FormatList::new_unicode({}, true).value());  // lock 1 expires
  c.take_calls();
  // Kept in use by a request every 50 s until it is 7200 s old.
  for (std::uint64_t t = 50; t < 7200; t += 50) {
    c.now = 1000 + t * kSecond;
    c.cliprdr->request_file_contents({static_cast<std::uint32_t>(t), 0, FileContentsFlags::SIZE, 0, 8, 1}).value();
    c.process(FileContentsResponse::new_size_response(static_cast<std::uint32_t>(t), 150));
    ASSERT_TRUE(wire(c.cliprdr->drive_timeouts().value()).empty()) << t;
  }
  c.now = 1000 + 7200 * kSecond;
  EXPECT_EQ(wire(c.cliprdr->drive_timeouts().value()), unlocks({1}));
  EXPECT_TRUE(c.cliprdr->outgoing_locks().empty());
}

TEST(CliprdrLocal, UnansweredRequestsAndIdlePinnedListsTimeOut) {
  Channel c(kFiles);
  c.open(kFiles);
  fetch_remote_files(c);
  c.cliprdr->initiate_file_copy({file("up.txt", 4)}).value();
  c.process(LockClipdata{{40}});
  c.cliprdr->request_file_contents({3, 0, FileContentsFlags::SIZE, 0, 8, {}}).value();
  c.now += 30 * kSecond;
  c.cliprdr->request_file_contents({4, 0, FileContentsFlags::SIZE, 0, 8, {}}).value();
  c.take_calls();

  c.now += 30 * kSecond - 1;
  EXPECT_TRUE(wire(c.cliprdr->drive_timeouts().value()).empty());
  EXPECT_TRUE(c.take_calls().empty());
  c.now += 1;  // request 3 and the pinned list are 60 s old: failed and dropped, nothing sent
  EXPECT_TRUE(wire(c.cliprdr->drive_timeouts().value()).empty());
  EXPECT_EQ(c.take_calls(),
            (std::vector<std::string>{
                "on_file_contents_response FileContentsResponse { is_error: true, stream_id: 3, data: <0 "
                "bytes> }",
                "on_unlock 40"}));
  EXPECT_TRUE(c.cliprdr->locked_file_lists().empty());
  // Once only; the server's late answer is dropped.
  c.cliprdr->drive_timeouts().value();
  c.process(FileContentsResponse::new_size_response(3, 150));
  EXPECT_TRUE(c.take_calls().empty());
  EXPECT_EQ(c.cliprdr->sent_file_contents_requests().size(), 1u);

  // A clock behind the stored times gives ages of 0.
  c.now = 0;
  c.cliprdr->drive_timeouts().value();
  EXPECT_EQ(c.cliprdr->sent_file_contents_requests().size(), 1u);
}

}  // namespace
}  // namespace tessel::cliprdr
