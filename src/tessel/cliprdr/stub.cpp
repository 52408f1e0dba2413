/*
 * Passes the clipboard channel's callbacks to one shared debug logger and supplies a millisecond
 * clock built on a steady time source. The callbacks return nothing and keep no state, so their
 * only result is the log line. The clock's start instant is the state that calls of now_ms and
 * elapsed_ms share.
 */
#include "tessel/cliprdr/stub.hpp"

#include <chrono>

#include "tessel/logging/logging.hpp"

namespace tessel::cliprdr {
namespace {

// The static shared_ptr keeps the logger alive, so the returned reference stays valid between
// calls.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_cliprdr_native::stub");
  return *logger;
}

}  // namespace

void StubCliprdrBackend::on_request_format_list() { log().debug("on_request_format_list"); }

void StubCliprdrBackend::on_process_negotiated_capabilities(ClipboardGeneralCapabilityFlags capabilities) {
  log().debug("capabilities={}", capabilities.debug());
}

void StubCliprdrBackend::on_remote_copy(std::span<const ClipboardFormat> available_formats) {
  log().debug("available_formats={}", formats_debug(available_formats));
}

void StubCliprdrBackend::on_format_data_request(FormatDataRequest request) {
  log().debug("request={}", request.debug());
}

void StubCliprdrBackend::on_format_data_response(FormatDataResponse response) {
  log().debug("response={}", response.debug());
}

void StubCliprdrBackend::on_file_contents_request(FileContentsRequest request) {
  log().debug("request={}", request.debug());
}

void StubCliprdrBackend::on_file_contents_response(FileContentsResponse response) {
  log().debug("response={}", response.debug());
}

void StubCliprdrBackend::on_lock(LockDataId data_id) { log().debug("data_id={}", data_id.value); }

void StubCliprdrBackend::on_unlock(LockDataId data_id) { log().debug("data_id={}", data_id.value); }

std::uint64_t StubCliprdrBackend::now_ms() {
  using Clock = std::chrono::steady_clock;
  // Set by the first call in the process and shared by all instances, so readings from different
  // instances can be compared.
  static const Clock::time_point start = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

std::uint64_t StubCliprdrBackend::elapsed_ms(std::uint64_t since) {
  const std::uint64_t now = now_ms();
  // A since later than now gives 0 instead of wrapping: since 500 at now 400 yields 0, at now 750
  // yields 250.
  return now > since ? now - since : 0;
}

}  // namespace tessel::cliprdr
