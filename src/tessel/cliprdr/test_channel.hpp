// Test helpers of the clipboard channel: a back end that records each call as a line of text and
// runs on a clock the test steps, and a channel around it fed with encoded server messages.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::cliprdr::testing {

using V = std::vector<std::uint8_t>;
using Flags = ClipboardGeneralCapabilityFlags;

// Holds references to the caller's call list and clock, so both must outlive the back end. The
// text of each line is what tests compare, so changing a format string here changes their expected
// values.
class RecordingBackend final : public CliprdrBackend {
 public:
  RecordingBackend(std::vector<std::string>& calls, const std::uint64_t& now, Flags flags)
      : calls_(calls), now_(now), flags_(flags) {}
  std::string debug() const override { return "RecordingBackend"; }
  std::string_view temporary_directory() override { return "tmp"; }
  // Recorded like the callbacks, so a test also sees when the channel asks for the flags.
  Flags client_capabilities() override {
    calls_.push_back("client_capabilities");
    return flags_;
  }
  void on_ready() override { calls_.push_back("on_ready"); }
  void on_request_format_list() override { calls_.push_back("on_request_format_list"); }
  void on_format_list_response(bool accepted) override {
    calls_.push_back(fmt::format("on_format_list_response {}", accepted));
  }
  void on_process_negotiated_capabilities(Flags flags) override { calls_.push_back("negotiated " + flags.debug()); }
  void on_remote_copy(std::span<const ClipboardFormat> formats) override {
    calls_.push_back(fmt::format("on_remote_copy {}", formats.size()));
  }
  void on_format_data_request(FormatDataRequest request) override {
    calls_.push_back(fmt::format("on_format_data_request {}", request.format.value));
  }
  void on_format_data_response(FormatDataResponse response) override {
    // Checks that the response data is owned rather than borrowed from the input buffer; a failure
    // marks the test but the call is still recorded.
    EXPECT_TRUE(response.data.is_owned());
    calls_.push_back("on_format_data_response " + response.debug());
  }
  void on_file_contents_request(FileContentsRequest request) override {
    calls_.push_back("on_file_contents_request " + request.debug());
  }
  void on_file_contents_response(FileContentsResponse response) override {
    calls_.push_back("on_file_contents_response " + response.debug());
  }
  void on_lock(LockDataId id) override { calls_.push_back(fmt::format("on_lock {}", id.value)); }
  void on_unlock(LockDataId id) override { calls_.push_back(fmt::format("on_unlock {}", id.value)); }
  void on_remote_file_list(std::span<const FileDescriptor> files, std::optional<std::uint32_t> lock) override {
    // A missing lock is written as 0, so it reads the same as a lock with id 0: two files without
    // a lock give "on_remote_file_list 2 0".
    calls_.push_back(fmt::format("on_remote_file_list {} {}", files.size(), lock.value_or(0)));
  }
  void on_locks_expired(std::span<const std::uint32_t> ids) override {
    // Keeps only the number of ids, unlike on_outgoing_locks_cleared, which lists them: ids 1 and
    // 2 give "on_locks_expired 2" here and "on_outgoing_locks_cleared 1,2" there.
    calls_.push_back(fmt::format("on_locks_expired {}", ids.size()));
  }
  void on_outgoing_locks_cleared(std::span<const std::uint32_t> ids) override {
    calls_.push_back(fmt::format("on_outgoing_locks_cleared {}", fmt::join(ids, ",")));
  }
  // Reads through the reference, so a change the test makes to its clock shows at the next call.
  std::uint64_t now_ms() override { return now_; }

 private:
  std::vector<std::string>& calls_;
  const std::uint64_t& now_;
  Flags flags_;
};

inline V bytes_of(const ClipboardPdu& pdu) { return core::encode_vec(pdu).value(); }

// Encodes the messages in order into buffers of their own, so the result can be compared byte for
// byte. Every message must carry exactly SHOW_PROTOCOL; one that does not fails the test without
// stopping the loop.
inline std::vector<V> wire(const std::vector<svc::SvcMessage>& messages) {
  std::vector<V> out;
  for (const auto& m : messages) {
    EXPECT_EQ(m.flags, svc::ChannelFlags::SHOW_PROTOCOL);
    out.push_back(m.encode_unframed_pdu().value());
  }
  return out;
}

// A channel with the time-outs the connection builder gives (60 s, 7200 s, 60 s).
struct Channel {
  // calls and now are declared before cliprdr so that they are destroyed after it: the back end
  // inside refers to both. For the same reason a Channel must stay where it was built.
  std::vector<std::string> calls;
  // Counted in milliseconds: a test passes a 60 s time-out by stepping from 1000 to beyond 61000.
  std::uint64_t now = 1000;
  std::unique_ptr<Cliprdr> cliprdr;

  explicit Channel(Flags flags = Flags()) {
    cliprdr = Cliprdr::with_all_config(std::make_unique<RecordingBackend>(calls, now, flags), std::chrono::seconds(60),
                                       std::chrono::seconds(7200), std::chrono::seconds(60));
  }
  std::vector<V> process(const ClipboardPdu& pdu) {
    const V bytes = bytes_of(pdu);
    auto out = cliprdr->process(bytes);
    EXPECT_TRUE(out) << out.error().to_string();
    // The error text is built only when the check fails. A failed call returns an empty list,
    // which looks like a message without a reply except that the test is marked as failed.
    return out ? wire(*out) : std::vector<V>{};
  }
  // Server capabilities, Monitor Ready and an accepted format list.
  void open(Flags server) {
    process(Capabilities::new_(ClipboardProtocolVersion::V2, server));
    process(MonitorReady{});
    process(FormatListResponse::Ok);
    // Drops what the handshake recorded, so a test sees only the calls that follow.
    calls.clear();
  }
  // Leaves the list empty but in place, so the back end's reference stays valid and the next take
  // holds only newer calls.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

}  // namespace tessel::cliprdr::testing
