// The text clipboard's back end behind the clipboard channel, on one core and without sockets: a
// loop in which a fake server answers every message the channel sends from memory, as a server
// would over the wire.
//
// - Download: a 64 MiB remote file fetched in 1 MiB ranges into a folder on tmpfs (/dev/shm when
//   there is one), against a copy_file_range of the same file on the same file system and a memcpy
//   of the same bytes, both timed in the same run. "peak held MiB" is the most the download held
//   on the heap above what it started with.
// - Text out: 16 MiB of local UTF-8 text, asked for by the server, answered as UTF-16 and encoded.
// - Text in: a 16 MiB UTF-16 answer of the server, decoded and handed to the host as event 5's text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "orvex/text_clipboard.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/encode.hpp"

namespace {

namespace fs = std::filesystem;
namespace cliprdr = tessel::cliprdr;
using orvex::ClipboardEvent;
using orvex::text_clipboard::Backend;
using orvex::text_clipboard::TextClipboard;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using M = cliprdr::ClipboardMessage;

constexpr std::size_t kFileBytes = std::size_t{64} << 20;
constexpr std::size_t kTextBytes = std::size_t{16} << 20;
constexpr std::uint32_t kFileListFormat = 0xC0BC;

fs::path scratch_parent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (scratch_parent() / "orvex-clip-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The channel with the text clipboard behind it, past its opening, and a fake server that answers
// from memory. The runner's queue is drained here as the session loop drains it.
class Loop {
 public:
  explicit Loop(const fs::path& root) {
    clipboard_ = std::make_unique<TextClipboard>(
        io_.first, true,
        [this](const ClipboardEvent& e) {
          if (e.kind == ClipboardEvent::Kind::RemoteText) last_text = e.text;
          if (e.kind == ClipboardEvent::Kind::FilesReady) files_ready = true;
          if (e.kind == ClipboardEvent::Kind::Progress) ++progress_events;
        },
        root);
    channel_ =
        cliprdr::Cliprdr::with_all_config(clipboard_->factory()->build_cliprdr_backend(), std::chrono::seconds(60),
                                          std::chrono::seconds(7200), std::chrono::seconds(60));
    using Flags = cliprdr::ClipboardGeneralCapabilityFlags;
    ok_ = from_server(cliprdr::Capabilities::new_(cliprdr::ClipboardProtocolVersion::V2, Flags{0x3E})) &&
          from_server(cliprdr::MonitorReady{}) && from_server(cliprdr::FormatListResponse::Ok);
  }
  bool ok() const { return ok_; }
  TextClipboard& clipboard() { return *clipboard_; }
  // Whatever the host's side queued, through the channel to the server.
  bool pump() { return drain(); }

  // One message of the server through the channel, then everything that follows from it until
  // the loop is quiet.
  bool from_server(const cliprdr::ClipboardPdu& pdu) {
    auto size = tessel::core::encode_into(pdu, to_client(pdu.size()));
    return size && deliver(*size);
  }

  // The file the server serves from memory.
  Bytes served;
  std::string last_text;
  bool files_ready = false;
  int progress_events = 0;
  // The text the server last received in a Format Data Response.
  std::size_t answered_text_bytes = 0;

 private:
  std::span<std::uint8_t> to_client(std::size_t size) {
    if (wire_.size() < size) wire_.resize(size);
    return {wire_.data(), size};
  }

  bool deliver(std::size_t size) {
    auto out = channel_->process(std::span<const std::uint8_t>(wire_.data(), size));
    if (!out) return false;
    pending_.insert(pending_.end(), std::make_move_iterator(out->begin()), std::make_move_iterator(out->end()));
    return drain();
  }

  // The runner's queue and what the channel makes of it, until neither has anything left.
  bool drain() {
    for (;;) {
      while (auto ev = io_.second.clipboard.try_recv()) {
        auto message = std::move(std::get<tessel::client::RdpInputEvent::Clipboard>(ev->value).message);
        auto produced = apply(std::move(message));
        if (!produced) return false;
        pending_.insert(pending_.end(), std::make_move_iterator(produced->begin()),
                        std::make_move_iterator(produced->end()));
      }
      if (pending_.empty()) return true;
      auto messages = std::exchange(pending_, {});
      for (const auto& m : messages)
        if (!to_server(m)) return false;
    }
  }

  tessel::pdu::PduResult<std::vector<tessel::svc::SvcMessage>> apply(M message) {
    return std::visit(
        [this](auto& m) -> tessel::pdu::PduResult<std::vector<tessel::svc::SvcMessage>> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, M::InitiateCopy>) {
            return channel_->initiate_copy(m.formats);
          } else if constexpr (std::is_same_v<T, M::FormatData>) {
            return channel_->submit_format_data(std::move(m.response));
          } else if constexpr (std::is_same_v<T, M::InitiatePaste>) {
            return channel_->initiate_paste(m.format);
          } else if constexpr (std::is_same_v<T, M::FileContentsRequest>) {
            return channel_->request_file_contents(std::move(m.request));
          } else if constexpr (std::is_same_v<T, M::FileContentsResponse>) {
            return channel_->submit_file_contents(std::move(m.response));
          } else if constexpr (std::is_same_v<T, M::InitiateFileCopy>) {
            return channel_->initiate_file_copy(std::move(m.files));
          } else {
            return std::vector<tessel::svc::SvcMessage>{};
          }
        },
        message.value);
  }

  // The server: reads what the client sent and answers a file read from `served`.
  bool to_server(const tessel::svc::SvcMessage& message) {
    const std::size_t size = message.pdu->size();
    if (from_client_.size() < size) from_client_.resize(size);
    tessel::core::WriteCursor cursor(std::span<std::uint8_t>(from_client_.data(), size));
    if (!message.pdu->encode(cursor)) return false;
    tessel::core::ReadCursor read(std::span<const std::uint8_t>(from_client_.data(), size));
    auto pdu = cliprdr::ClipboardPdu::decode(read);
    if (!pdu) return false;
    if (const auto* data = pdu->get<cliprdr::FormatDataResponse>()) answered_text_bytes = data->data.size();
    const auto* request = pdu->get<cliprdr::FileContentsRequest>();
    if (request == nullptr) return true;
    cliprdr::FileContentsResponse answer;
    if (request->flags.contains(cliprdr::FileContentsFlags::SIZE)) {
      answer = cliprdr::FileContentsResponse::new_size_response(request->stream_id, served.size());
    } else {
      const std::uint64_t from = std::min<std::uint64_t>(request->position, served.size());
      const std::uint64_t n = std::min<std::uint64_t>(request->requested_size, served.size() - from);
      answer = cliprdr::FileContentsResponse{
          false, request->stream_id,
          tessel::pdu::MaybeOwnedBytes::borrowed(std::span<const std::uint8_t>(served.data() + from, n))};
    }
    const cliprdr::ClipboardPdu reply(std::move(answer));
    auto written = tessel::core::encode_into(reply, to_client(reply.size()));
    return written && deliver(*written);
  }

  std::pair<tessel::client::RdpInputSender, tessel::client::InputReceivers> io_ =
      tessel::client::RdpInputSender::channel_with_close_signal(128);
  std::unique_ptr<TextClipboard> clipboard_;
  std::unique_ptr<cliprdr::Cliprdr> channel_;
  std::vector<tessel::svc::SvcMessage> pending_;
  Bytes wire_, from_client_;
  bool ok_ = false;
};

cliprdr::FormatList file_list_offer() {
  const cliprdr::ClipboardFormat format =
      cliprdr::ClipboardFormat{cliprdr::ClipboardFormatId{kFileListFormat}, std::nullopt}.with_name(
          cliprdr::ClipboardFormatName::file_list());
  return cliprdr::FormatList::new_unicode(std::span(&format, 1), true).value();
}

// Seconds one copy_file_range of `from` into a new `to` takes (best of a few, same file system).
double copy_file_range_seconds(const fs::path& from, const fs::path& to) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) return 0;
    const auto start = Clock::now();
    std::size_t left = kFileBytes;
    while (left > 0) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
  }
  return best;
}

void BM_DownloadFile(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Scratch scratch;
  Loop loop(scratch.path / "cache");
  if (!loop.ok()) return state.SkipWithError("channel did not open");
  loop.served.resize(kFileBytes);
  for (std::size_t i = 0; i < kFileBytes; ++i) loop.served[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  // The local reference: the same bytes as a file on the same file system.
  const fs::path source = scratch.path / "source.bin";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, loop.served.data(), kFileBytes) != static_cast<ssize_t>(kFileBytes))
      return state.SkipWithError("cannot write the reference file");
    ::close(fd);
  }

  int n = 0;
  // The server announces a file list, is asked for it, answers it, and then serves the ranges.
  const auto download = [&] {
    cliprdr::FileDescriptor file;
    file.file_size = kFileBytes;
    file.name = "file-" + std::to_string(n++) + ".bin";
    const auto list = cliprdr::FormatDataResponse::new_file_list(cliprdr::PackedFileList{{file}}).value();
    loop.files_ready = false;
    return loop.from_server(file_list_offer()) && loop.from_server(cliprdr::FormatDataResponse(list)) &&
           loop.files_ready;
  };
  const auto clear = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(loop.clipboard().download_dir(), ec)) fs::remove_all(entry, ec);
  };
  // Once untimed, so that the fake server's own buffers have their size before anything is counted.
  if (!download()) return state.SkipWithError("the download failed");
  clear();

  double seconds = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live_bytes.load();
    g_peak_live_bytes.store(before);
    const auto start = Clock::now();
    if (!download()) return state.SkipWithError("the download failed");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    peak = std::max(peak, g_peak_live_bytes.load() - before);
    state.SetIterationTime(took);
    seconds += took;

    state.PauseTiming();
    clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
  report_memcpy_fraction(state, kFileBytes, seconds);
  if (state.iterations() > 0 && seconds > 0) {
    const double per = seconds / static_cast<double>(state.iterations());
    state.counters["of copy_file_range"] = copy_file_range_seconds(source, scratch.path / "copy.bin") / per;
  }
  state.counters["peak held MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_DownloadFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// UTF-8 text of `bytes` bytes: Cyrillic and Latin, as a user's text would mix them.
std::string utf8_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  for (std::size_t i = 0; s.size() + 2 <= bytes; ++i) {
    if (i % 3 == 0) {
      const char32_t c = 0x0430 + i % 32;
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>('a' + i % 26));
    }
  }
  while (s.size() < bytes) s.push_back('.');
  return s;
}

void BM_LocalTextToServer(benchmark::State& state) {
  Scratch scratch;
  Loop loop(scratch.path / "cache");
  if (!loop.ok()) return state.SkipWithError("channel did not open");
  loop.clipboard().replace_local(utf8_text(kTextBytes));
  if (!loop.pump() || !loop.from_server(cliprdr::FormatListResponse::Ok))
    return state.SkipWithError("the offer was not taken");
  double seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    loop.answered_text_bytes = 0;
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    if (!loop.from_server(cliprdr::FormatDataRequest{cliprdr::ClipboardFormatId::CF_UNICODETEXT}))
      return state.SkipWithError("the loop failed");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    allocations += g_allocations.load() - before;
    if (loop.answered_text_bytes < kTextBytes) return state.SkipWithError("no text answer");
    state.SetIterationTime(took);
    seconds += took;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextBytes));
  report_memcpy_fraction(state, kTextBytes, seconds);
  state.counters["allocs/answer"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocalTextToServer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RemoteTextToHost(benchmark::State& state) {
  Scratch scratch;
  Loop loop(scratch.path / "cache");
  if (!loop.ok()) return state.SkipWithError("channel did not open");
  // 16 MiB of UTF-16: the text above has three characters in every four bytes of UTF-8.
  const auto answer = cliprdr::FormatDataResponse::new_unicode_string(utf8_text(kTextBytes / 3 * 2));
  const cliprdr::ClipboardFormat text{cliprdr::ClipboardFormatId::CF_UNICODETEXT, std::nullopt};
  const auto offer = cliprdr::FormatList::new_unicode(std::span(&text, 1), true).value();
  double seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // The server copies text; the back end asks for it.
    state.PauseTiming();
    loop.last_text.clear();
    if (!loop.from_server(offer)) return state.SkipWithError("the offer failed");
    state.ResumeTiming();
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    if (!loop.from_server(answer)) return state.SkipWithError("the answer failed");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    allocations += g_allocations.load() - before;
    if (loop.last_text.empty()) return state.SkipWithError("no event 5");
    state.SetIterationTime(took);
    seconds += took;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.data.size()));
  report_memcpy_fraction(state, answer.data.size(), seconds);
  state.counters["allocs/answer"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RemoteTextToHost)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
