// The back-end interface's defaults, the stub back end and the messages a back end queues.
#include "tessel/cliprdr/backend.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <limits>
#include <sstream>

#include "tessel/cliprdr/stub.hpp"
#include "tessel/logging/logging.hpp"

namespace tessel::cliprdr {
namespace {

// A back end that gives only what the interface requires.
class MinimalBackend final : public CliprdrBackend {
 public:
  std::string debug() const override { return "MinimalBackend"; }
  std::string_view temporary_directory() override { return "tmp"; }
  ClipboardGeneralCapabilityFlags client_capabilities() override { return {}; }
  void on_ready() override {}
  void on_request_format_list() override {}
  void on_process_negotiated_capabilities(ClipboardGeneralCapabilityFlags) override {}
  void on_remote_copy(std::span<const ClipboardFormat>) override {}
  void on_format_data_request(FormatDataRequest) override {}
  void on_format_data_response(FormatDataResponse) override {}
  void on_file_contents_request(FileContentsRequest) override {}
  void on_file_contents_response(FileContentsResponse) override {}
  void on_lock(LockDataId) override {}
  void on_unlock(LockDataId) override {}
};

class TextError final : public ClipboardError {
 public:
  std::string to_string() const override { return "disk full"; }
};

TEST(CliprdrBackend, DefaultsAndProcessClock) {
  MinimalBackend backend;
  const std::vector<std::uint32_t> ids{1, 2};
  backend.on_format_list_response(false);
  // The braces make an empty span, and 3 becomes a filled optional; the call only has to be
  // accepted by the default that ignores both.
  backend.on_remote_file_list({}, 3);
  backend.on_outgoing_locks_cleared(ids);
  backend.on_locks_expired(ids);

  // Read first, so the later readings can only be equal or greater; equality is allowed because
  // all may fall within one millisecond.
  const std::uint64_t before = backend.now_ms();
  EXPECT_GE(process_clock_ms(), before);
  EXPECT_GE(backend.now_ms(), before);
  // The largest u64 lies after any reading this test can get, so the result must be 0 and not a
  // wrapped difference.
  EXPECT_EQ(backend.elapsed_ms(std::numeric_limits<std::uint64_t>::max()), 0u);
  // Measured from 0, the elapsed time is the current reading itself.
  EXPECT_GE(backend.elapsed_ms(0), before);
}

TEST(StubClipboard, AnswersAndClock) {
  const auto factory = StubClipboard::backend_factory();
  auto first = factory->build_cliprdr_backend();
  auto second = factory->build_cliprdr_backend();
  // Compares the pointers, so it proves that the factory made two objects and did not hand out one
  // twice.
  ASSERT_NE(first, second);
  ASSERT_NE(first->as<StubCliprdrBackend>(), nullptr);
  EXPECT_EQ(first->debug(), "StubCliprdrBackend");
  EXPECT_TRUE(first->client_capabilities().is_empty());
  EXPECT_EQ(first->temporary_directory(), ".cliprdr");
  EXPECT_EQ(second->temporary_directory(), ".cliprdr");
  // The start lies 1000000 ms, nearly 17 minutes, ahead, so the clock read inside the call is
  // still earlier and the result stays at 0.
  EXPECT_EQ(first->elapsed_ms(first->now_ms() + 1000000), 0u);
}

TEST(StubClipboard, LogsIdsAndLengthsOnly) {
  std::ostringstream out;
  // The expected text reaches the sink only if the stub logs through the logger of this name. Its
  // level is saved and restored below, because the logger is shared beyond this test.
  auto logger = logging::module_logger("tessel_cliprdr_native::stub");
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level and text only: a time stamp would make the exact comparison below impossible.
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::trace);

  StubCliprdrBackend stub;
  const std::vector<ClipboardFormat> formats{{ClipboardFormatId{0xC004}, ClipboardFormatName{"Secret Format"}}};
  stub.on_request_format_list();
  stub.on_remote_copy(formats);
  stub.on_format_data_request(FormatDataRequest{ClipboardFormatId::CF_UNICODETEXT});
  // The 8 letters and a terminator make 9 UTF-16 units, hence the 18 bytes expected below.
  stub.on_format_data_response(FormatDataResponse::new_unicode_string("password"));
  stub.on_lock(LockDataId{5});

  // The sink writes to the local stream, so it must leave the logger before the stream is
  // destroyed. It was added last, so removing the last one takes out the right sink.
  logger->sinks().pop_back();
  logger->set_level(level);
  EXPECT_EQ(out.str(),
            "debug on_request_format_list\n"
            "debug available_formats=[ClipboardFormat { id: 49156, name: <13 bytes> }]\n"
            "debug request=FormatDataRequest { format: 13 }\n"
            "debug response=FormatDataResponse { is_error: false, data: <18 bytes> }\n"
            "debug data_id=5\n");
}

TEST(ClipboardMessage, DebugFormsCarryNoContent) {
  FileDescriptor file;
  file.name = "secret.txt";
  // Built with push_back because BackendError holds a unique_ptr and makes the message move-only;
  // a braced list of messages would have to copy them.
  const std::vector<ClipboardMessage> messages = [&] {
    std::vector<ClipboardMessage> v;
    v.push_back({ClipboardMessage::InitiateCopy{{{ClipboardFormatId{0xC0FE}, ClipboardFormatName::file_list()}}}});
    // Six letters and a terminator give 7 UTF-16 units, the 14 bytes expected below.
    v.push_back({ClipboardMessage::FormatData{FormatDataResponse::new_unicode_string("secret")}});
    v.push_back({ClipboardMessage::InitiatePaste{ClipboardFormatId::CF_UNICODETEXT}});
    v.push_back({ClipboardMessage::InitiateFileCopy{{file}}});
    v.push_back({ClipboardMessage::BackendError{std::make_unique<TextError>()}});
    return v;
  }();
  std::string all;
  for (const auto& m : messages) all += m.debug() + "\n";
  EXPECT_EQ(all,
            "InitiateCopy([ClipboardFormat { id: 49406, name: <20 bytes> }])\n"
            "FormatData(FormatDataResponse { is_error: false, data: <14 bytes> })\n"
            "InitiatePaste(13)\n"
            "InitiateFileCopy { files: 1 }\n"
            "BackendError\n");
  // Index 4 is the message pushed last. Its debug form leaves out the error text, which is still
  // there for a caller that asks the error itself.
  EXPECT_EQ(std::get<ClipboardMessage::BackendError>(messages[4].value).error->to_string(), "disk full");
}

}  // namespace
}  // namespace tessel::cliprdr
