/*
 * Exercises a clipboard shared between the local machine and an RDP session: offering local text
 * and files, serving their contents, and downloading remote files into numbered batch folders.
 * Harness stands where the channel would be: tests call the back end's callbacks, then read the
 * messages it queued and the events it recorded. Server builds on that to answer a whole download,
 * while Loop puts the same back end into a real channel and moves encoded PDUs through it. The
 * queue is state shared by all steps of a test, so it has to be drained before a step that expects
 * exactly one message.
 */
#include "orvex/text_clipboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/encode.hpp"

namespace orvex::text_clipboard {
namespace {

namespace fs = std::filesystem;
namespace cliprdr = tessel::cliprdr;
using cliprdr::FileContentsFlags;
using cliprdr::FileContentsRequest;
using cliprdr::FileContentsResponse;
using Kind = ClipboardEvent::Kind;

// Owns a unique folder for one test and deletes it with everything inside when it goes out of
// scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a mutable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "orvex-clip-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Symbolic
    // links inside are removed as links, so their targets stay.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line can already read the file. An existing file is truncated.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A file that cannot be opened reads as an empty string, so comparing with "" accepts both an
// empty and a missing file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A text clipboard with its download root in a temporary folder, the runner's queue drained by
// the test and the events recorded.
struct Harness {
  // Declared first because root is built from it, and so destroyed last: the back end and the
  // clipboard are gone before their folder is deleted.
  TempDir tmp;
  // None of these nested folders exist yet; the first download has to create them. The name with a
  // space is part of what is exercised.
  fs::path root = tmp.path / "cache" / "Orvex Client" / "clipboard";
  std::pair<tessel::client::RdpInputSender, tessel::client::InputReceivers> io =
      tessel::client::RdpInputSender::channel_with_close_signal(128);
  std::vector<ClipboardEvent> events;
  std::unique_ptr<TextClipboard> clipboard;
  std::unique_ptr<cliprdr::CliprdrBackend> backend;

  // The flag decides whether remote files are wanted: with false, a remote copy offering both
  // files and text is answered by a request for the text.
  explicit Harness(bool files = true) {
    // The callback captures this, so a Harness has to stay at the address where it was
    // constructed.
    clipboard = std::make_unique<TextClipboard>(
        io.first, files, [this](const ClipboardEvent& e) { events.push_back(e); }, root);
    // Goes through the factory as a connection would. Calling it again on the same clipboard, as
    // one test does, plays a reconnect.
    backend = clipboard->factory()->build_cliprdr_backend();
  }
  // Valid only while backend is held here. Loop moves it into a channel and then has its own
  // accessor.
  Backend& be() { return *backend->as<Backend>(); }
  // Empties the queue without waiting and returns the messages in the order they were sent. What a
  // callback queues is expected to be there when the callback returns.
  std::vector<ClipboardMessage> take() {
    std::vector<ClipboardMessage> out;
    while (auto ev = io.second.clipboard.try_recv())
      out.push_back(std::move(std::get<tessel::client::RdpInputEvent::Clipboard>(ev->value).message));
    return out;
  }
  // The one message queued, of type T.
  template <class T>
  T one() {
    // The whole queue is drained even when the check fails, so leftovers do not spill into the
    // next step.
    auto all = take();
    EXPECT_EQ(all.size(), 1u);
    // The ASSERT macros need a function returning void, so a mismatch is recorded as a failure and
    // a default T lets the test run on.
    if (all.size() != 1 || !std::holds_alternative<T>(all[0].value)) {
      ADD_FAILURE() << "expected one message of the wanted kind";
      return T{};
    }
    return std::get<T>(std::move(all[0].value));
  }
  // Plays one request and its answer. Exactly one response is expected per request, an error
  // included, because the server waits for an answer to each stream id.
  FileContentsResponse serve(FileContentsRequest r) {
    be().on_file_contents_request(r);
    return one<ClipboardMessage::FileContentsResponse>().response;
  }
  // Picks the events of one kind in the order they came, so a comparison with a vector checks
  // count, order and content at once.
  std::vector<std::string> texts(Kind kind) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
};

// Builds an entry of a remote file list. A size of nullopt leaves the field absent, which is
// different from 0: it makes the download ask for the size first. The path is the folder part,
// with backslashes between its levels.
cliprdr::FileDescriptor remote(std::string name, std::optional<std::uint64_t> size, bool dir = false,
                               std::optional<std::string> path = std::nullopt) {
  cliprdr::FileDescriptor d;
  if (dir) d.attributes = cliprdr::ClipboardFileAttributes::DIRECTORY;
  d.file_size = size;
  d.name = std::move(name);
  d.relative_path = std::move(path);
  return d;
}

// A successful answer that owns its bytes, so the caller's buffer may go away before the answer is
// used.
FileContentsResponse answer(std::uint32_t stream, std::vector<std::uint8_t> data) {
  return FileContentsResponse{false, stream, tessel::pdu::MaybeOwnedBytes::owned(std::move(data))};
}

// Compares whole strings rather than parsed values, so key order, spacing and escaping are all
// part of what is fixed here.
TEST(TextClipboardJson, ExactBytes) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The second path holds quotes and ends in a backslash; each of these has to come out with a
  // backslash before it.
  const std::vector<std::string> paths = {"/a/b", "/x/\"q\"\\"};
  const Case cases[] = {
      {progress_json(0, std::string(), 3145728), R"({"done":0,"name":"","total":3145728})"},
      {progress_json(5, std::nullopt, 10), R"({"done":5,"name":null,"total":10})"},
      {progress_json(1, "Отчёт \"q\"\n\x01.txt", 2),
       "{\"done\":1,\"name\":\"Отчёт \\\"q\\\"\\n\\u0001.txt\",\"total\":2}"},
      {progress_json(1, std::string("a\xff"), 2), "{\"done\":1,\"name\":\"a\xEF\xBF\xBD\",\"total\":2}"},
      {error_json("Windows не отдала файл: его удалили или он занят."),
       R"({"error":"Windows не отдала файл: его удалили или он занят."})"},
      {files_json(paths), R"({"files":["/a/b","/x/\"q\"\\"]})"},
      {files_json({}), R"({"files":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextClipboardDescribe, DepthFirstSortedWithoutLinksOrSpecialFiles) {
  TempDir t;
  const fs::path a = t.path / "A";
  fs::create_directories(a / "B");
  write_file(a / "B" / "c.txt", "hello");
  // A .DS_Store met while walking a folder is skipped, but the one offered by itself further down
  // is kept.
  write_file(a / ".DS_Store", "x");
  write_file(a / "a.txt", "");
  fs::create_symlink("/etc", a / "link");
  // Needs to be left out together with the link: only plain files and folders get a descriptor.
  ASSERT_EQ(::mkfifo((a / "fifo").c_str(), 0600), 0);
  write_file(t.path / ".DS_Store", "top");

  LocalFiles out;
  // The nullopt marks an entry offered by the user itself, which therefore has no relative path.
  // Results are appended, so the calls share one index sequence.
  describe(a, std::nullopt, out);
  describe(t.path / ".DS_Store", std::nullopt, out);  // offered at the top level
  // Neither a missing path nor a link named directly adds an entry, and neither disturbs what was
  // collected before.
  describe(t.path / "link-missing", std::nullopt, out);
  describe(a / "link", std::nullopt, out);

  struct Want {
    std::string name;
    std::optional<std::string> relative;
    std::uint32_t attributes;
    std::uint64_t size;
  };
  // A folder comes before its contents, and these come before its next sibling. Names sort by byte
  // value, so "B" stands before "a.txt" and c.txt at index 2 precedes a.txt at index 3. The
  // relative path lists the parent folders joined by backslashes: A\B for c.txt.
  const std::vector<Want> want = {
      {"A", std::nullopt, 0x10, 0},         {"B", "A", 0x10, 0}, {"c.txt", "A\\B", 0x20, 5}, {"a.txt", "A", 0x20, 0},
      {".DS_Store", std::nullopt, 0x20, 3},
  };
  // Both lists run in parallel, one entry per index, since a peer asks for contents by the
  // position in the descriptor list. The sizes are asserted first because the loop indexes both.
  ASSERT_EQ(out.descriptors.size(), want.size());
  ASSERT_EQ(out.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& d = out.descriptors[i];
    EXPECT_EQ(d.name, want[i].name);
    EXPECT_EQ(d.relative_path, want[i].relative);
    EXPECT_EQ(d.attributes->bits, want[i].attributes);
    EXPECT_EQ(d.file_size, want[i].size);
    // A missing time counts as 0 and fails as well, so every entry must carry a write time.
    EXPECT_GT(d.last_write_time.value_or(0), 116444736000000000ULL);
    EXPECT_EQ(out.entries[i].size, want[i].size);
    EXPECT_EQ(out.entries[i].is_dir, want[i].attributes == 0x10);
  }
  // The entry keeps the full local path for later reading, while the descriptor holds only the
  // name and the relative folder.
  EXPECT_EQ(out.entries[2].path, (a / "B" / "c.txt").string());
}

// Follows the state of one connection: text can go out with the first format list, files only
// after that list was accepted, and a new back end starts this sequence again.
TEST(TextClipboardLocal, OfferedAtMonitorReadyThenOnEveryChange) {
  Harness h;
  h.clipboard->replace_local(std::string("привет"));
  EXPECT_TRUE(h.take().empty()) << "nothing goes out before the channel asks";

  // The channel asks for the first list, and the text stored earlier is announced in it.
  h.be().on_request_format_list();
  auto copy = h.one<ClipboardMessage::InitiateCopy>();
  ASSERT_EQ(copy.formats.size(), 1u);
  EXPECT_EQ(copy.formats[0].id, cliprdr::ClipboardFormatId::CF_UNICODETEXT);
  h.be().on_ready();
  EXPECT_TRUE(h.take().empty()) << "text went out with the first list";

  h.be().on_format_data_request({cliprdr::ClipboardFormatId::CF_UNICODETEXT});
  auto data = h.one<ClipboardMessage::FormatData>().response;
  EXPECT_EQ(data, cliprdr::FormatDataResponse::new_unicode_string("привет"));
  // A format that was not offered gets an error response rather than silence, so the requester is
  // not left waiting.
  h.be().on_format_data_request({cliprdr::ClipboardFormatId::CF_TEXT});
  EXPECT_TRUE(h.one<ClipboardMessage::FormatData>().response.is_error);

  // Once ready, a change goes out at once; an empty text is a text like any other.
  h.clipboard->replace_local(std::string());
  EXPECT_EQ(h.one<ClipboardMessage::InitiateCopy>().formats.size(), 1u);

  // Files wait for the accepted first list of a new connection.
  TempDir t;
  write_file(t.path / "f", "x");
  h.clipboard->set_local_files({(t.path / "f").string()});
  EXPECT_EQ(h.one<ClipboardMessage::InitiateFileCopy>().files.size(), 1u);
  // A new back end plays a new connection: the readiness of the old one does not carry over, so
  // the files set next stay queued inside the clipboard.
  h.backend = h.clipboard->factory()->build_cliprdr_backend();
  h.clipboard->set_local_files({(t.path / "f").string()});
  EXPECT_TRUE(h.take().empty());
  h.be().on_request_format_list();
  // The first list is empty because files are on offer. It still has to be sent, since its
  // acceptance is what leads to on_ready and the file offer.
  EXPECT_TRUE(h.one<ClipboardMessage::InitiateCopy>().formats.empty());
  h.be().on_ready();
  EXPECT_EQ(h.one<ClipboardMessage::InitiateFileCopy>().files.size(), 1u);

  // Nothing describable (a link, a missing path, a relative path) keeps the offer.
  fs::create_symlink(t.path / "f", t.path / "l");
  h.clipboard->set_local_files({(t.path / "l").string(), (t.path / "none").string(), "f"});
  EXPECT_TRUE(h.take().empty());
  // Index 0 is still the earlier file: 10 bytes are asked for and the single byte "x" comes back.
  EXPECT_EQ(h.serve({1, 0, FileContentsFlags::RANGE, 0, 10, {}}).data.bytes().size(), 1u);
}

TEST(TextClipboardRemote, CopyAsksForFilesOrTextAndDeliversText) {
  const cliprdr::ClipboardFormat text{cliprdr::ClipboardFormatId::CF_UNICODETEXT, std::nullopt};
  // The id of a file list is chosen by the sender, so the format has to be recognised by its name
  // and the paste has to use the id received, here 0xC0FE.
  const cliprdr::ClipboardFormat files{{0xC0FE}, cliprdr::ClipboardFormatName::file_list()};
  const cliprdr::ClipboardFormat other{{0xC001}, cliprdr::ClipboardFormatName{"HTML Format"}};
  struct Case {
    const char* name;
    bool clipboard_files;
    std::vector<cliprdr::ClipboardFormat> formats;
    std::optional<std::uint32_t> paste;
  };
  // With files enabled the file list wins over text offered beside it; with files disabled the
  // text, id 13, is requested. A list with neither causes no request at all.
  const Case cases[] = {
      {"files on", true, {text, files}, 0xC0FE},
      {"files off", false, {text, files}, 13},
      {"nothing usable", true, {other}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.clipboard_files);
    h.clipboard->replace_local(std::string("local"));
    // Even a copy with nothing usable in it replaces the local offer, so the text set just before
    // can no longer be fetched.
    h.be().on_remote_copy(c.formats);
    auto sent = h.take();
    if (c.paste) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::get<ClipboardMessage::InitiatePaste>(sent[0].value).format.value, *c.paste);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // The remote side owns the clipboard now.
    h.be().on_format_data_request({cliprdr::ClipboardFormatId::CF_UNICODETEXT});
    EXPECT_TRUE(h.one<ClipboardMessage::FormatData>().response.is_error);
    // Text is taken unless a file list was asked for.
    h.be().on_format_data_response(cliprdr::FormatDataResponse::new_unicode_string(std::string("Да\0\0", 6)));
    EXPECT_EQ(h.texts(Kind::RemoteText),
              c.paste == 0xC0FE ? std::vector<std::string>{} : std::vector<std::string>{"Да"});
  }
  Harness h;
  // Text made of terminators alone is reported as an empty text, while an error response reports
  // nothing, which leaves a single event.
  h.be().on_format_data_response(cliprdr::FormatDataResponse::new_unicode_string(std::string("\0\0", 2)));
  h.be().on_format_data_response(cliprdr::FormatDataResponse::new_error());
  EXPECT_EQ(h.texts(Kind::RemoteText), std::vector<std::string>{""});
}

// Servers end every line of clipboard text with CR LF; the local clipboard gets LF. Text the host
// offers goes out as it is.
TEST(TextClipboardRemote, ClipboardLineEndsBecomeTheLocalOnes) {
  // Each remote line is 98 letters plus CR LF, 100 bytes, so 200 lines give 20,000 bytes and lose
  // 200 of them on the way to the local text.
  std::string long_remote, long_local;
  for (int line = 0; line < 200; ++line) {
    const std::string words(98, static_cast<char>('a' + line % 26));
    long_remote += words + "\r\n";
    long_local += words + "\n";
  }
  // Only the pair CR LF is changed; a lone CR or LF stays. In d\r\r\n the first CR is kept and the
  // pair after it becomes LF, which leaves d\r\n. The result must not be scanned again, or that
  // new pair would shrink too.
  const struct {
    std::string remote, local;
  } cases[] = {
      {"", ""},
      {"одна строка", "одна строка"},
      {"line1\r\nline2\r\n", "line1\nline2\n"},
      {"a\rb\r", "a\rb\r"},
      {"a\nb\n", "a\nb\n"},
      {"a\r\nb\nc\rd\r\r\n\n\r", "a\nb\nc\rd\r\n\n\r"},
      {"first\r\nlast", "first\nlast"},
      {long_remote, long_local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.substr(0, 40));
    Harness h;
    const std::vector<cliprdr::ClipboardFormat> text{{cliprdr::ClipboardFormatId::CF_UNICODETEXT, std::nullopt}};
    h.be().on_remote_copy(text);
    h.be().on_format_data_response(cliprdr::FormatDataResponse::new_unicode_string(c.remote));
    EXPECT_EQ(h.texts(Kind::RemoteText), std::vector<std::string>{c.local});
  }
  EXPECT_EQ(long_local.size(), 19'800u);

  Harness h;
  h.clipboard->replace_local(std::string("mine\r\nand\n"));
  h.take();
  h.be().on_format_data_request({cliprdr::ClipboardFormatId::CF_UNICODETEXT});
  // The decoded text may still carry its terminator, so trailing NULs are cut off before
  // comparing.
  std::string sent = h.one<ClipboardMessage::FormatData>().response.to_unicode_string().value();
  while (!sent.empty() && sent.back() == '\0') sent.pop_back();
  EXPECT_EQ(sent, "mine\r\nand\n");
}

TEST(TextClipboardServe, FileContentsRequests) {
  TempDir t;
  fs::create_directory(t.path / "dir");
  write_file(t.path / "dir" / "f.txt", "0123456789");
  write_file(t.path / "gone", "abc");
  const fs::path big = t.path / "big";
  { std::ofstream(big).close(); }
  // Extends the empty file to 9 MiB without writing the data, which is enough to go past the 8 MiB
  // limit on one answer.
  fs::resize_file(big, 9u << 20);
  Harness h;
  // The folder is walked at once, so the indices are 0 for dir, 1 for dir/f.txt, 2 for gone and 3
  // for big.
  h.clipboard->set_local_files({(t.path / "dir").string(), (t.path / "gone").string(), big.string()});
  fs::remove(t.path / "gone");
  fs::remove(t.path / "dir" / "f.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so serving it carelessly
  // would hang. The answer has to be an error that comes back right away.
  ASSERT_EQ(::mkfifo((t.path / "dir" / "f.txt").c_str(), 0600), 0);  // swapped after the offer

  struct Case {
    const char* name;
    std::int32_t index;
    FileContentsFlags flags;
    std::uint64_t position;
    std::uint32_t count;
    bool error;
    std::optional<std::uint64_t> size;  // a SIZE answer
    std::size_t length;                 // a RANGE answer
  };
  // Sizes come from the moment of the offer, so the deleted file still reports 3, while ranges
  // need the file itself. Of 9 MiB asked for with the largest count, 8,388,608 bytes are returned.
  // A range starting at the end is a valid empty answer, and one starting 5 bytes earlier returns
  // 5. With both flags set, SIZE wins; with neither, the request fails.
  const Case cases[] = {
      {"folder size", 0, FileContentsFlags::SIZE, 0, 8, false, 0, 8},
      {"folder range", 0, FileContentsFlags::RANGE, 0, 8, true, std::nullopt, 0},
      {"fifo in place of a file", 1, FileContentsFlags::RANGE, 0, 4, true, std::nullopt, 0},
      {"deleted file: old size", 2, FileContentsFlags::SIZE, 0, 8, false, 3, 8},
      {"deleted file: range", 2, FileContentsFlags::RANGE, 0, 3, true, std::nullopt, 0},
      {"both flags are SIZE", 3, FileContentsFlags{0x3}, 0, 8, false, 9u << 20, 8},
      {"answer capped at 8 MiB", 3, FileContentsFlags::RANGE, 0, 0xFFFFFFFF, false, std::nullopt, 8u << 20},
      {"range at the end", 3, FileContentsFlags::RANGE, 9u << 20, 100, false, std::nullopt, 0},
      {"short at the end", 3, FileContentsFlags::RANGE, (9u << 20) - 5, 100, false, std::nullopt, 5},
      {"index -1", -1, FileContentsFlags::SIZE, 0, 8, true, std::nullopt, 0},
      {"index past the list", 4, FileContentsFlags::SIZE, 0, 8, true, std::nullopt, 0},
      {"no flag", 3, FileContentsFlags{0}, 0, 8, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream id has to come back unchanged in errors too, because it is what ties an answer to
    // its request.
    const auto r = h.serve({77, c.index, c.flags, c.position, c.count, {}});
    EXPECT_EQ(r.stream_id, 77u);
    EXPECT_EQ(r.is_error, c.error);
    // An optional holding 0 counts as set, so the folder's size of 0 is compared here. The length
    // column is checked for range answers only.
    if (c.size) {
      EXPECT_EQ(r, FileContentsResponse::new_size_response(77, *c.size));
    } else if (!c.error) {
      EXPECT_EQ(r.data.bytes().size(), c.length);
    }
  }
  // After a remote copy nothing is served.
  h.be().on_remote_copy({});
  EXPECT_TRUE(h.serve({1, 0, FileContentsFlags::SIZE, 0, 8, {}}).is_error);
}

TEST(TextClipboardServe, LockedReadsServeThePinnedSetAndOffersMatchTheChannel) {
  TempDir t;
  write_file(t.path / "first", "one");
  write_file(t.path / "C:second", "two");  // an absolute name to the channel: left out here too
  write_file(t.path / "third", "three");
  Harness h;
  h.be().on_request_format_list();
  h.be().on_ready();
  h.take();
  // The excluded name comes first on purpose: "first" must move up to index 0, as in the list the
  // channel announces. Otherwise every later index would point to the wrong file.
  h.clipboard->set_local_files({(t.path / "C:second").string(), (t.path / "first").string()});
  EXPECT_EQ(h.one<ClipboardMessage::InitiateFileCopy>().files.size(), 1u);
  // Pins the set on offer now under id 7, so a transfer in progress keeps its files after the next
  // local copy.
  h.be().on_lock({7});
  h.clipboard->set_local_files({(t.path / "third").string()});
  h.take();

  struct Case {
    std::optional<std::uint32_t> lock;
    std::string want;
  };
  // Lock 7 reads the pinned set. A request without a lock, or with the unknown id 8, reads the
  // current one.
  for (const Case& c : {Case{7, "one"}, Case{std::nullopt, "three"}, Case{8, "three"}}) {
    auto r = h.serve({1, 0, FileContentsFlags::RANGE, 0, 100, c.lock});
    EXPECT_EQ(std::string(r.data.bytes().begin(), r.data.bytes().end()), c.want);
  }
  h.be().on_unlock({7});
  h.clipboard->replace_local(std::string("text"));
  h.take();
  // Id 7 is unknown after the unlock and so means the current set, which holds no files since text
  // replaced them.
  EXPECT_TRUE(h.serve({1, 0, FileContentsFlags::RANGE, 0, 100, 7}).is_error);
}

// Plays the server for a download: answers every range request from `contents` by name.
struct Server {
  Harness& h;
  // Keyed by the position in the remote list. A request for an index without an entry makes at()
  // throw, which fails the test.
  std::map<std::int32_t, std::string> contents;
  std::vector<FileContentsRequest> requests;

  // Each answer may queue the next request before the callback returns, so an empty queue means
  // the download has finished or stopped. The round limit turns an endless exchange into a
  // failure.
  void run() {
    for (int guard = 0; guard < 1000; ++guard) {
      auto sent = h.take();
      if (sent.empty()) return;
      for (auto& m : sent) {
        auto r = std::get<ClipboardMessage::FileContentsRequest>(m.value).request;
        requests.push_back(r);
        const std::string& all = contents.at(r.index);
        if (r.flags.contains(FileContentsFlags::SIZE)) {
          h.be().on_file_contents_response(FileContentsResponse::new_size_response(r.stream_id, all.size()));
        } else {
          // The start is clamped to the length, since substr throws when the position lies past
          // the end.
          const auto from = std::min<std::size_t>(r.position, all.size());
          h.be().on_file_contents_response(
              answer(r.stream_id, bytes(all.substr(from, std::min<std::size_t>(r.requested_size, all.size() - from)))));
        }
      }
    }
    ADD_FAILURE() << "the download did not end";
  }
};

TEST(TextClipboardDownload, ThreeMebibytesInThreeRangesWithProgress) {
  Harness h;
  std::string data(3u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const auto list = {remote("big.bin", data.size())};
  h.be().on_remote_file_list(list, std::nullopt);
  Server server{h, {{0, data}}, {}};
  server.run();

  ASSERT_EQ(server.requests.size(), 3u);
  // The positions are 0, 1,048,576 and 2,097,152: each request starts where the previous answer
  // ended.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(server.requests[i].position, i << 20);
    EXPECT_EQ(server.requests[i].requested_size, 1u << 20);
    EXPECT_EQ(server.requests[i].flags, FileContentsFlags::RANGE);
  }
  // A new id for each request makes it possible to tell a late answer from the one awaited.
  EXPECT_NE(server.requests[0].stream_id, server.requests[1].stream_id);
  const fs::path dir = h.clipboard->download_dir();
  ASSERT_EQ(dir.parent_path(), h.root);
  // One event with an empty name goes out before any data, then one after each answer with the
  // running total of bytes.
  EXPECT_EQ(h.texts(Kind::Progress),
            (std::vector<std::string>{R"({"done":0,"name":"","total":3145728})",
                                      R"({"done":1048576,"name":"big.bin","total":3145728})",
                                      R"({"done":2097152,"name":"big.bin","total":3145728})",
                                      R"({"done":3145728,"name":"big.bin","total":3145728})"}));
  // The first accepted list gets the subfolder "1" of the session folder, and later lists count
  // upwards.
  const fs::path file = dir / "1" / "big.bin";
  EXPECT_EQ(h.texts(Kind::FilesReady), std::vector<std::string>{files_json(std::vector{file.string()})});
  EXPECT_EQ(read_file(file), data);
  struct stat st {};
  ASSERT_EQ(::stat(h.root.c_str(), &st), 0);
  // The mask drops the file type bits. The folder and the file are open to the owner alone, since
  // clipboard contents may be private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TextClipboardDownload, ListsFoldersAndNames) {
  struct Case {
    const char* name;
    std::vector<cliprdr::FileDescriptor> list;
    std::map<std::int32_t, std::string> contents;
    std::vector<std::string> top;    // relative to the batch folder
    std::vector<std::string> files;  // relative paths that must hold their contents, by index
    std::size_t requests;
  };
  // Only listed top-level entries are reported: a folder stands for its contents, and X, created
  // just to hold f, is not reported. A size of 0 needs no request, and an absent size needs one
  // that then returns 0. Rejected entries are dot-dot, an empty path level, a colon, the device
  // names and a trailing backslash; they are skipped without renumbering, so "ok" is still
  // requested as index 6.
  const Case cases[] = {
      {"folder with a file",
       {remote("A", std::nullopt, true), remote("b.txt", 2, false, "A")},
       {{1, "hi"}},
       {"A"},
       {"", "A/b.txt"},
       1},
      {"path without its folder", {remote("f", 1, false, "X")}, {{0, "z"}}, {}, {"X/f"}, 1},
      {"empty files; a size-less one is only asked its size",
       {remote("e1", 0), remote("e2", std::nullopt, false)},
       {{1, ""}},
       {"e1", "e2"},
       {},
       1},
      {"unsafe names keep the indices",
       {remote("..", 1), remote("a", 1, false, "x\\\\y"), remote("c:d", 1), remote("nul.txt", 1), remote("CON", 1),
        remote("t\\", 1), remote("ok", 2)},
       {{6, "ok"}},
       {"ok"},
       {"", "", "", "", "", "", "ok"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.be().on_remote_file_list(c.list, std::nullopt);
    Server server{h, c.contents, {}};
    server.run();
    EXPECT_EQ(server.requests.size(), c.requests);
    const fs::path batch = h.clipboard->download_dir() / "1";
    std::vector<std::string> top;
    for (const auto& name : c.top) top.push_back((batch / name).string());
    // The ready event comes exactly once, even when there is nothing to report at the top level.
    EXPECT_EQ(h.texts(Kind::FilesReady), std::vector<std::string>{files_json(top)});
    for (std::size_t i = 0; i < c.files.size(); ++i)
      if (!c.files[i].empty()) {
        EXPECT_EQ(read_file(batch / c.files[i]), c.contents.at(static_cast<std::int32_t>(i)));
      }
    for (const auto& r : server.requests) EXPECT_TRUE(c.contents.contains(r.index));
  }
}

TEST(TextClipboardDownload, AnswersThatMustNotLand) {
  const std::string no = R"({"error":"Windows не отдала файл: его удалили или он занят."})";
  struct Case {
    const char* name;
    // Given the request in flight, the answers sent for it.
    std::function<std::vector<FileContentsResponse>(const FileContentsRequest&)> answers;
    std::string on_disk;
    // Empty means that the download succeeds and the ready event is expected instead.
    std::string last_event;
  };
  // A zero-byte answer with 4 bytes outstanding counts as a failure, as asking again might never
  // end. After "ab" is accepted its id is used up, so "ZZ" is dropped and the rest is requested
  // from position 2 under a new id. An answer of 9 bytes for a 4-byte file is cut to "abcd".
  const Case cases[] = {
      {"failure answer", [](auto& r) { return std::vector{FileContentsResponse::new_error(r.stream_id)}; }, "", no},
      {"premature empty answer", [](auto& r) { return std::vector{answer(r.stream_id, {})}; }, "", no},
      {"stale stream id, then the real answer",
       [](auto& r) {
         return std::vector{answer(r.stream_id + 5, bytes("XXXX")), answer(r.stream_id, bytes("abcd"))};
       },
       "abcd", ""},
      {"a second answer for the same request",
       [](auto& r) {
         return std::vector{answer(r.stream_id, bytes("ab")), answer(r.stream_id, bytes("ZZ"))};
       },
       "abcd", ""},
      {"oversize answer", [](auto& r) { return std::vector{answer(r.stream_id, bytes("abcdEXTRA"))}; }, "abcd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto list = {remote("f", 4)};
    h.be().on_remote_file_list(list, std::nullopt);
    auto r = h.one<ClipboardMessage::FileContentsRequest>().request;
    // All answers are delivered before the queue is read, so a wrongly accepted one would show up
    // in the next request or in the file.
    for (auto& a : c.answers(r)) h.be().on_file_contents_response(std::move(a));
    auto rest = h.take();
    // A short answer asks for the rest; complete it.
    for (auto& m : rest) {
      auto next = std::get<ClipboardMessage::FileContentsRequest>(m.value).request;
      EXPECT_EQ(next.position, 2u);
      EXPECT_EQ(next.requested_size, 2u);
      h.be().on_file_contents_response(answer(next.stream_id, bytes("cd")));
    }
    const fs::path file = h.clipboard->download_dir() / "1" / "f";
    if (c.last_event.empty()) {
      EXPECT_EQ(h.texts(Kind::FilesReady), std::vector<std::string>{files_json(std::vector{file.string()})});
    } else {
      EXPECT_EQ(h.events.back().text, c.last_event);
      EXPECT_TRUE(h.texts(Kind::FilesReady).empty());
    }
    EXPECT_EQ(read_file(file), c.on_disk);
  }
}

// The first answer supplies the 11 bytes that the following range request asks for.
TEST(TextClipboardDownload, SizeAskedFirstWhenTheListGivesNone) {
  Harness h;
  const auto list = {remote("f", std::nullopt)};
  h.be().on_remote_file_list(list, std::nullopt);
  Server server{h, {{0, "sized later"}}, {}};
  server.run();
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0].flags, FileContentsFlags::SIZE);
  EXPECT_EQ(server.requests[1].flags, FileContentsFlags::RANGE);
  EXPECT_EQ(server.requests[1].requested_size, 11u);
  EXPECT_EQ(read_file(h.clipboard->download_dir() / "1" / "f"), "sized later");
}

// A list takes a batch number even when none of its entries is usable, but only a usable list ends
// the download in progress.
TEST(TextClipboardDownload, NewListReplacesTheDownloadAndOldAnswersAreDropped) {
  Harness h;
  const auto first = {remote("a", 4)};
  h.be().on_remote_file_list(first, std::nullopt);
  auto old = h.one<ClipboardMessage::FileContentsRequest>().request;
  const auto unsafe = {remote("..", 1)};
  h.be().on_remote_file_list(unsafe, std::nullopt);  // batch 2 used up, the first goes on
  const auto second = {remote("b", 2)};
  h.be().on_remote_file_list(second, std::nullopt);  // batch 3 replaces it
  auto next = h.one<ClipboardMessage::FileContentsRequest>().request;
  // The stale answer has exactly the 4 bytes that the replaced file was waiting for, so only its
  // stream id gives it away.
  h.be().on_file_contents_response(answer(old.stream_id, bytes("OLD!")));
  h.be().on_file_contents_response(answer(next.stream_id, bytes("ok")));
  const fs::path dir = h.clipboard->download_dir();
  EXPECT_EQ(h.texts(Kind::FilesReady), std::vector<std::string>{files_json(std::vector{(dir / "3" / "b").string()})});
  EXPECT_EQ(read_file(dir / "3" / "b"), "ok");
  EXPECT_EQ(read_file(dir / "1" / "a"), "");
  // The number is used up, yet no folder is made for a list without usable entries.
  EXPECT_FALSE(fs::exists(dir / "2"));
}

TEST(TextClipboardDownload, UnsafeFolders) {
  // The reason after this prefix depends on the failure, so only the start of the text is
  // compared.
  const std::string prefix = "{\"error\":\"Нет места для копирования: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> before;  // before the first download
  };
  // Giving a folder to another user succeeds only for a privileged process, so the second case
  // needs the tests to run with that right.
  const Case cases[] = {
      {"the root is a link",
       [](const fs::path& root) {
         fs::create_directories(root.parent_path());
         fs::create_directory(root.parent_path() / "elsewhere");
         fs::create_directory_symlink(root.parent_path() / "elsewhere", root);
       }},
      {"the root is another user's",
       [](const fs::path& root) {
         fs::create_directories(root);
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.before(h.root);
    const auto list = {remote("f", 1)};
    h.be().on_remote_file_list(list, std::nullopt);
    // The error is the only event: no progress is reported, nothing is requested from the server
    // and no session folder is left behind.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].text.rfind(prefix, 0), 0u) << h.events[0].text;
    EXPECT_TRUE(h.take().empty());
    EXPECT_TRUE(h.clipboard->download_dir().empty());
  }

  // A link planted where the next batch folder goes is not followed.
  Harness h;
  TempDir elsewhere;
  // A file of size 0 finishes without any request, so each list is fully handled inside the
  // callback.
  const auto list = {remote("f", 0)};
  h.be().on_remote_file_list(list, std::nullopt);
  const fs::path dir = h.clipboard->download_dir();
  // Batch numbers are predictable, so "2" can be taken in advance. Creating the batch folder has
  // to fail on it instead of using the link's target.
  fs::create_directory_symlink(elsewhere.path, dir / "2");
  h.be().on_remote_file_list(list, std::nullopt);
  EXPECT_EQ(h.events.back().text.rfind(prefix, 0), 0u) << h.events.back().text;
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The back end inside a channel, the server played by the test and the runner's part (applying
// the queued messages to the channel) by `pump`.
struct Loop {
  Harness h;
  // Declared after the harness so that it is destroyed first, and the back end inside it with it,
  // while the clipboard still exists.
  std::unique_ptr<cliprdr::Cliprdr> channel;

  Loop() {
    // The back end moves into the channel, which leaves h.backend empty: from here on h.be() must
    // not be called, while take() and the events of h work as before.
    channel = cliprdr::Cliprdr::with_all_config(std::move(h.backend), std::chrono::seconds(60),
                                                std::chrono::seconds(7200), std::chrono::seconds(60));
  }
  Backend& be() { return *channel->backend().as<Backend>(); }
  // Encodes each outgoing message and decodes it again, so tests look at what would be on the
  // wire. The decoded PDU may refer to the local buffer, so it is turned into an owning one before
  // the buffer goes away.
  static std::vector<cliprdr::ClipboardPdu> decoded(const std::vector<tessel::svc::SvcMessage>& messages) {
    std::vector<cliprdr::ClipboardPdu> out;
    for (const auto& m : messages) {
      const auto bytes = m.encode_unframed_pdu().value();
      tessel::core::ReadCursor cursor(bytes);
      out.push_back(cliprdr::ClipboardPdu::decode(cursor).value().into_owned());
    }
    return out;
  }
  // Delivers one PDU from the server and returns what the channel itself replies. Messages that
  // the back end queues meanwhile are not included; they need a call to pump.
  std::vector<cliprdr::ClipboardPdu> server(const cliprdr::ClipboardPdu& pdu) {
    const auto bytes = tessel::core::encode_vec(pdu).value();
    auto out = channel->process(bytes);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? decoded(*out) : std::vector<cliprdr::ClipboardPdu>{};
  }
  // Applies each queued message to the channel and collects the resulting PDUs in order. A message
  // kind without a branch below ends in a recorded failure.
  std::vector<cliprdr::ClipboardPdu> pump() {
    std::vector<cliprdr::ClipboardPdu> out;
    for (auto& m : h.take()) {
      auto sent = std::visit(
          [&](auto& v) -> tessel::pdu::PduResult<std::vector<tessel::svc::SvcMessage>> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ClipboardMessage::InitiateCopy>) return channel->initiate_copy(v.formats);
            if constexpr (std::is_same_v<T, ClipboardMessage::FormatData>)
              return channel->submit_format_data(std::move(v.response));
            if constexpr (std::is_same_v<T, ClipboardMessage::InitiatePaste>) return channel->initiate_paste(v.format);
            if constexpr (std::is_same_v<T, ClipboardMessage::FileContentsRequest>)
              return channel->request_file_contents(v.request);
            if constexpr (std::is_same_v<T, ClipboardMessage::FileContentsResponse>)
              return channel->submit_file_contents(std::move(v.response));
            if constexpr (std::is_same_v<T, ClipboardMessage::InitiateFileCopy>)
              return channel->initiate_file_copy(std::move(v.files));
            ADD_FAILURE() << "unexpected back-end error";
            return std::vector<tessel::svc::SvcMessage>{};
          },
          m.value);
      EXPECT_TRUE(sent) << sent.error().to_string();
      if (sent)
        for (auto& pdu : decoded(*sent)) out.push_back(std::move(pdu));
    }
    return out;
  }
  // Reads up to 100 bytes of one offered file through the whole exchange. Errors come back as a
  // marker text, so callers can compare the result directly.
  std::string read(std::int32_t index, std::optional<std::uint32_t> lock) {
    server(cliprdr::FileContentsRequest{9, index, FileContentsFlags::RANGE, 0, 100, lock});
    auto sent = pump();
    EXPECT_EQ(sent.size(), 1u);
    const auto* r = sent.empty() ? nullptr : sent[0].get<FileContentsResponse>();
    if (r == nullptr || r->is_error) return "<error>";
    return std::string(r->data.bytes().begin(), r->data.bytes().end());
  }
};

TEST(TextClipboardLoop, IndicesAndLocksAgreeWithTheChannel) {
  TempDir t;
  write_file(t.path / "C:evil", "evil");
  write_file(t.path / "good", "good");
  write_file(t.path / "newer", "newer");
  Loop loop;
  loop.server(cliprdr::Capabilities::new_(cliprdr::ClipboardProtocolVersion::V2, Backend::Flags{0x1E}));
  loop.server(cliprdr::MonitorReady{});
  EXPECT_EQ(loop.pump().size(), 3u);  // capabilities, temporary directory, format list
  // Accepting the first list makes the back end ready, without which the file offer below would be
  // held back.
  loop.server(cliprdr::FormatListResponse::Ok);

  loop.h.clipboard->set_local_files({(t.path / "C:evil").string(), (t.path / "good").string()});
  loop.pump();
  // The channel answers this from the list it was given, so the reply comes straight from server()
  // without a pump.
  auto list = loop.server(cliprdr::FormatDataRequest{cliprdr::Cliprdr::kFileListFormatId});
  ASSERT_EQ(list.size(), 1u);
  const auto files = list[0].get<cliprdr::FormatDataResponse>()->to_file_list().value().files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "good");
  // The list announced by the channel and the one used for serving must drop the same names, or
  // index 0 would mean C:evil here.
  EXPECT_EQ(loop.read(0, std::nullopt), "good");

  loop.server(cliprdr::LockClipdata{{5}});
  loop.h.clipboard->set_local_files({(t.path / "newer").string()});
  loop.pump();
  EXPECT_EQ(loop.read(0, 5), "good");
  EXPECT_EQ(loop.read(0, std::nullopt), "newer");
  loop.server(cliprdr::UnlockClipdata{{5}});
  // Once released, id 5 is treated like an unknown lock and falls back to the current files.
  EXPECT_EQ(loop.read(0, 5), "newer");

  // A remote copy of files, downloaded through the channel.
  loop.server(cliprdr::FormatList::new_unicode(
                  std::vector<cliprdr::ClipboardFormat>{{{0xC0FE}, cliprdr::ClipboardFormatName::file_list()}}, true)
                  .value());
  auto paste = loop.pump();
  ASSERT_EQ(paste.size(), 1u);
  ASSERT_NE(paste[0].get<cliprdr::FormatDataRequest>(), nullptr);
  // The arrival of the list starts the download, and its first contents request is waiting for the
  // next pump.
  loop.server(cliprdr::FormatDataResponse::new_file_list({{remote("r.txt", 3)}}).value());
  auto request = loop.pump();
  ASSERT_EQ(request.size(), 1u);
  const auto* r = request[0].get<FileContentsRequest>();
  ASSERT_NE(r, nullptr);
  // Three of three bytes arrive in one answer, so the ready event has been recorded by the time
  // server() returns.
  loop.server(answer(r->stream_id, bytes("abc")));
  const auto done = loop.h.texts(Kind::FilesReady);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(read_file(loop.h.clipboard->download_dir() / "1" / "r.txt"), "abc");
}

// A remote list that names one local file more than once (listed twice, made equal by sanitising,
// or beside a folder of that name), through the channel: every file arrives byte-exact, the later
// ones under "name (n).ext" with n free in the list, and a folder listed twice is merged.
TEST(TextClipboardDownload, DuplicateNamesAreRenamedAndEveryFileArrives) {
  Loop loop;
  loop.server(cliprdr::Capabilities::new_(cliprdr::ClipboardProtocolVersion::V2, Backend::Flags{0x1E}));
  loop.server(cliprdr::MonitorReady{});
  loop.pump();
  loop.server(cliprdr::FormatListResponse::Ok);
  loop.server(cliprdr::FormatList::new_unicode(
                  std::vector<cliprdr::ClipboardFormat>{{{0xC0FE}, cliprdr::ClipboardFormatName::file_list()}}, true)
                  .value());
  loop.pump();
  // Three-byte characters: a number added to an 84-character name would take it past 255 bytes.
  const auto euros = [](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "\u20AC";
    return s;
  };
  const std::string e82 = euros(82), e83 = euros(83), e84 = euros(84);
  // Pairs each descriptor with its contents; the position in this list is the index that requests
  // use. Every content is different, so a mix-up of files shows in the bytes.
  const std::vector<std::pair<cliprdr::FileDescriptor, std::string>> list = {
      {remote("a.txt", 5), "first"},
      {remote("a.txt", 6), "second"},
      {remote("C:\\b.txt", 3), "bee"},
      {remote("D:\\b.txt", 4), "BEE!"},
      {remote("F", std::nullopt, true), ""},
      {remote("F\\c", 1), "c"},
      {remote("F", std::nullopt, true), ""},
      {remote("F\\c", 2), "cc"},
      {remote("F", 3), "eff"},
      {remote("a (2).txt", 7), "its own"},
      {remote(e84, 1), "1"},
      {remote(e84, 2), "22"},
      {remote(e83 + " (2)", 3), "333"},
      {remote(e83 + ".txt", 4), "4444"},
      {remote(e83 + ".txt", 5), "55555"},
      {remote("z.txt", 6), "last!!"},
  };
  // The second a.txt becomes (3) because "a (2).txt" is listed further down. The second
  // 84-character name is cut to 83 characters, and takes (3) since its (2) is listed too. For 83
  // characters plus .txt, 249 + 4 + 4 = 257 bytes is too long, so one character goes: 246 + 8 =
  // 254. The second F\c is numbered inside the merged folder, and the file F gives way to the
  // folder.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"a.txt", 0},       {"a (3).txt", 1},   {"b.txt", 2},           {"b (2).txt", 3}, {"F/c", 5},
      {"F/c (2)", 7},     {"F (2)", 8},       {"a (2).txt", 9},       {e84, 10},        {e83 + " (3)", 11},
      {e83 + " (2)", 12}, {e83 + ".txt", 13}, {e82 + " (2).txt", 14}, {"z.txt", 15},
  };
  std::vector<cliprdr::FileDescriptor> files;
  for (const auto& [d, _] : list) files.push_back(d);
  loop.server(cliprdr::FormatDataResponse::new_file_list({files}).value());
  for (int guard = 0; guard < 100; ++guard) {
    auto sent = loop.pump();
    if (sent.empty()) break;
    // The download has one request in flight at a time, so each round produces exactly one PDU.
    ASSERT_EQ(sent.size(), 1u);
    const auto* r = sent[0].get<FileContentsRequest>();
    ASSERT_NE(r, nullptr);
    ASSERT_LT(static_cast<std::size_t>(r->index), list.size());
    const std::string& all = list[static_cast<std::size_t>(r->index)].second;
    loop.server(answer(r->stream_id, bytes(all.substr(r->position, r->requested_size))));
  }
  const fs::path batch = loop.h.clipboard->download_dir() / "1";
  for (const auto& [path, index] : expected) EXPECT_EQ(read_file(batch / path), list[index].second) << path;
  std::vector<std::string> top;
  // Reported in list order under the final names. The folder F appears once although it is listed
  // twice, and its contents are left out.
  const std::vector<std::string> top_names = {"a.txt",      "a (3).txt",      "b.txt", "b (2).txt",  "F",
                                              "F (2)",      "a (2).txt",      e84,     e83 + " (3)", e83 + " (2)",
                                              e83 + ".txt", e82 + " (2).txt", "z.txt"};
  for (const auto& name : top_names) top.push_back((batch / name).string());
  EXPECT_EQ(loop.h.texts(Kind::FilesReady), std::vector<std::string>{files_json(top)});
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(batch)) on_disk += entry.is_regular_file() ? 1 : 0;
  // Sixteen entries less the two for folder F leave 14 files, so nothing was overwritten and no
  // extra file stays behind.
  EXPECT_EQ(on_disk, expected.size());
}

TEST(TextClipboardCleanUp, RemovesOnlyStaleSessionFoldersNotInUse) {
  Harness live;
  const auto list = {remote("f", 0)};
  // The empty file completes at once, which creates a session folder that belongs to a living
  // clipboard.
  live.be().on_remote_file_list(list, std::nullopt);
  const fs::path root = live.root;
  const fs::path in_use = live.clipboard->download_dir();
  TempDir outside;
  write_file(outside.path / "keep", "k");

  // Taken once and used both for setting ages and for the clean-up, so the case of exactly one day
  // does not depend on how fast the test runs.
  const auto now = std::chrono::system_clock::now();
  // Sets access and modification time to the given age. With AT_SYMLINK_NOFOLLOW the time of a
  // link itself is changed, not that of its target.
  const auto set_age = [&](const fs::path& p, std::chrono::nanoseconds age) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec ts[2] = {{t / 1000000000, t % 1000000000}, {t / 1000000000, t % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto day = std::chrono::hours(24);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::chrono::nanoseconds age;
    bool removed;
  };
  // A stale folder with a nested link to the outside: removing it has to delete the link and leave
  // the target's contents alone.
  const auto dir = [&](const fs::path& p) {
    fs::create_directories(p / "sub");
    write_file(p / "sub" / "x", "x");
    fs::create_directory_symlink(outside.path, p / "sub" / "out");
  };
  // The limit is strict: one millisecond over a day is removed, exactly a day is kept, and so is a
  // time in the future. Links, plain files, names without the session prefix and the folder in use
  // all stay, however old.
  const std::vector<Case> cases = {
      {"session-aaaaaa", dir, day + std::chrono::milliseconds(1), true},
      {"session-bbbbbb", dir, day, false},
      {"session-cccccc", dir, std::chrono::hours(-1), false},  // in the future
      {"session-dddddd", [&](const fs::path& p) { fs::create_directory_symlink(outside.path, p); }, 2 * day, false},
      {"session-eeeeee", [](const fs::path& p) { write_file(p, "plain"); }, 2 * day, false},
      {"other-folder", dir, 2 * day, false},
      {in_use.filename().string(), [](const fs::path&) {}, 2 * day, false},
  };
  for (const auto& c : cases) {
    c.make(root / c.name);
    // Comes after the folder is filled, because creating entries in it would refresh its
    // modification time.
    set_age(root / c.name, c.age);
  }
  remove_stale_sessions(root, now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks at the entry itself rather than at a link's target, so a link counts as present as
    // long as the link exists.
    EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.name)), c.removed);
  }
  EXPECT_EQ(read_file(outside.path / "keep"), "k");

  // Once its clipboard is gone, the same folder is stale like any other.
  live.backend.reset();
  live.clipboard.reset();
  remove_stale_sessions(root, now);
  // The age of two days set in the loop still applies, so the end of its use is what now lets the
  // folder go.
  EXPECT_FALSE(fs::exists(in_use));
}

}  // namespace
}  // namespace orvex::text_clipboard
