// The stub clipboard back end: it answers the channel's questions with fixed values, logs what the
// server does at debug level and never queues a message, so the channel only does what it does on
// its own (it never announces a format list and never answers a Format Data Request).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessel/cliprdr/backend.hpp"

namespace tessel::cliprdr {

// Open to a benchmark or test that watches one of its calls.
class StubCliprdrBackend : public CliprdrBackend {
 public:
  std::string debug() const override { return "StubCliprdrBackend"; }
  // ".cliprdr".
  std::string_view temporary_directory() override { return ".cliprdr"; }
  // No flags: the channel announces USE_LONG_FORMAT_NAMES only, so no file transfer is negotiated.
  ClipboardGeneralCapabilityFlags client_capabilities() override { return ClipboardGeneralCapabilityFlags(); }
  void on_ready() override {}
  void on_request_format_list() override;
  void on_process_negotiated_capabilities(ClipboardGeneralCapabilityFlags capabilities) override;
  void on_remote_copy(std::span<const ClipboardFormat> available_formats) override;
  void on_format_data_request(FormatDataRequest request) override;
  void on_format_data_response(FormatDataResponse response) override;
  void on_file_contents_request(FileContentsRequest request) override;
  void on_file_contents_response(FileContentsResponse response) override;
  void on_lock(LockDataId data_id) override;
  void on_unlock(LockDataId data_id) override;
  // The stub's own clock: milliseconds since a start instant of its own, taken once per process.
  std::uint64_t now_ms() override;
  std::uint64_t elapsed_ms(std::uint64_t since) override;
};

class StubCliprdrBackendFactory final : public CliprdrBackendFactory {
 public:
  std::unique_ptr<CliprdrBackend> build_cliprdr_backend() override { return std::make_unique<StubCliprdrBackend>(); }
};

struct StubClipboard {
  static std::unique_ptr<CliprdrBackendFactory> backend_factory() {
    return std::make_unique<StubCliprdrBackendFactory>();
  }
};

}  // namespace tessel::cliprdr
