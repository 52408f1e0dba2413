// The clipboard channel over a sequence of server messages, with the local side's operations and a
// clock stepped in between. Input: the client's capability flags (1 byte), then steps, each a
// control byte and one server message (cut by the dataLen of its header; the rest of the input
// when the header does not fit). The control byte, before the message is processed:
//   bits 0-1: the clock moves on by 0, 1 s, 60 s or 7200 s;
//   bit 2: drive_timeouts;       bit 3: initiate_copy (text);
//   bit 4: initiate_paste (the server's file list when it offered one, else text);
//   bit 5: initiate_file_copy;   bit 6: 64 file-contents requests;
//   bit 7: submit_format_data and submit_file_contents.
// Whatever the channel sends must encode, what it hands to the back end must own its bytes, and
// its maps stay within their bounds.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tessel/cliprdr/cliprdr.hpp"

namespace {

using namespace tessel;
using namespace tessel::cliprdr;

void require(bool ok) {
  if (!ok) std::abort();
}

class CheckingBackend final : public CliprdrBackend {
 public:
  CheckingBackend(const std::uint64_t& now, ClipboardGeneralCapabilityFlags flags) : now_(now), flags_(flags) {}
  std::string debug() const override { return "CheckingBackend"; }
  std::string_view temporary_directory() override { return "C:\\Temp"; }
  ClipboardGeneralCapabilityFlags client_capabilities() override { return flags_; }
  void on_ready() override {}
  void on_request_format_list() override {}
  void on_process_negotiated_capabilities(ClipboardGeneralCapabilityFlags) override {}
  void on_remote_copy(std::span<const ClipboardFormat>) override {}
  void on_format_data_request(FormatDataRequest) override {}
  void on_format_data_response(FormatDataResponse response) override {
    require(response.data.is_owned() || response.data.size() == 0);
  }
  void on_file_contents_request(FileContentsRequest request) override { require(request.index >= 0); }
  void on_file_contents_response(FileContentsResponse response) override {
    require(response.data.is_owned() || response.data.size() == 0);
    require(!response.is_error || response.data.size() == 0);
  }
  void on_lock(LockDataId) override {}
  void on_unlock(LockDataId) override {}
  std::uint64_t now_ms() override { return now_; }

 private:
  const std::uint64_t& now_;
  ClipboardGeneralCapabilityFlags flags_;
};

void check(const pdu::PduResult<std::vector<svc::SvcMessage>>& result) {
  if (!result) return;
  for (const auto& m : *result) require(m.encode_unframed_pdu().has_value());
}

void check_bounds(const Cliprdr& c) {
  require(c.outgoing_locks().size() <= Cliprdr::kMaxOutgoingLocks);
  require(c.locked_file_lists().size() <= Cliprdr::kMaxLockedFileLists);
  require(c.sent_file_contents_requests().size() <= Cliprdr::kMaxPendingFileContentsRequests);
  if (c.current_lock_id()) require(c.outgoing_locks().contains(*c.current_lock_id()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  if (size == 0) return 0;
  std::uint64_t now = 1000;
  Cliprdr channel(std::make_unique<CheckingBackend>(now, ClipboardGeneralCapabilityFlags(data[0])),
                  std::chrono::seconds(60), std::chrono::seconds(7200), std::chrono::seconds(60));
  core::Bytes stream(data + 1, size - 1);
  constexpr std::uint64_t kSteps[] = {0, 1000, 60'000, 7'200'000};
  const std::vector<ClipboardFormat> text{{ClipboardFormatId::CF_UNICODETEXT, std::nullopt}};
  std::uint32_t stream_id = 0;

  while (!stream.empty()) {
    const std::uint8_t control = stream[0];
    stream = stream.subspan(1);
    std::size_t length = stream.size();
    if (stream.size() >= 8) {
      const std::size_t declared = static_cast<std::size_t>(stream[4]) | (static_cast<std::size_t>(stream[5]) << 8) |
                                   (static_cast<std::size_t>(stream[6]) << 16) |
                                   (static_cast<std::size_t>(stream[7]) << 24);
      if (declared <= stream.size() - 8) length = 8 + declared;
    }
    const core::Bytes message = stream.first(length);
    stream = stream.subspan(length);

    now += kSteps[control & 0x3];
    if (control & 0x04) check(channel.drive_timeouts());
    if (control & 0x08) check(channel.initiate_copy(text));
    if (control & 0x10)
      check(channel.initiate_paste(channel.remote_file_list_format_id().value_or(ClipboardFormatId::CF_UNICODETEXT)));
    if (control & 0x20) {
      FileDescriptor a;
      a.name = "a.txt";
      a.file_size = 3;
      FileDescriptor b;
      b.name = "b";
      b.relative_path = "C:\\d";
      check(channel.initiate_file_copy({a, b}));
    }
    if (control & 0x40) {
      for (int i = 0; i < 64; ++i, ++stream_id) {
        const bool range = (stream_id & 1) != 0;
        check(channel.request_file_contents(FileContentsRequest{
            stream_id, static_cast<std::int32_t>(stream_id % 3),
            range ? FileContentsFlags::RANGE : FileContentsFlags::SIZE, 0, range ? 16u : 8u, std::nullopt}));
      }
    }
    if (control & 0x80) {
      check(channel.submit_format_data(FormatDataResponse::new_unicode_string("x")));
      check(channel.submit_file_contents(FileContentsResponse::new_size_response(stream_id, 3)));
    }
    check(channel.process(message));
    check_bounds(channel);
  }
  return 0;
}
